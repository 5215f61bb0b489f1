// Path texts holding NUL, through every command that takes a path: each is
// refused with the command's own refusal, and nothing is read, written or
// exposed under the name before the NUL.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/harness.h"
#include "shell/local_file_response.h"

#include "support/files.h"

namespace quillmor::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

// This text is written to target.geojson in set-up and compared afterwards, which shows the
// refused GeoJSON write left the file unchanged.
const std::string kCollection = R"({"type":"FeatureCollection","features":[]})";

// `before`, a NUL, then `after`.
std::string nul(const fs::path& before, std::string_view after) {
  // The NUL is built with std::string(1, '\0') because a "\0" literal, read as a C string, would
  // end before the NUL and add nothing.
  return before.string() + std::string(1, '\0') + std::string(after);
}

// Builds the expected refusal, for example quoted("read", "/r/x", "why") gives Refusing to read
// "/r/x": why. The path is copied with its NUL, so the refusal must name the full text.
std::string quoted(std::string_view verb, const std::string& path, std::string_view reason) {
  return "Refusing to " + std::string(verb) + " \"" + path + "\": " + std::string(reason);
}

class NulPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is made canonical so the paths built from it match the forms the commands compare
    // against.
    root = fs::canonical(*harness.root());
    picked = root / "picked";
    fs::create_directories(picked);
    fs::create_directories(root / "shapes");
    std::ofstream(root / "secret") << "secret";
    std::ofstream(picked / "secret") << "picked secret";
    std::ofstream(root / "unpicked.tif") << "tif";
    std::ofstream(root / "shapes" / "roads.dbf") << "dbf";
    std::ofstream(root / "target.geojson") << kCollection;
    std::ofstream(root / "photo.png") << "png";
    // What the user picked: a folder (both scopes) and one image.
    harness.app().fs_scope().allow_directory(picked, false);
    harness.app().asset_scope().allow_directory(picked, false);
    // The scripted answer is used by pick_image_paths below, so photo.png is a selected image
    // before any case runs. The refusal of read_selected_image later can then only come from the
    // NUL.
    harness.app().scripted_dialogs().answer_pick(std::vector<std::string>{(root / "photo.png").string()});
    // A machine policy that lets plugin "p" read the secret file.
    place_machine_policy(harness.app(), root / "deployment.json");
    std::ofstream(root / "deployment.json")
        << Json{{"version", 1}, {"plugins", {{"fileAccess", {{"p", {(root / "secret").string()}}}}}}}.dump();
    // The archive is not a valid zip, and the expected refusal is about the path, so the install
    // case fails on the path text rather than on the archive's contents.
    std::ofstream(root / "plugin.zip") << "not a zip";
    // ASSERT stops the fixture if the pick fails, because later checks rely on the image being
    // selected.
    auto image = harness.call("pick_image_paths");
    ASSERT_TRUE(image.ok()) << image.error_message();
  }
  void TearDown() override { fs::remove_all(root); }

  Harness harness;
  fs::path root, picked;
};

