/*
 * Assembles the application's compiled-in configuration. `build_app_context` fills fixed window,
 * package and build settings, and stores the policy text made by `join_policy`. `join_policy`
 * walks `csp_directives`, whose script-src entry comes from `script_sources`. The icon is a span
 * over pixel bytes linked into the program. The asset table and the access-control tables are held
 * by shared pointers to const, so every copy of the context shares one instance of each.
 */
#include "config/app_context.h"

namespace quillmor::config {

namespace {
// Each path starts with "/" and the prefix ends without one, so plain concatenation gives a single
// slash between host and path.
constexpr std::string_view kCdn = "https://cdn.jsdelivr.net";
constexpr std::string_view kCdnPaths[] = {
    "/pyodide/v0.27.7/full/",
    "/npm/@electric-sql/pglite@0.5.15/",
    "/npm/@electric-sql/pglite-postgis@0.2.15/",
    "/npm/onnxruntime-web@1.31.1/dist/",
    "/npm/@duckdb/duckdb-wasm@1.33.1-dev57.0/dist/",
    "/npm/@duckdb/duckdb-wasm@1.31.0/",
    "/npm/apache-arrow@17.0.0/",
    "/npm/tslib@2.6.3/",
    "/npm/flatbuffers@24.3.25/",
    "/npm/sql.js@1.13.0/dist/",
    "/npm/geojson-vt@4.0.2/",
    "/npm/vt-pbf@3.1.3/",
    "/npm/pbf@3.2.1/",
    "/npm/ieee754@1.1.13/",
    "/npm/@mapbox/point-geometry@0.1.0/",
    "/npm/@mapbox/vector-tile@1.3.1/",
};

// Order of the result: four quoted keywords, then the CDN URLs in `kCdnPaths` order, then three
// fixed hosts. Every view points either at a string literal or into the function-local static
// `joined`. Both live until the process ends, so the returned views never dangle.
std::vector<std::string_view> script_sources() {
  // The CDN sources are prefix + path; keep the joined texts alive for the process.
  static const std::vector<std::string> joined = [] {
    std::vector<std::string> out;
    for (auto path : kCdnPaths) out.push_back(std::string(kCdn) + std::string(path));
    return out;
  }();
  // CSP keywords keep their single quotes, because the policy text must contain them exactly so.
  std::vector<std::string_view> sources = {"'self'", "blob:", "'unsafe-eval'", "'wasm-unsafe-eval'"};
  sources.insert(sources.end(), joined.begin(), joined.end());
  sources.insert(sources.end(),
                 {"https://js.arcgis.com/", "https://accounts.google.com", "https://api.mapbox.com/mapbox-gl-js/"});
  return sources;
}

// Directives are separated by "; " and sources by one space. For example, the first two entries
// give "default-src 'self'; connect-src 'self' ipc: …". The separator is skipped only while `csp`
// is still empty.
std::string join_policy() {
  std::string csp;
  for (const auto& [name, sources] : csp_directives()) {
    if (!csp.empty()) csp += "; ";
    csp += name;
    for (auto source : sources) {
      csp += ' ';
      csp += source;
    }
  }
  return csp;
}
}  // namespace

extern "C" const std::uint8_t quillmor_app_icon_rgba[];
extern "C" const std::uint8_t quillmor_app_icon_rgba_end[];

// The span runs from the start symbol to the end symbol, so its length is their byte distance.
// Nothing here checks it against `kAppIconSize`.
std::span<const std::uint8_t> app_icon_image() { return {quillmor_app_icon_rgba, quillmor_app_icon_rgba_end}; }

// Built on the first call only, and that is also when `script_sources` runs. `join_policy` keeps
// this vector's order.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& csp_directives() {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> directives = {
      {"default-src", {"'self'"}},
      {"connect-src",
       {"'self'", "ipc:", "http://ipc.localhost", "asset:", "data:", "blob:", "https:", "http:",
        "http://asset.localhost", "wss://collab.quillmor.app", "wss://stream.aisstream.io", "ws://127.0.0.1:*",
        "ws://localhost:*"}},
      {"img-src", {"'self'", "asset:", "data:", "blob:", "https:", "http://asset.localhost"}},
      {"media-src", {"'self'", "blob:", "https:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:", "https://js.arcgis.com/"}},
      {"script-src", script_sources()},
      {"child-src",
       {"'self'", "http://127.0.0.1:*", "http://localhost:*", "https://accounts.google.com", "https://www.google.com"}},
      {"frame-src",
       {"'self'", "http://127.0.0.1:*", "http://localhost:*", "https://accounts.google.com", "https://www.google.com"}},
      {"worker-src", {"blob:", "'self'"}},
  };
  return directives;
}

AppContext build_app_context(assets::EmbeddedAssetTable assets) {
  AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.identifier = std::string(kIdentifier);

  WindowSettings main;
  main.label = std::string(kMainWindowLabel);
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 1280;
  main.height = 800;
  main.create = false;  // the setup hook builds it, with its new-window handler
  context.windows.push_back(std::move(main));

  context.security.csp = join_policy();
  context.security.dangerous_disable_asset_csp_modification = {"style-src"};
  context.security.capabilities = {"default"};

  context.build.dev_url = "http://localhost:5173/";
  context.build.frontend_dist = "../dist";

  // Produces {"desktop":{"schemes":["org.quillmor.desktop"]}}.
  context.plugin_settings.emplace(
      "deep-link", core::Json{{"desktop", core::Json{{"schemes", core::Json::array({std::string(kIdentifier)})}}}});

  context.package.name = std::string(kProductName);
  // Written by hand rather than parsed from `kVersion`, so this and "3.7.0" must be changed
  // together.
  context.package.version = SemVer{3, 7, 0};
  context.package.description = "Quillmor Desktop \u2014 lightweight cloud-native desktop GIS";
  context.package.crate_name = "quillmor-desktop";
  context.package.authors = "The Quillmor developers";
  context.app_icon_image = app_icon_image();

  context.assets = std::make_shared<const assets::EmbeddedAssetTable>(std::move(assets));
  // The access-control tables are resolved here, once per context build.
  context.access_control = std::make_shared<const CompiledAccessControl>(build_access_control());
  return context;
}

}  // namespace quillmor::config
