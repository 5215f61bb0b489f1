#include "assets/asset_server.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "assets/brotli_decode.h"
#include "assets/content_type.h"
#include "assets/page_csp.h"
#include "assets/request_path.h"
#include "core/text.h"

namespace quillmor::assets {
namespace {

struct Found {
  std::string key;
  core::Bytes bytes;
};

// The keys a path's key may be answered from, in the order they are tried.
std::array<std::string, 4> candidate_keys(std::string_view key) {
  const std::string base(key);
  return {base, base + ".html", base + "/index.html", "/index.html"};
}

std::optional<Found> find_first_decodable(const EmbeddedAssetTable& table, std::string_view key) {
  const auto candidates = candidate_keys(key);
  for (auto it = candidates.begin(); it != candidates.end(); ++it) {
    if (std::find(candidates.begin(), it, *it) != it) continue;  // already tried
    const StoredAsset* entry = table.assets.find(*it);
    if (entry == nullptr) continue;
    auto decoded = brotli_decode(entry->value);
    if (!decoded) {
      std::fprintf(stderr, "quillmor: the embedded asset %s is corrupt (%s); it is treated as absent\n",
                   it->c_str(), decoded.error().c_str());
      continue;
    }
    return Found{*it, std::move(*decoded)};
  }
  return std::nullopt;
}

}  // namespace

std::string served_asset_key(const EmbeddedAssetTable& table, std::string_view scheme_origin,
                             std::string_view request_url) {
  for (const auto& key : candidate_keys(asset_key_for_path(request_asset_path(scheme_origin, request_url))))
    if (table.assets.find(key) != nullptr) return key;
  return {};
}

AssetResponse serve_app_asset(const EmbeddedAssetTable& table, std::string_view csp,
                              std::span<const std::string> exempt_directives, std::string_view scheme_origin,
                              std::string_view window_origin, std::string_view request_url) {
  const std::string path = request_asset_path(scheme_origin, request_url);
  AssetResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(window_origin));
  // Any answer may be shown as a document (a frame of a script or an image
  // of the application is of the application's origin, which a plugin's code
  // can script): none goes without a policy, or such a document could load
  // what the page's policy refuses, the machine's files among it. A page's
  // own policy is extended below; any other answer gets the compiled one.
  auto compiled_policy = [&] { response.headers.emplace_back("Content-Security-Policy", std::string(csp)); };

  auto found = find_first_decodable(table, asset_key_for_path(path));
  if (!found) {
    response.status = 500;
    response.content_type = "text/plain";
    const std::string message = "asset not found: " + core::repeated_value(path);
    response.body.assign(message.begin(), message.end());
    compiled_policy();
    return response;
  }

  response.content_type = std::string(asset_content_type(found->key, found->bytes));
  if (found->key.ends_with(".html")) {
    const std::string_view raw(reinterpret_cast<const char*>(found->bytes.data()), found->bytes.size());
    PageWithCsp page = apply_page_csp(core::utf8_lossy(raw), csp, exempt_directives,
                                      table.embedded_asset_csp_digests(found->key));
    response.headers.emplace_back("Content-Security-Policy", std::move(page.header));
    response.body.assign(page.page.begin(), page.page.end());
  } else {
    compiled_policy();
    response.body = std::move(found->bytes);
  }
  response.asset_key = std::move(found->key);
  return response;
}

}  // namespace quillmor::assets
