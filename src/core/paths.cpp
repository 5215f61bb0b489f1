#include "core/paths.h"

#include "core/text.h"

namespace quillmor::core {
namespace {

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool holds_nul(std::string_view path_text) noexcept { return path_text.find('\0') != std::string_view::npos; }

// Every character the rules look at is ASCII, and in UTF-8 an ASCII byte is
// always a whole character, so working on bytes judges the characters.
bool is_safe_absolute_local_path(std::string_view text) noexcept {
  if (text.empty() || holds_nul(text)) return false;
  if (text.size() == 1) return text[0] == '/';
  if (is_separator(text[0]) && is_separator(text[1])) return false;

  const bool absolute = text[0] == '/' || (text.size() > 2 && is_ascii_letter(text[0]) &&
                                           text[1] == ':' && is_separator(text[2]));
  if (!absolute) return false;

  std::size_t piece_start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (text.substr(piece_start, i - piece_start) == "..") return false;
      piece_start = i + 1;
    }
  }
  return true;
}

// Lossy UTF-8 decoding never turns bytes into ASCII nor swallows an ASCII
// byte, so the ASCII suffix can be matched on the raw bytes directly.
bool has_project_extension(std::string_view path_bytes) noexcept {
  return ends_with_ascii_ci(path_bytes, ".quillmor") ||
         ends_with_ascii_ci(path_bytes, ".quillmor.json");
}

bool is_safe_project_path(std::string_view text) noexcept {
  return is_safe_absolute_local_path(text) && has_project_extension(text);
}

}  // namespace quillmor::core