TEST_F(NulPaths, EveryPathTakingCommandRefusesWithItsOwnMessage) {
  // Each text puts an accepted-looking suffix after the NUL while the part before it names a file
  // the command must not touch. For example, secret_json reads as ".../secret", NUL, ".json".
  const auto secret_json = nul(root / "secret", ".json");
  const auto secret_project = nul(root / "secret", ".quillmor");
  const auto target = nul(root / "target.geojson", ".json");
  const auto picked_secret_tif = nul(picked / "secret", ".tif");
  // This raster has no NUL and was never picked. Its case pairs it with a NUL project path, so the
  // NUL import path must not count as a selection that exposes it.
  const auto raster = (root / "unpicked.tif").string();
  const auto project_via_nul = nul(picked / "secret", ".qgz");
  const auto mbtiles = nul(root / "secret", ".mbtiles");
  const auto in_scope = nul(root / "data" / "notes.txt", "");
  const auto dialog_start = nul(root, "elsewhere");
  const auto in_scope_folder = nul(root / "data", "");
  const auto secret = nul(root / "secret", "");
  const auto archive = nul(root / "plugin.zip", ".zip");
  const auto plugin_folder = nul(root / "data", "/plugins");
  // An empty error means the call must succeed and its answer must contain answer as a substring.
  struct Case {
    std::string command;
    Json args;
    std::string error;  // empty: an answer that holds the text below
    std::string answer = {};
  };
  // Two cases succeed. read_shapefile_siblings answers "[]\n" although shapes holds roads.dbf, and
  // load_external_plugin_bundles reports the refused folder inside its answer instead of failing.
  const Case cases[] = {
      {"read_local_file", {{"path", secret_json}}, quoted("read", secret_json, "not an absolute local vector file path")},
      {"read_project_file",
       {{"path", secret_project}},
       quoted("read", secret_project,
              "a project file must be an absolute local path whose name ends in .quillmor or .quillmor.json")},
      {"write_local_geojson_file",
       {{"path", target}, {"contents", R"({"type":"FeatureCollection","features":[{"type":"Feature"}]})"}},
       quoted("write", target, "not an absolute local GeoJSON file path")},
      {"allow_raster_asset", {{"path", picked_secret_tif}}, quoted("expose", picked_secret_tif, "not an absolute GeoTIFF path")},
      {"allow_raster_asset",
       {{"path", raster}, {"importProjectPath", project_via_nul}},
       quoted("expose", raster, "neither the file nor its imported project was selected by the user")},
      {"read_shapefile_siblings", {{"path", nul(root / "shapes", "/roads.shp")}}, "", "[]\n"},
      {"read_selected_image", {{"path", nul(root / "photo.png", "")}}, "Refusing to read an image that was not selected"},
      {"read_mbtiles_metadata", {{"path", mbtiles}}, "The selected MBTiles file does not exist"},
      {"read_mbtiles_tile", {{"path", mbtiles}, {"z", 0}, {"x", 0}, {"y", 0}}, "The selected MBTiles file does not exist"},
      {"read_allowed_file",
       {{"pluginId", "p"}, {"path", secret}},
       quoted("read", secret, "not a safe absolute local file path")},
      {"load_external_plugin_bundles",
       {{"additionalPluginDirectories", Json::array({plugin_folder})}},
       "",
       "\"message\":\"Plugin folder must be an absolute path\""},
      {"install_external_plugin_archive",
       {{"sourcePath", archive}},
       quoted("install", archive, "not an absolute local file path")},
      {"count_native_vector_file_features", {{"path", secret_json}}, "Native DuckDB is not enabled in this build."},
      {"load_native_vector_file", {{"path", secret_json}}, "Native DuckDB is not enabled in this build."},
      {"plugin:fs|read_text_file", {{"path", in_scope}}, "forbidden path: " + in_scope},
      {"plugin:fs|read_file", {{"path", in_scope}}, "forbidden path: " + in_scope},
      {"plugin:fs|read_text_file_lines", {{"path", in_scope}}, "forbidden path: " + in_scope},
      {"plugin:fs|exists", {{"path", in_scope}}, "forbidden path: " + in_scope},
      {"plugin:fs|stat", {{"path", in_scope}}, "forbidden path: " + in_scope},
      {"plugin:fs|open", {{"path", in_scope}, {"options", {{"write", true}}}}, "forbidden path: " + in_scope},
      {"plugin:fs|write_text_file", {{"path", in_scope}, {"data", "x"}}, "forbidden path: " + in_scope},
      {"plugin:fs|write_file", {{"path", in_scope}, {"data", Json::array({'x'})}}, "forbidden path: " + in_scope},
      {"plugin:fs|mkdir", {{"path", in_scope}}, "forbidden path: " + in_scope},
      {"plugin:fs|remove", {{"path", in_scope}}, "forbidden path: " + in_scope},
      {"plugin:fs|remove",
       {{"path", in_scope_folder}, {"options", {{"recursive", true}}}},
       "forbidden path: " + in_scope_folder},
      {"plugin:fs|read_dir", {{"path", in_scope_folder}}, "forbidden path: " + in_scope_folder},
      {"plugin:fs|watch",
       {{"paths", Json::array({in_scope})}, {"onEvent", Harness::channel_arg(1)}},
       "forbidden path: " + in_scope},
      {"plugin:dialog|open",
       {{"options", {{"defaultPath", dialog_start}}}},
       "invalid args `defaultPath` for command `plugin:dialog|open`: the path holds a NUL character"},
      {"plugin:dialog|save",
       {{"options", {{"defaultPath", dialog_start}}}},
       "invalid args `defaultPath` for command `plugin:dialog|save`: the path holds a NUL character"},
  };
  // The file behind in_scope is created just before the calls, so every fs plugin case has a real
  // file to read, overwrite or remove under the name before the NUL.
  std::ofstream(root / "data" / "notes.txt") << "notes";
  for (const auto& c : cases) {
    auto reply = harness.call(c.command, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok()) << c.command << ": " << reply.error_message();
      // Raw replies carry bytes and others carry JSON text. Either is searched for the expected
      // part.
      const std::string text = reply.kind == shell::CommandReply::Kind::Raw
                                   ? std::string(reply.bytes.begin(), reply.bytes.end())
                                   : reply.json_text;
      EXPECT_NE(text.find(c.answer), std::string::npos) << c.command << ": " << text;
    } else {
      // The error is compared exactly, so each command must give its own wording with the full
      // path, NUL included.
      EXPECT_EQ(reply.error_message(), c.error) << c.command;
    }
  }

  // The raw form of write_file names its path in a percent-encoded header.
  auto raw = harness.invoke_bytes("plugin:fs|write_file", core::Bytes{'x'},
                                  {.headers = {{"path", (root / "data" / "notes.txt").string() + "%00.bak"}}})
                 .wait();
  // The header "%00" decodes to a NUL, so the refused path is in_scope (notes.txt, NUL, "")
  // followed by ".bak".
  EXPECT_EQ(raw.error_message(), "forbidden path: " + in_scope + ".bak");

  // Nothing was written, removed, installed, exposed or shown; the picked
  // image is still unread.
  EXPECT_TRUE(fs::exists(root / "data" / "notes.txt"));
  // install_external_plugin_archive copied nothing into the plugin folder named by plugin_folder.
  EXPECT_FALSE(fs::exists(root / "data" / "plugins" / "plugin.zip"));
  EXPECT_EQ(test_support::read_text(root / "target.geojson"), kCollection);
  EXPECT_EQ(test_support::read_text(root / "data" / "notes.txt"), "notes");
  // No allow_raster_asset case added an entry.
  EXPECT_EQ(harness.app().asset_scope().runtime_entries().allowed.size(), 2u);  // the picked folder's two
  EXPECT_FALSE(harness.app().asset_scope().allows(raster));
  // Both dialog cases were refused before a dialog was shown, so only the set-up pick is recorded.
  EXPECT_TRUE(harness.app().scripted_dialogs().shown_saves().empty());
  EXPECT_EQ(harness.app().scripted_dialogs().shown_picks().size(), 1u);  // the image pick of the set-up
  // The image reads through its plain path, so the earlier refusal was caused by the NUL and the
  // selection is still in place.
  EXPECT_TRUE(harness.call("read_selected_image", Json{{"path", (root / "photo.png").string()}}).ok());
}

TEST_F(NulPaths, LocalFileSchemeRefusesThePath) {
  // The same picked file without the NUL suffix is served with status 200, so the 403 comes from
  // the NUL and not from the scope.
  auto served = shell::serve_local_file(harness.app().asset_scope(), nul(picked / "secret", ".tif"), std::nullopt);
  EXPECT_EQ(served.status, 403);
  EXPECT_EQ(shell::serve_local_file(harness.app().asset_scope(), (picked / "secret").string(), std::nullopt).status,
            200);
}

}  // namespace
}  // namespace quillmor::app
