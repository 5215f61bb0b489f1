#pragma once
// Answers the web view's requests for the application's own pages and files
// from the embedded asset table.
//
// The request URL names a path (request_path.h) and so a key. The first of
// key, key + ".html", key + "/index.html" and "/index.html" that the table
// holds and that decodes is served: so client-side routes get the index page.
// A stored stream that does not decode counts as absent, with one line on
// standard error naming its key. An ".html" answer is a page: its bytes are
// read as UTF-8 (invalid bytes replaced) and served with the
// Content-Security-Policy header that page_csp.h builds from `csp` and the
// table's digests. Any other file is served as stored, with `csp` itself as
// its Content-Security-Policy: shown in a frame, it is a document of the
// application's origin, and no such document goes without a policy.
//
// Every answer carries "Access-Control-Allow-Origin: <window_origin>". With
// no file at all (not even "/index.html") the answer is 500, "text/plain",
// "asset not found: <decoded path>", with the compiled policy too.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/embedded_asset_table.h"
#include "core/bytes.h"

namespace quillmor::assets {

struct AssetResponse {
  std::uint16_t status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  core::Bytes body;
  std::string asset_key;  // the key whose file was served; empty when none was
};

AssetResponse serve_app_asset(const EmbeddedAssetTable& table, std::string_view csp,
                              std::span<const std::string> exempt_directives, std::string_view scheme_origin,
                              std::string_view window_origin, std::string_view request_url);

// The key of the file that serve_app_asset answers `request_url` from, found
// without decoding it (a corrupt stored stream is not noticed); empty when
// the table has none.
std::string served_asset_key(const EmbeddedAssetTable& table, std::string_view scheme_origin,
                             std::string_view request_url);

}  // namespace quillmor::assets
