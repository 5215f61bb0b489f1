/*
 * Turns a request URL of the application's scheme into a decoded asset path, and a path into a
 * table key.
 */
#include "assets/request_path.h"

#include "core/text.h"

namespace quillmor::assets {

std::string request_asset_path(std::string_view scheme_origin, std::string_view request_url) {
  std::string_view url = request_url.substr(0, request_url.find_first_of("?#"));
  std::string_view raw;
  if (url.size() > scheme_origin.size() && url.starts_with(scheme_origin)) raw = url.substr(scheme_origin.size());
  if (raw.ends_with('/')) raw.remove_suffix(1);

  std::string path = core::utf8_lossy(core::percent_decode(raw));
  // A URL equal to the origin, or ending in just "/", gives an empty path here.
  if (path.empty()) return "index.html";
  if (path.starts_with('/')) path.erase(0, 1);
  return path;
}

std::string asset_key_for_path(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return "/" + std::string(path);
}

}  // namespace quillmor::assets
