/*
 * Checks the server that answers app-scheme requests from the embedded asset table: which asset
 * key a URL maps to, which content type and headers each answer carries, how an HTML page's
 * Content-Security-Policy is built from the compiled policy plus nonces and script digests, and
 * what comes back when stored data is cut or missing. Every request goes through serve, which
 * builds an app context from the same table and passes its policy and its flag for disabling
 * policy edits to serve_app_asset. Expected policies are therefore derived from that same context.
 * directives_of splits a policy into directives, so the tests compare source lists one directive
 * at a time rather than whole header strings.
 */
#include "assets/asset_server.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "asset_test_support.h"
#include "assets/page_csp.h"
#include "config/app_context.h"

namespace quillmor::assets {
namespace {

using namespace test_support;

// The same origin is passed both as the app's origin and as the request's origin.
constexpr std::string_view kOrigin = "quillmor://localhost";

// Returns the first header whose name matches exactly, comparing with case.
std::optional<std::string> header(const AssetResponse& response, std::string_view name) {
  for (const auto& [n, v] : response.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// directive name -> sources of a Content-Security-Policy value.
std::map<std::string, std::vector<std::string>> directives_of(const std::string& policy) {
  // Splits on "; " into directives and each directive on single spaces. The first word is the
  // name. For example "default-src 'self'; script-src 'self' 'sha256-x'" gives default-src:
  // ['self'] and script-src: ['self', 'sha256-x']. Empty segments are skipped, a repeated name
  // keeps its last sources, and start = end + 2 moves past the end, which stops the loop.
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    const std::size_t end = std::min(policy.find("; ", start), policy.size());
    std::vector<std::string> words;
    for (std::size_t at = start; at < end;) {
      const std::size_t space = std::min(policy.find(' ', at), end);
      words.push_back(policy.substr(at, space - at));
      at = space + 1;
    }
    if (!words.empty()) out[words.front()] = {words.begin() + 1, words.end()};
    start = end + 2;
  }
  return out;
}

std::string compiled_policy(const EmbeddedAssetTable& table) { return config::build_app_context(table).security.csp; }

// Builds the context from the same table, so the policy served and the policy expected come from
// one source.
AssetResponse serve(const EmbeddedAssetTable& table, std::string_view url) {
  const config::AppContext context = config::build_app_context(table);
  return serve_app_asset(table, context.security.csp, context.security.dangerous_disable_asset_csp_modification,
                         kOrigin, kOrigin, url);
}

// Paths with no matching file, bad percent escapes and a URL of another origin all fall back to
// /index.html. Folder paths, with or without a slash, map to their index.html. Query and fragment
// are dropped, a doubled leading slash collapses, and %20, raw spaces and percent-encoded UTF-8
// are decoded.
TEST(AssetServer, RequestUrlsMapToAssets) {
  const struct {
    std::string url;
    const char* key;
    const char* content_type;
  } cases[] = {
      {"quillmor://localhost", "/index.html", "text/html"},
      {"quillmor://localhost/", "/index.html", "text/html"},
      {"quillmor://localhost/?x=1", "/index.html", "text/html"},
      {"quillmor://localhost/#/maps", "/index.html", "text/html"},
      {"quillmor://localhost/oauth-callback", "/oauth-callback.html", "text/html"},
      {"quillmor://localhost/oauth-callback.html?code=1", "/oauth-callback.html", "text/html"},
      {"quillmor://localhost/help/", "/help/index.html", "text/html"},
      {"quillmor://localhost/help", "/help/index.html", "text/html"},
      {"quillmor://localhost/assets/", "/index.html", "text/html"},
      {"quillmor://localhost/maps/editor", "/index.html", "text/html"},
      {"quillmor://localhost/%ZZ", "/index.html", "text/html"},
      {"https://example.com/assets/index-C9.css", "/index.html", "text/html"},
      {"quillmor://localhost/basemaps-assets/fonts/Noto%20Sans%20Regular/0-255.pbf",
       "/basemaps-assets/fonts/Noto Sans Regular/0-255.pbf", "application/x-protobuf"},
      {"quillmor://localhost/basemaps-assets/fonts/Noto Sans Regular/0-255.pbf",
       "/basemaps-assets/fonts/Noto Sans Regular/0-255.pbf", "application/x-protobuf"},
      {"quillmor://localhost/assets/index-B7xQ2.js?q#f", "/assets/index-B7xQ2.js", "text/javascript"},
      {"quillmor://localhost//assets/index-C9.css", "/assets/index-C9.css", "text/css"},
      {"quillmor://localhost/notes/caf%C3%A9.txt", "/notes/caf\u00e9.txt", "text/plain"},
      {"quillmor://localhost/assets/geo_engine_bg.wasm", "/assets/geo_engine_bg.wasm", "application/wasm"},
      {"quillmor://localhost/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"quillmor://localhost/manifest.json", "/manifest.json", "application/json"},
      {"quillmor://localhost/plugins/.gitignore", "/plugins/.gitignore", "application/octet-stream"},
  };
  const EmbeddedAssetTable table = embedded_asset_table();
  for (const auto& c : cases) {
    const AssetResponse response = serve(table, c.url);
    EXPECT_EQ(response.status, 200) << c.url;
    EXPECT_EQ(response.asset_key, c.key) << c.url;
    // Known without serving: which file an address would show.
    EXPECT_EQ(served_asset_key(table, kOrigin, c.url), c.key) << c.url;
    EXPECT_EQ(response.content_type, c.content_type) << c.url;
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), std::string(kOrigin)) << c.url;
    // Whether an answer is a page is decided by its key ending in .html.
    const bool page = std::string_view(c.key).ends_with(".html");
    // Every answer is a document the page can frame, so every answer has a
    // policy: a page its own, any other file the compiled one.
    ASSERT_TRUE(header(response, "Content-Security-Policy")) << c.url;
    if (!page) {
      EXPECT_EQ(header(response, "Content-Security-Policy"), compiled_policy(table)) << c.url;
      // Files other than pages are served byte for byte as they sit in the fixture dist.
      EXPECT_EQ(response.body, read_file(fixture_dist() / std::string(c.key).substr(1))) << c.url;
    }
  }
}

TEST(AssetServer, PagePolicyAddsDigestsToScriptsOnly) {
  const EmbeddedAssetTable table = embedded_asset_table();
  const config::AppContext context = config::build_app_context(table);
  const auto compiled = directives_of(context.security.csp);
  std::vector<std::string> global;
  for (const auto& digest : table.script_digests) global.emplace_back(digest.source);
  // The digests must be sorted and present, so the expected list below has a fixed order and is
  // not trivially equal.
  ASSERT_TRUE(std::ranges::is_sorted(global));
  ASSERT_FALSE(global.empty());

  const AssetResponse response = serve(table, "quillmor://localhost/oauth-callback");
  const auto served = directives_of(header(response, "Content-Security-Policy").value());
  EXPECT_EQ(served.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  std::vector<std::string> script_src = compiled.at("script-src");  // already holds 'self'
  script_src.insert(script_src.end(), global.begin(), global.end());
  // The callback page's script-src is the compiled sources followed by every table-wide script
  // digest, in table order.
  EXPECT_EQ(served.at("script-src"), script_src);
  // Every directive other than script-src is passed through unchanged from the compiled policy.
  for (const auto& [name, sources] : compiled) {
    if (name != "script-src") {
      EXPECT_EQ(served.at(name), sources) << name;
    }
  }
  // The page body comes back as stored.
  EXPECT_EQ(text_of(response.body), text_of(read_file(fixture_dist() / "oauth-callback.html")));
}

TEST(AssetServer, PageNoncesReplacePlaceholdersAndPrecedeDigests) {
  const EmbeddedAssetTable table = embedded_asset_table();
  const config::AppContext context = config::build_app_context(table);
  const AssetResponse response = serve(table, "quillmor://localhost/");
  const std::string page = text_of(response.body);
  // No placeholder text is left in the served page.
  EXPECT_EQ(page.find(kScriptNoncePlaceholder), std::string::npos);

  // The fixture page has two placeholders: each gets its own nonce, in page order.
  std::vector<std::string> nonces;
  // Nonces are matched as decimal digits inside a nonce attribute.
  const std::regex nonce_attribute(R"re(nonce="(\d+)")re");
  for (std::sregex_iterator it(page.begin(), page.end(), nonce_attribute), end; it != end; ++it)
    nonces.push_back((*it)[1]);
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);

  // The expected order is compiled sources, then the nonces in page order, then the index page's
  // own digests.
  std::vector<std::string> expected = directives_of(context.security.csp).at("script-src");
  for (const auto& nonce : nonces) expected.push_back("'nonce-" + nonce + "'");
  for (const auto& digest : table.embedded_asset_csp_digests("/index.html")) expected.emplace_back(digest.source);
  const auto served = directives_of(header(response, "Content-Security-Policy").value());
  EXPECT_EQ(served.at("script-src"), expected);
  EXPECT_EQ(served.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
}

TEST(AssetServer, ACorruptStreamFallsThroughAndIsReported) {
  // Half of a stored script is planted under another key in a hand-built table, so the stream
  // cannot be decoded.
  core::Bytes cut = fixture_stored("/assets/index-B7xQ2.js");
  cut.resize(cut.size() / 2);
  const HandTable hand({{"/index.html", fixture_stored("/index.html")}, {"/assets/app.js", cut}});

  ::testing::internal::CaptureStderr();
  const AssetResponse response = serve(hand.table(), "quillmor://localhost/assets/app.js");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.status, 200);
  // The broken asset falls back to the index page, still with status 200.
  EXPECT_EQ(response.asset_key, "/index.html");
  EXPECT_NE(errors.find("/assets/app.js"), std::string::npos) << errors;
}

TEST(AssetServer, NothingToServeIs500WithTheDecodedPath) {
  core::Bytes cut = fixture_stored("/index.html");
  // Dropping the last byte of the stored index makes it undecodable, so there is no fallback left.
  cut.resize(cut.size() - 1);
  const HandTable corrupt_index({{"/index.html", cut}});
  const EmbeddedAssetTable empty;
  const struct {
    const EmbeddedAssetTable& table;
    const char* url;
    const char* body;
  } cases[] = {
      {empty, "quillmor://localhost", "asset not found: index.html"},
      {empty, "quillmor://localhost/maps/Noto%20Sans/?q=1", "asset not found: maps/Noto Sans"},
      {corrupt_index.table(), "quillmor://localhost/index.html", "asset not found: index.html"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const AssetResponse response = serve(c.table, c.url);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, 500) << c.url;
    EXPECT_EQ(response.content_type, "text/plain") << c.url;
    EXPECT_EQ(text_of(response.body), c.body) << c.url;
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), std::string(kOrigin)) << c.url;
    // A failed answer carries the compiled policy, not a page policy.
    EXPECT_EQ(header(response, "Content-Security-Policy"), compiled_policy(c.table)) << c.url;
    // A failed answer names no asset key.
    EXPECT_EQ(response.asset_key, "") << c.url;
  }
}

}  // namespace
}  // namespace quillmor::assets
