// Strict JSON reading and compact writing.
//
// parse_json never throws: malformed input, duplicate member names (at any
// depth) and text after the value come back as English error messages. A
// syntax error names its line and column and never repeats the text read
// (the input may hold a secret).
// to_compact_json writes without extra white space, keeps UTF-8 as is and
// replaces invalid UTF-8 in strings instead of failing.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmor::core {

using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in any JSON read from outside: copying,
// comparing and writing a value recurse once per level, so a deeper value
// could exhaust the stack. The page's arguments are held to the same limit.
inline constexpr std::size_t kMaxJsonDepth = 512;

struct StrictJson {
  bool reject_duplicate_members = true;
  // When false, the first complete value is taken and the rest is ignored.
  bool reject_trailing_text = true;
  // Arrays and objects nested deeper than this fail the parse.
  std::size_t max_depth = kMaxJsonDepth;
};

std::expected<Json, std::string> parse_json(std::string_view text, StrictJson options = {});

// A value read with a depth limit: a container past the limit is not built
// (null stands in its place) but its text is still checked, so the rest of
// the value is read as usual. `too_deep` then says where the first such
// container began: the member names and array indices leading to it, the
// first two only.
struct BoundedJson {
  Json value;
  std::optional<std::vector<std::string>> too_deep;
};

std::expected<BoundedJson, std::string> parse_json_bounded(std::string_view text,
                                                           std::size_t max_depth = kMaxJsonDepth,
                                                           StrictJson options = {});

std::string to_compact_json(const Json& value);

}  // namespace quillmor::core
