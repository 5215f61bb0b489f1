// Checks on paths that arrive as text from the user interface, before the
// program touches the file system with them.
//
// "/" and "\" both count as separators. An accepted path is absolute and
// local: it begins with one "/" or with a drive letter, ":" and a separator;
// it is not a network path (two leading separators), and no component is "..".
// Empty and "." components are allowed.
#pragma once

#include <string_view>

namespace quillmor::core {

bool is_safe_absolute_local_path(std::string_view text) noexcept;

// True when the path ends with ".quillmor" or ".quillmor.json", ignoring
// ASCII case. The bytes need not be valid UTF-8.
bool has_project_extension(std::string_view path_bytes) noexcept;

// is_safe_absolute_local_path and has_project_extension together.
bool is_safe_project_path(std::string_view text) noexcept;

}  // namespace quillmor::core
