#pragma once
// Glob patterns over texts with "/" as the separator: "*" matches any run of
// characters within one component, "**" any run across components, "?" one
// character other than "/", "[...]" one character of a class ("[!...]"
// negates it, "a-z" is a range). Used for window labels and path scopes.
#include <string>
#include <string_view>

namespace quillmor::config {

class GlobPattern {
 public:
  explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view text) const;
  // Whether some path below `folder` (at any depth) could match.
  bool may_match_below(std::string_view folder) const;
  const std::string& text() const { return pattern_; }

  // A pattern that matches exactly `literal` (its special characters quoted).
  static std::string escape(std::string_view literal);

 private:
  std::string pattern_;
};

}  // namespace quillmor::config
