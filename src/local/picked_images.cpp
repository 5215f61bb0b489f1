#include "local/picked_images.h"

namespace quillmor::local {

std::string path_member_key(std::string_view path) {
  std::string key;
  const bool absolute = path.starts_with('/');
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    // A leading "." is a part (a relative path's start); elsewhere it is not.
    bool keep = !part.empty() && (part != "." || (first && !absolute));
    if (keep) {
      if (!key.empty() || absolute) key += '/';
      key += part;
    }
    first = false;
    start = end + 1;
  }
  if (key.empty() && absolute) key = "/";
  return key;
}

}  // namespace quillmor::local
