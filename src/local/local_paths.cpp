/*
 * Splits path text into views into the caller's text, so the results last only as long as that
 * text. last_component trims trailing separators and "." before splitting at the last "/".
 * split_extension divides a name at its last dot.
 */
#include "local/local_paths.h"

namespace quillmor::local {

std::optional<LastComponent> last_component(std::string_view path) {
  for (;;) {
    // The two trims alternate: "/a/b/./" becomes "/a/b/.", then "/a/b/", then "/a/b". For "/" the
    // name is empty, so there is no component.
    if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    else if (path == "." || path.ends_with("/.")) path.remove_suffix(1);
    else break;
  }
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  std::string_view parent;
  if (slash != std::string_view::npos) {
    parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
    if (parent.empty()) parent = path.substr(0, 1);
  }
  return LastComponent{parent, name};
}

StemAndExtension split_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return {file_name, std::nullopt};
  return {file_name.substr(0, dot), file_name.substr(dot + 1)};
}

}  // namespace quillmor::local
