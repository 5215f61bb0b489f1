// External plugin bundles: the manifest rules, manifest discovery in
// archives, the scan order and its duplicate folders, and the limits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local/plugin_bundles.h"
#include "local/plugin_bundle_archive.h"
#include "local_test_support.h"
#include "zip_fixture.h"

namespace quillmor::local {
namespace {

using core::Json;
using testing::TempDir;
using testing::write_file;
using testing::ZipEntry;
using testing::ZipFixture;
namespace fs = std::filesystem;

// Size cap the loaders are expected to enforce on each text they read, 50 MiB; tests use exactly
// kLimit bytes to pass and kLimit + 1 to fail, and the loaders' messages call it "the 50-MB size
// limit".
constexpr std::size_t kLimit = 50u * 1024 * 1024;

// Builds manifest text with a fixed name "Plugin <id>" and version "1.0.0"; `extra` is spliced in
// raw before the closing brace, so it must begin with a comma: manifest("a", "main.js",
// ",\"style\":3") ends with "\"entry\":\"main.js\",\"style\":3}". The id is not escaped, so ids
// here stay plain.
std::string manifest(const std::string& id, const std::string& entry = "main.js",
                     const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"name\":\"Plugin " + id + "\",\"version\":\"1.0.0\",\"entry\":\"" + entry + "\"" +
         extra + "}";
}

// Writes a loadable folder plugin; the scan test later compares this exact main.js text against
// the reply's entrySource.
void plugin_folder(const fs::path& folder, const std::string& id) {
  fs::create_directories(folder);
  write_file(folder / "plugin.json", manifest(id));
  write_file(folder / "main.js", "export default {id: '" + id + "'};");
}

// Same two files at the archive root, stored uncompressed because the two-argument add leaves
// deflate off.
void plugin_zip(const fs::path& path, const std::string& id) {
  ZipFixture().add("plugin.json", manifest(id)).add("main.js", "// " + id).write(path);
}

// Some cases break two rules at once, e.g. id "id " with an empty name, so each expected message
// also pins which rule is checked first: id, name, version, entry, description, then style.
TEST(PluginManifest, RulesInTheirOrder) {
  struct Case {
    PluginBundleManifest manifest;
    std::string message;  // empty: valid
  };
  // Fills id, name and version with valid values; the lambda takes style before description, while
  // the manifest's own field order puts description before style.
  auto with = [](std::string entry, std::optional<std::string> style = std::nullopt,
                 std::optional<std::string> description = std::nullopt) {
    return PluginBundleManifest{"id", "name", "1", std::move(entry), std::move(description), std::move(style)};
  };
  // Notable cases: ".js" passes because only the extension is checked; an id of only a space
  // reports "empty", not whitespace; an empty style reports the segment rule; the extension check
  // is case sensitive, so "main.MJS" and "a.CSS" fail.
  const Case cases[] = {
      {with("main.js"), ""},
      {with("lib/main.mjs", "s/a.css", ""), ""},
      {with(".js"), ""},
      {{" ", "n", "v", "main.js", {}, {}}, "id must not be empty"},
      {{"id ", "", "v", "main.js", {}, {}}, "id must not have leading or trailing whitespace"},
      {{"id", "", "v", "main.js", {}, {}}, "name must not be empty"},
      {{"id", "n", "\tv", "main.js", {}, {}}, "version must not have leading or trailing whitespace"},
      {with(""), "entry must not be empty"},
      {with("./main.js"), "entry must not contain empty, '.', or '..' segments"},
      {with("lib//main.js"), "entry must not contain empty, '.', or '..' segments"},
      {with("lib/"), "entry must not contain empty, '.', or '..' segments"},
      {with("../main.js"), "entry must not contain empty, '.', or '..' segments"},
      {with("/main.js"), "entry must be a relative path"},
      {with("lib\\main.js"), "entry must use forward slashes"},
      {with("c:main.js"), "entry must not contain drive letters or ':' characters"},
      {with("main.MJS"), "entry must point to a .js or .mjs file"},
      {with("main.js", std::nullopt, " about"), "description must not have leading or trailing whitespace"},
      {with("main.js", ""), "style must not contain empty, '.', or '..' segments"},
      {with("main.js", " a.css"), "style must not have leading or trailing whitespace"},
      {with("main.js", "/a.css"), "style must be a relative path"},
      {with("main.js", "a.CSS"), "style must point to a .css file"},
  };
  for (const auto& c : cases) {
    auto broken = validate_bundle_manifest(c.manifest);
    // value_or("") maps "no error" to the empty expected message, so valid and invalid cases share
    // one comparison.
    EXPECT_EQ(broken.value_or(""), c.message) << c.manifest.entry;
  }
}

TEST(PluginManifest, ReadsStrictly) {
  // A null description reads as absent and an unknown key such as "extra" is tolerated, so
  // strictness here covers only the cases in the loop below.
  auto read = parse_bundle_manifest(manifest("a", "main.js", ",\"description\":null,\"extra\":[1]"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->id, "a");
  EXPECT_FALSE(read->description);
  // Each must be refused: a repeated "id" key, trailing text after the object, a missing entry, a
  // style that is a number, and an array in place of an object.
  for (std::string bad : {manifest("a", "main.js", ",\"id\":\"b\""), manifest("a") + " x",
                          std::string("{\"id\":\"a\",\"name\":\"n\",\"version\":\"1\"}"), manifest("a", "main.js", ",\"style\":3"),
                          std::string("[\"a\",\"n\",\"1\",\"main.js\",null,null]")})
    EXPECT_FALSE(parse_bundle_manifest(bad).has_value()) << bad;
}

// Among names ending in a "plugin.json" segment, the shallowest wins, ties going to the lower
// name: "a/plugin.json" beats "ab/plugin.json" because '/' sorts before 'b'. __MACOSX paths are
// skipped, and a traversal name is ignored without hiding a later valid one.
TEST(PluginArchive, ManifestDiscovery) {
  struct Case {
    std::vector<std::string> names;
    std::string found;  // empty: missing
  };
  const Case cases[] = {
      {{"x/plugin.json", "y/z/plugin.json"}, "x/plugin.json"},
      {{"b/plugin.json", "a/plugin.json"}, "a/plugin.json"},
      {{"a/plugin.json", "plugin.json"}, "plugin.json"},
      {{"__MACOSX/plugin.json", "__MACOSX/a/plugin.json"}, ""},
      {{"ab/plugin.json", "a/plugin.json"}, "a/plugin.json"},
      {{"xplugin.json", "a/plugin.jsonx"}, ""},
      // Names that leave the archive's root on some reader are never the manifest.
      {{"../plugin.json", "/abs/plugin.json", "c:/plugin.json", "a/../../plugin.json", "..\\plugin.json"}, ""},
      {{"../plugin.json", "z/y/plugin.json"}, "z/y/plugin.json"},
  };
  for (const auto& c : cases) {
    auto found = locate_bundle_manifest(c.names);
    EXPECT_EQ(found.value_or(""), c.found) << c.names.front();
    // The error text is only checked when nothing was found.
    if (!found) {
      EXPECT_EQ(found.error(), "Plugin archive is missing a plugin.json");
    }
  }
}

// Every case overwrites the same p.zip before loading it. Entry and style paths are resolved from
// the manifest's folder, so a manifest in viewer/ reads 'viewer/main.js' and the style test names
// 'p/s.css'.
TEST(PluginArchive, NamesAndLimits) {
  TempDir dir;
  struct Case {
    const char* what;
    ZipFixture zip;
    std::string message;  // empty: loads
  };
  std::vector<Case> cases;
  cases.push_back({"nested root", ZipFixture().add("viewer/plugin.json", manifest("v")).add("viewer/main.js", "ok"), ""});
  cases.push_back({"missing entry", ZipFixture().add("viewer/plugin.json", manifest("v")).add("main.js", "x"),
                   "Could not read plugin entry 'viewer/main.js': "});
  cases.push_back({"traversal names only",
                   ZipFixture().add("../plugin.json", manifest("v")).add("../main.js", "x"),
                   "Plugin archive is missing a plugin.json"});
  cases.push_back({"a link entry", ZipFixture().add("plugin.json", manifest("v")).add({"main.js", "/etc/passwd", false, true}),
                   "plugin entry 'main.js' must be a file"});
  cases.push_back({"a folder entry", ZipFixture().add("plugin.json", manifest("v", "main.js")).add("main.js/", ""),
                   "Could not read plugin entry 'main.js': "});
  cases.push_back({"one name twice", ZipFixture().add("plugin.json", manifest("allowed")).add("main.js", "x").add("plugin.json", manifest("other")),
                   "Could not read zip: "});
  // The third name is `a\./plugin.json`; with backslashes folded to slashes and the "." segment
  // dropped it matches 'a/plugin.json', so the duplicate is caught after folding.
  cases.push_back({"one name twice after folding", ZipFixture().add("a/plugin.json", manifest("allowed")).add("a/main.js", "x").add("a\\./plugin.json", manifest("o")),
                   "Could not read zip: the archive holds more than one entry named 'a/plugin.json'"});
  cases.push_back({"a manifest that does not parse", ZipFixture().add("plugin.json", "{").add("main.js", "x"),
                   "Could not parse plugin.json: "});
  cases.push_back({"a broken rule", ZipFixture().add("plugin.json", manifest("v", "main.ts")),
                   "entry must point to a .js or .mjs file"});
  cases.push_back({"style read from the root", ZipFixture().add("p/plugin.json", manifest("v", "main.js", ",\"style\":\"s.css\"")).add("p/main.js", "x"),
                   "Could not read plugin style 'p/s.css': "});
  cases.push_back({"not UTF-8", ZipFixture().add("plugin.json", manifest("v")).add("main.js", "\xff"),
                   "Could not read plugin entry 'main.js' as UTF-8: stream did not contain valid UTF-8"});
  // Both size cases deflate their data, so a tiny compressed entry must still be held to its
  // inflated size: kLimit passes, kLimit + 1 fails.
  cases.push_back({"exactly at the limit",
                   ZipFixture().add("plugin.json", manifest("v")).add({"main.js", std::string(kLimit, 'a'), true}), ""});
  cases.push_back({"a bomb one byte over the limit",
                   ZipFixture().add("plugin.json", manifest("v")).add({"main.js", std::string(kLimit + 1, 'a'), true}),
                   "plugin entry 'main.js' exceeds the 50-MB size limit"});
  for (auto& c : cases) {
    auto path = dir.path() / "p.zip";
    c.zip.write(path);
    auto loaded = load_bundle_archive(path.string(), "name");
    if (c.message.empty()) {
      EXPECT_TRUE(loaded.has_value()) << c.what << ": " << loaded.error();
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.what;
      // Only prefixes are compared, because the rest of each message comes from the zip reader or
      // the system.
      EXPECT_TRUE(loaded.error().starts_with(c.message)) << c.what << ": " << loaded.error();
    }
  }
  // A file that exists but is no zip fails in reading; a missing file fails in opening.
  write_file(dir / "junk.zip", "not a zip");
  EXPECT_TRUE(load_bundle_archive(dir / "junk.zip", "n").error().starts_with("Could not read zip: "));
  EXPECT_TRUE(load_bundle_archive(dir / "none.zip", "n").error().starts_with("Could not open zip: No such file"));
}

// The entry is deflated, so 60 MiB of one repeated byte compresses to a small stored size; only
// its declared uncompressed size is then rewritten.
TEST(PluginArchive, ABombThatUnderstatesItsSizeNeverLoads) {
  TempDir dir;
  // The central directory claims 10 bytes; the data inflates to 60 MiB.
  std::string bomb(60u * 1024 * 1024, 'a');
  ZipFixture().add("plugin.json", manifest("v")).add({"main.js", bomb, true}).write(dir.path() / "bomb.zip");
  // Releases the 60 MiB buffer before the archive is read back.
  bomb.clear();
  bomb.shrink_to_fit();
  std::string bytes = testing::read_file(dir.path() / "bomb.zip");
  // Patch the uncompressed size of main.js in its local header and in the directory.
  auto patch = [&](std::size_t header, std::size_t size_offset) {
    // Writes the little-endian 32-bit value 10 (bytes 10, 0, 0, 0) into the size field.
    for (int i = 0; i < 4; ++i) bytes[header + size_offset + i] = i == 0 ? 10 : 0;
  };
  // Searching from offset 1 skips plugin.json's local header at offset 0, so this finds main.js's
  // header; 22 is the offset of the uncompressed-size field in a zip local header.
  auto local = bytes.find(std::string("PK\x03\x04", 4), 1);
  patch(local, 22);
  // The last central-directory record belongs to main.js, the last entry added; there the
  // uncompressed size sits at offset 24.
  auto central = bytes.rfind(std::string("PK\x01\x02", 4));
  patch(central, 24);
  write_file(dir.path() / "bomb.zip", bytes);
  auto loaded = load_bundle_archive(dir / "bomb.zip", "n");
  ASSERT_FALSE(loaded.has_value());
  // Either outcome is accepted: the reader notices the size mismatch, or inflation is stopped at
  // the limit; the load must fail in both.
  EXPECT_TRUE(loaded.error().starts_with("Could not read plugin entry 'main.js'") ||
              loaded.error() == "plugin entry 'main.js' exceeds the 50-MB size limit")
      << loaded.error();
}

TEST(PluginFiles, ZipExtensionAndEntryOrder) {
  // ".zip" matches in any case but only as the suffix of the last component and after a nonempty
  // stem, so "/a/.zip" and "/a.zip/x" fail.
  for (auto [path, zip] : std::vector<std::pair<std::string, bool>>{{"/a/x.zip", true},   {"/a/x.ZIP", true},
                                                                  {"x.Zip", true},       {"/a/x.zip2", false},
                                                                  {"/a/.zip", false},    {"/a/x.zip.bak", false},
                                                                  {"/a.zip/x", false},   {"/a/x.\xffip", false}})
    EXPECT_EQ(has_zip_extension(path), zip) << path;
  std::vector<std::string> names{"b.zip", "alpha", "Zeta", "A", "a.zip"};
  std::ranges::stable_sort(names, compare_bundle_entry_names);
  // Names sort by raw bytes: capitals first, and "a.zip" before "alpha" because '.' sorts below
  // 'l'.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "Zeta", "a.zip", "alpha", "b.zip"}));
}

class PluginScan : public ::testing::Test {
 protected:
  // Sends the folder list to the scan command and returns the parsed reply, or an empty object
  // after recording a failure, so a test can go on indexing without crashing.
  Json scan(const Json& folders) {
    auto reply = harness_.invoke("load_external_plugin_bundles", Json{{"additionalPluginDirectories", folders}}).wait();
    EXPECT_TRUE(reply.ok()) << reply.error_message();
    return reply.ok() ? testing::json_of(reply) : Json::object();
  }
  static std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> names;
    for (const auto& item : list) names.push_back(item["archiveName"]);
    return names;
  }
  // The app's own plugin folder, under the harness's data root.
  fs::path plugins() const { return *harness_.root() / "data" / "plugins"; }

  app::Harness harness_;
  TempDir dir_;
};

// One folder is named five ways: as is, padded with spaces, with a trailing slash, through a
// symlink and alongside an empty string. The reply lists it once, keeps the missing absolute
// folder without an error, reports the relative one, and appends the app's folder last.
TEST_F(PluginScan, OrderOfFoldersAndEntries) {
  const fs::path p = dir_.path() / "p";
  fs::create_directories(p);
  plugin_zip(p / "b.zip", "b");
  plugin_folder(p / "A", "A");
  plugin_zip(p / "a.zip", "a");
  fs::create_directories(p / "plain");
  write_file(p / "notes.txt", "");
  fs::create_symlink(p / "a.zip", p / "c-link.zip");
  fs::create_symlink(p / "gone", p / "dangling");
  fs::create_symlink(p, dir_.path() / "p-link");

  auto answer = scan(Json::array({p.string(), " " + p.string() + " ", p.string() + "/", (dir_ / "p-link"), "",
                                  (dir_ / "missing"), "relative/folder"}));
  EXPECT_EQ(answer["pluginsDirectories"], Json::array({p.string(), dir_ / "missing", plugins().string()}));
  // Bundles come in entry-name order; the folder without plugin.json and notes.txt are skipped,
  // and the link to a.zip loads under the link's own name.
  EXPECT_EQ(names_of(answer["bundles"]),
            (std::vector<std::string>{(p / "A").string(), (p / "a.zip").string(), (p / "b.zip").string(),
                                      (p / "c-link.zip").string()}));
  ASSERT_EQ(answer["errors"].size(), 2u) << answer["errors"].dump();
  EXPECT_EQ(answer["errors"][0], (Json{{"archiveName", "relative/folder"}, {"message", "Plugin folder must be an absolute path"}}));
  // The dangling link is reported under its own path rather than skipped.
  EXPECT_EQ(answer["errors"][1]["archiveName"], (p / "dangling").string());
  EXPECT_TRUE(answer["errors"][1]["message"].get<std::string>().starts_with("Could not inspect plugin entry: "));

  const auto& bundle = answer["bundles"][0];
  // Absent description and style come back as explicit nulls.
  EXPECT_EQ(bundle["manifest"], (Json{{"id", "A"}, {"name", "Plugin A"}, {"version", "1.0.0"}, {"entry", "main.js"},
                                      {"description", nullptr}, {"style", nullptr}}));
  EXPECT_EQ(bundle["entrySource"], "export default {id: 'A'};");
  EXPECT_EQ(bundle["styleSource"], nullptr);
  // The app's folder exists after the scan even though the test never created it.
  EXPECT_TRUE(fs::is_directory(plugins()));
}

TEST_F(PluginScan, ThePluginsFolderMovesToWhereThePageNamesIt) {
  fs::create_directories(plugins());
  plugin_zip(plugins() / "installed.zip", "i");
  // Because it holds a manifest, this folder loads as one bundle and ignored.zip inside it is
  // never scanned.
  plugin_folder(dir_.path() / "one", "one");  // a folder holding plugin.json is itself one plugin
  plugin_zip(dir_.path() / "one" / "ignored.zip", "ignored");
  auto answer = scan(Json::array({plugins().string(), (dir_ / "one")}));
  // Named first by the caller, the app's folder keeps that position instead of being appended.
  EXPECT_EQ(answer["pluginsDirectories"], Json::array({plugins().string(), dir_ / "one"}));
  EXPECT_EQ(names_of(answer["bundles"]), (std::vector<std::string>{(plugins() / "installed.zip").string(), dir_ / "one"}));
  // An empty list still yields the app's own folder.
  EXPECT_EQ(scan(Json::array())["pluginsDirectories"], Json::array({plugins().string()}));
}

TEST_F(PluginScan, ABrokenPluginNeverStopsTheOthers) {
  const fs::path p = dir_.path();
  plugin_folder(p / "good", "good");
  fs::create_directories(p / "bad-manifest");
  // The repeated "id" key makes this manifest fail to parse.
  write_file(p / "bad-manifest" / "plugin.json", manifest("x", "main.js", ",\"id\":\"y\""));
  fs::create_directories(p / "no-entry");
  write_file(p / "no-entry" / "plugin.json", manifest("n", "lib/main.js"));
  write_file(p / "broken.zip", "PK");
  plugin_zip(p / "z.zip", "z");
  write_file(p / "file.zip", "");
  auto answer = scan(Json::array({p.string()}));
  EXPECT_EQ(names_of(answer["bundles"]), (std::vector<std::string>{(p / "good").string(), (p / "z.zip").string()}));
  // Errors follow entry-name order like bundles: bad-manifest, broken.zip, file.zip, no-entry.
  ASSERT_EQ(answer["errors"].size(), 4u) << answer["errors"].dump();
  EXPECT_TRUE(answer["errors"][0]["message"].get<std::string>().starts_with("Could not parse plugin.json: "));
  EXPECT_EQ(answer["errors"][0]["archiveName"], (p / "bad-manifest").string());
  EXPECT_TRUE(answer["errors"][1]["message"].get<std::string>().starts_with("Could not read zip: "));
  EXPECT_TRUE(answer["errors"][2]["message"].get<std::string>().starts_with("Could not read zip: "));
  EXPECT_EQ(answer["errors"][3], (Json{{"archiveName", (p / "no-entry").string()},
                                      {"message", "Could not read plugin entry 'lib/main.js': file does not exist"}}));
  // An archive named as a folder is not loaded: listing it fails.
  auto as_folder = scan(Json::array({(p / "z.zip")}));
  ASSERT_EQ(as_folder["errors"].size(), 1u);
  EXPECT_TRUE(as_folder["errors"][0]["message"].get<std::string>().starts_with("Could not read plugins directory: "));
}

// The entry sits exactly at the limit while the style is one byte over; once the style is cut to
// the limit, both load at full size.
TEST(PluginFolder, TextsHoldTheSizeLimitAtItsBoundary) {
  TempDir dir;
  const fs::path p = dir.path();
  write_file(p / "plugin.json", manifest("big", "at.js", ",\"style\":\"over.css\""));
  write_file(p / "at.js", std::string(kLimit, 'a'));
  write_file(p / "over.css", std::string(kLimit + 1, 'a'));
  EXPECT_EQ(load_bundle_folder(p, "big").error(), "plugin style 'over.css' exceeds the 50-MB size limit");
  write_file(p / "over.css", std::string(kLimit, 'a'));
  auto loaded = load_bundle_folder(p, "big");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->entry_source.size(), kLimit);
  EXPECT_EQ(loaded->style_source->size(), kLimit);
}

// An entry that is missing or a folder does not exist; one that is there
// but is no regular file says so, and is never read.
TEST(PluginFolder, AnEntryThatIsNoFileIsNamedForWhatItIs) {
  TempDir dir;
  const fs::path p = dir.path();
  write_file(p / "plugin.json", manifest("odd", "entry.js"));
  // A FIFO gives a path that exists but is no regular file.
  ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0);
  fs::create_directories(p / "folder");
  const std::pair<fs::path, std::string> cases[] = {
      {p / "missing", "file does not exist"},
      {p / "folder", "file does not exist"},
      {p / "fifo", "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  // Each case replaces entry.js with a symlink to the target, so the manifest never changes.
  for (const auto& [target, why] : cases) {
    fs::remove(p / "entry.js");
    fs::create_symlink(target, p / "entry.js");
    EXPECT_EQ(load_bundle_folder(p, "odd").error(), "Could not read plugin entry 'entry.js': " + why) << target;
  }
}

TEST_F(PluginScan, FolderTextsWithANulAreRefused) {
  // Appends a NUL and "/x", three bytes in all; the test expects the text refused as a whole, not
  // cut short at the NUL.
  auto answer = scan(Json::array({dir_.path().string() + std::string("\0/x", 3)}));
  ASSERT_EQ(answer["errors"].size(), 1u);
  EXPECT_EQ(answer["errors"][0]["message"], "Plugin folder must be an absolute path");
}

}  // namespace
}  // namespace quillmor::local
