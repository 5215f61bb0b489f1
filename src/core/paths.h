// Checks on paths that arrive as text from the user interface, before the
// program touches the file system with them.
//
// "/" and "\" both count as separators. An accepted path is absolute and
// local: it begins with one "/" or with a drive letter, ":" and a separator;
// it is not a network path (two leading separators), no component is "..",
// and it holds no NUL. Empty and "." components are allowed.
#pragma once

#include <string_view>

namespace quillmor::core {

// Whether a path text holds U+0000. The system reads a path only up to its
// first NUL, so such a text names another file than the one that checks on
// the whole text judged ("/etc/passwd" NUL ".json" passes an extension
// check): every path text that arrives from the page, a URL or a saved file
// is refused when it holds one, before the file system sees it.
bool holds_nul(std::string_view path_text) noexcept;

bool is_safe_absolute_local_path(std::string_view text) noexcept;

// True when the path ends with ".quillmor" or ".quillmor.json", ignoring
// ASCII case. The bytes need not be valid UTF-8.
bool has_project_extension(std::string_view path_bytes) noexcept;

// is_safe_absolute_local_path and has_project_extension together.
bool is_safe_project_path(std::string_view text) noexcept;

}  // namespace quillmor::core
