#pragma once
// Path pieces of local file paths as the local-data commands read them: the
// last component, its parent, and the stem and extension of a file name.
// Only "/" separates; nothing here touches the file system.
#include <optional>
#include <string_view>

namespace quillmor::local {

// On this platform a path must begin with "/" before any file is touched: a
// relative path would be resolved against the program's working folder,
// which the user never chose.
inline bool is_posix_absolute(std::string_view path) { return path.starts_with('/'); }

struct LastComponent {
  std::string_view parent;  // "/" for a file in the root folder
  std::string_view name;
};

// The last component, ignoring trailing separators and a trailing "."; none
// when there is no component or it is "..".
std::optional<LastComponent> last_component(std::string_view path);

struct StemAndExtension {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

// "a.b.c" -> ("a.b", "c"); ".hidden" and "plain" have no extension.
StemAndExtension split_extension(std::string_view file_name);

}  // namespace quillmor::local
