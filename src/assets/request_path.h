#pragma once
// How a request URL of the application's scheme names an asset.
//
// The URL is cut at its first "?" or "#". What follows the scheme origin (for
// example "quillmor://localhost") is the path; a URL that is not longer than
// the origin, or does not start with it, has an empty path. One trailing "/"
// is removed, the rest percent-decoded ("%" and two hex digits; any other "%"
// stays) and read as UTF-8 with invalid bytes replaced by U+FFFD. An empty
// path names "index.html"; otherwise one leading "/" is dropped.
#include <string>
#include <string_view>

namespace quillmor::assets {

// The decoded path of `request_url`, without its leading "/".
std::string request_asset_path(std::string_view scheme_origin, std::string_view request_url);

// The table key of a decoded path: "/" + path, or the path itself when it
// still starts with "/".
std::string asset_key_for_path(std::string_view path);

}  // namespace quillmor::assets
