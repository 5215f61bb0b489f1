/*
 * Checks the program's embedded asset table against the fixture dist folder on disk. Every stored
 * key must decode back to that file's bytes, and lookups must match keys exactly. Script and
 * per-page CSP digests must be the SHA-256 sources of the fixture scripts and inline scripts, and
 * a stored stream that fails to decode must read as absent. fixture_files and sha256_source build
 * the expected values in the table's own key and digest forms, so both sides compare as plain
 * values. The decode-fault cases build small tables of their own with HandTable.
 */
#include "assets/embedded_asset_table.h"

#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "asset_test_support.h"
#include "core/base64.h"
#include "core/crypto.h"

namespace quillmor::assets {
namespace {

using namespace test_support;

// key -> bytes of every file below the fixture folder, read from disk.
std::map<std::string, core::Bytes> fixture_files() {
  std::map<std::string, core::Bytes> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(fixture_dist())) {
    if (!item.is_regular_file()) continue;
    // A key is the path relative to the fixture folder, with forward slashes and a leading slash;
    // for example, fonts/a.pbf below the folder becomes "/fonts/a.pbf", the same form the table
    // uses.
    files.emplace("/" + item.path().lexically_relative(fixture_dist()).generic_string(), read_file(item.path()));
  }
  return files;
}

// Produces the same single-quoted source text the table stores, so expected and stored digest
// lists compare as strings.
std::string sha256_source(const core::Bytes& bytes) { return "'sha256-" + core::base64_encode(core::sha256(bytes)) + "'"; }

TEST(EmbeddedAssetTable, HoldsEveryFixtureFileUnderItsKey) {
  const EmbeddedAssetTable table = embedded_asset_table();
  const auto files = fixture_files();
  // The keys the table must use, including a blank-named folder, a hidden
  // file, a non-ASCII name and files whose stored stream exceeds 4096 bytes.
  for (const char* key : {"/index.html", "/basemaps-assets/fonts/Noto Sans Regular/0-255.pbf", "/plugins/.gitignore",
                          "/notes/caf\u00e9.txt", "/assets/geo_engine_bg.wasm", "/assets/index-B7xQ2.js"}) {
    // These keys cover the awkward names, so the whole-map comparison below would miss those cases
    // if the fixture lost any of them.
    EXPECT_TRUE(files.contains(key)) << "fixture lacks " << key;
  }
  const StoredAsset* wasm = table.assets.find("/assets/geo_engine_bg.wasm");
  ASSERT_NE(wasm, nullptr);
  // The wasm asset's stored, compressed stream is larger than 4096 bytes, so decoding is exercised
  // past that size.
  EXPECT_GT(wasm->value.size(), 4096u);

  std::map<std::string, core::Bytes> served;
  // Each entry is decoded through the public lookup, and the resulting map is compared with the
  // whole folder, so an extra table key and a missing file both fail.
  for (const auto& entry : table.stored_assets()) {
    auto bytes = table.get_embedded_asset(entry.key);
    ASSERT_TRUE(bytes) << entry.key;
    served.emplace(entry.key, std::move(*bytes));
  }
  EXPECT_EQ(served, files);
}

TEST(EmbeddedAssetTable, KeysAreExact) {
  const EmbeddedAssetTable table = embedded_asset_table();
  // Wrong case, no leading slash, a trailing slash, a missing extension, percent-encoding and the
  // empty key must all miss, because lookup does no normalising.
  for (const char* key : {"/Index.html", "index.html", "/index.html/", "/index", "/basemaps-assets/fonts/Noto%20Sans%20Regular/0-255.pbf", ""}) {
    EXPECT_FALSE(table.get_embedded_asset(key)) << key;
  }
}

TEST(EmbeddedAssetTable, ScriptDigestsCoverEveryScriptInByteOrder) {
  const EmbeddedAssetTable table = embedded_asset_table();
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : fixture_files()) {
    if (key.ends_with(".js")) expected.push_back(sha256_source(bytes));
  }
  // The expected digests are sorted as strings, and the table must keep its script digests in that
  // same order.
  std::ranges::sort(expected);
  ASSERT_EQ(expected.size(), 2u);

  std::vector<std::string> stored;
  for (const auto& digest : table.script_digests) {
    EXPECT_EQ(digest.kind, CspDigestKind::Script);
    // 53 = 8 for "'sha256-" + 44 base64 characters for a 32-byte digest + 1 closing quote.
    EXPECT_EQ(digest.source.size(), 53u);
    stored.emplace_back(digest.source);
  }
  EXPECT_EQ(stored, expected);
}

TEST(EmbeddedAssetTable, PageDigestsFollowTheScriptDigests) {
  const EmbeddedAssetTable table = embedded_asset_table();
  std::vector<std::string> global;
  for (const auto& digest : table.script_digests) global.emplace_back(digest.source);
  // index.html has one inline script; the one inside a comment and the one with "src" are not inline.
  const std::string inline_script = "window.__QUILLMOR_BOOT__ = { started: Date.now() };";
  const core::Bytes inline_bytes(inline_script.begin(), inline_script.end());

  const struct {
    const char* key;
    std::vector<std::string> own;
  } cases[] = {
      {"/index.html", {sha256_source(inline_bytes)}},
      {"/oauth-callback.html", {}},
      {"/help/index.html", {}},
      {"/favicon.svg", {}},     // not a page
      {"/no-such-page.html", {}},
  };
  for (const auto& c : cases) {
    // The expected list is the global script digests followed by the page's own inline-script
    // digests. A non-page such as /favicon.svg and an unknown key both get just the global list,
    // not an empty one.
    std::vector<std::string> expected = global;
    expected.insert(expected.end(), c.own.begin(), c.own.end());
    std::vector<std::string> actual;
    for (const auto& digest : table.embedded_asset_csp_digests(c.key)) actual.emplace_back(digest.source);
    EXPECT_EQ(actual, expected) << c.key;
  }
  // Every page of the table is in the page map, and nothing else is.
  std::vector<std::string> pages;
  for (const auto& page : table.pages.entries) pages.emplace_back(page.key);
  std::ranges::sort(pages);
  // Only the three HTML pages are in the page map; other assets, and the missing key, are not.
  EXPECT_EQ(pages, (std::vector<std::string>{"/help/index.html", "/index.html", "/oauth-callback.html"}));
}

TEST(EmbeddedAssetTable, AStreamThatDoesNotDecodeIsAbsent) {
  const core::Bytes good = fixture_stored("/assets/geo_engine_bg.wasm");
  core::Bytes trailing = good;
  // This is the good stream with one zero byte after its end.
  trailing.push_back(0);
  const struct {
    const char* fault;
    core::Bytes stored;
  } cases[] = {
      {"cut in half", core::Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"cut before its last byte", core::Bytes(good.begin(), good.end() - 1)},
      {"empty", {}},
      {"not brotli", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"bytes after the end", trailing},
  };
  for (const auto& c : cases) {
    // Each case pairs the broken stream with a good one in a fresh table, so a decode failure must
    // leave its neighbour readable.
    const HandTable hand({{"/ok.wasm", good}, {"/broken.wasm", c.stored}});
    EXPECT_FALSE(hand.table().get_embedded_asset("/broken.wasm")) << c.fault;
    // The untouched entry must still decode to the exact file on disk.
    EXPECT_EQ(hand.table().get_embedded_asset("/ok.wasm"), read_file(fixture_dist() / "assets/geo_engine_bg.wasm"));
  }
}

}  // namespace
}  // namespace quillmor::assets
