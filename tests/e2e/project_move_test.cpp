// A project saved in the folder of its data, the folder moved, and the
// project opened by the same profile and by another profile of the program (as
// on another machine, or handed over by the file manager): its GeoJSON and
// MBTiles layers come back from their new place, its GML and CSV layers keep
// the types their schema and column types gave them, its GeoTIFF row says the
// file must be chosen again, and choosing it draws the layer in its place.
#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/harness.h"
#include "app/project_files.h"
#include "e2e/interface_actions.h"
#include "e2e/page_snapshot.h"
#include "e2e/run_program.h"
#include "e2e/started_shell.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::add_picked_file, e2e::click, e2e::layer_names, e2e::layer_rows;
using test_support::PageJson, test_support::pump_until, test_support::run_js;

// The data folder the first run saves its project in.
constexpr const char* kFolder = "QUILLMOR_E2E_MOVE_FOLDER";

// Application folders of their own under `root`, for this program and what it starts.
void use_profile(const fs::path& root) {
  for (auto [variable, folder] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CONFIG_HOME", "config"},
                                   std::pair{"XDG_CACHE_HOME", "cache"}}) {
    fs::create_directories(root / folder);
    setenv(variable, (root / folder).c_str(), 1);
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The interface's layer rows, as a picture for the person reviewing the run.
void rows_picture(WebKitWebView* view, const char* name) {
  e2e::Surface shot = e2e::snapshot(view);
  if (shot) cairo_surface_write_to_png(shot.get(), (e2e::output_folder() / name).c_str());
}

// A GML file (with the schema GDAL writes beside it) and a CSV table (with
// its .csvt) of typed values: whole and decimal numbers, and a null.
bool write_typed_sources(const fs::path& folder) {
  std::ofstream(folder / "quays.geojson") << R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"name":"North","berths":12,"depth":4.5},"geometry":{"type":"Point","coordinates":[-9.1,38.7]}},
{"type":"Feature","properties":{"name":"South","berths":null,"depth":7.25},"geometry":{"type":"Point","coordinates":[-9.2,38.6]}}]})";
  bool written =
      e2e::run_program({"/usr/bin/ogr2ogr", "-f", "GML", (folder / "quays.gml").string(), (folder / "quays.geojson").string()}) ==
          0 &&
      e2e::run_program({"/usr/bin/ogr2ogr", "-f", "CSV", (folder / "legs.csv").string(), (folder / "quays.geojson").string(),
                        "-nln", "legs", "-lco", "GEOMETRY=AS_XY", "-lco", "CREATE_CSVT=YES"}) == 0;
  fs::remove(folder / "quays.geojson");
  return written && fs::exists(folder / "quays.xsd") && fs::exists(folder / "legs.csvt");
}

// The saved features of the layer `name` in the project text, as "berths depth" per feature, values as JSON.
std::string typed_values(const std::string& project, const std::string& name) {
  std::string out;
  const PageJson parsed = PageJson::parse(project);
  for (const auto& layer : parsed["layers"])
    if (layer["name"] == name)
      for (const auto& feature : layer["data"]["features"])
        out += feature["properties"].value("berths", PageJson("absent")).dump() + " " +
               feature["properties"].value("depth", PageJson("absent")).dump() + "; ";
  return out;
}

// A run of this program that the test below starts, given the data folder;
// skipped when the test program runs on its own.
class ChildRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* given = std::getenv(kFolder);
    if (!given) GTEST_SKIP() << "run by ProjectMove.AMovedFolderOpensInAFreshProfile";
    folder = given;
    auto ready = e2e::scripted_interface();
    ASSERT_TRUE(ready) << ready.error();
    view = ready->view;
    dialogs = ready->dialogs;
  }
  fs::path folder;
  WebKitWebView* view = nullptr;
  std::shared_ptr<shell::ScriptedDialogs> dialogs;
};
class ProjectMoveFirstRun : public ChildRun {};
class ProjectMoveSameProfile : public ChildRun {};

// The first run: the user adds a GML file and a CSV table (each picked alone),
// an MBTiles file, a GeoTIFF and a GeoJSON file from one folder and saves the
// project there. Run by the test below as a program of its own, with its own
// profile.
TEST_F(ProjectMoveFirstRun, SavesAProjectBesideItsData) {
  ASSERT_TRUE(add_picked_file(view, *dialogs, (folder / "quays.gml").string(), "Vector file", "Choose files…"));
  ASSERT_TRUE(pump_until([&] { return layer_names(view).size() == 1; }, 30s)) << layer_names(view).dump();
  ASSERT_TRUE(add_picked_file(view, *dialogs, (folder / "legs.csv").string(), "Vector file", "Choose files…"));
  ASSERT_TRUE(pump_until([&] { return layer_names(view).size() == 2; }, 30s)) << layer_names(view).dump();
  ASSERT_TRUE(add_picked_file(view, *dialogs, (folder / "tiles.mbtiles").string(), "MBTiles", "Choose MBTiles file…"));
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return !!document.querySelector('[data-testid=mbtiles-facts]');") == true; }));
  ASSERT_TRUE(click(view, "dialog button", "Add layer"));
  ASSERT_TRUE(add_picked_file(view, *dialogs, (folder / "green.tif").string(), "GeoTIFF", "Choose rasters…"));
  ASSERT_TRUE(pump_until([&] { return layer_names(view).size() == 4; }, 30s)) << layer_names(view).dump();
  ASSERT_TRUE(add_picked_file(view, *dialogs, (folder / "places.geojson").string(), "Vector file", "Choose files…"));
  ASSERT_TRUE(pump_until([&] { return layer_names(view) == PageJson{"places", "green", "Red square", "legs", "quays"}; }, 30s))
      << layer_names(view).dump();
  // A style of the person's own, which must survive the move.
  ASSERT_EQ(run_js(view, "const range = document.querySelector(\"input[aria-label='Opacity of green']\");"
                         " range.value = '80'; range.dispatchEvent(new Event('input', {bubbles: true})); return true;"),
            true);

  dialogs->answer_save(std::optional<std::string>((folder / "Survey.quillmor").string()));
  ASSERT_TRUE(click(view, ".toolbar button", "Save"));
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return document.title;") == "Survey — Quillmor"; }, 30s))
      << run_js(view, "return document.title;").dump();
  std::ofstream(folder / "rows.json") << layer_rows(view).dump();
}

// Whether the GeoTIFF row offers to choose its file.
bool offers_choose(WebKitWebView* view) {
  return run_js(view, "return !!document.querySelector(\"button[aria-label='Choose the file of green']\");") == true;
}

// The profile that saved the project opens it after the move: the GeoTIFF it
// picked at the old place waits to be chosen again at the new one, the other
// layers come back from there. Run by the test below as a program of its own.
TEST_F(ProjectMoveSameProfile, OffersToChooseTheGeoTiffAgain) {
  app::handle_run_event(*(*e2e::started_shell())->app(),
                        {shell::RunEvent::Kind::Opened, {"file://" + (folder / "Survey.quillmor").string()}});
  PageJson rows;
  EXPECT_TRUE(pump_until([&] {
    rows = layer_rows(view);
    return rows.size() == 5 && offers_choose(view);
  }, 60s)) << rows.dump();
  pump_until([] { return false; }, 2s);
  rows = layer_rows(view);
  for (int i : {0, 2, 3, 4}) EXPECT_EQ(rows[i]["problem"], nullptr) << rows.dump();
  PageJson warnings = run_js(view, "return [...document.querySelectorAll('.toast-warning')].map((t) => t.textContent);");
  EXPECT_NE(warnings.dump().find("1 GeoTIFF file must be chosen again"), std::string::npos) << warnings.dump();
  EXPECT_EQ(warnings.dump().find("could not be read again"), std::string::npos) << warnings.dump();
}

TEST(ProjectMove, AMovedFolderOpensInAFreshProfile) {
  fs::path root = fs::canonical(app::Harness::temporary_root());
  fs::path folder = root / "survey";
  fs::create_directories(folder);
  ASSERT_TRUE(e2e::write_local_sources(folder));
  ASSERT_TRUE(write_typed_sources(folder));

  // The first profile saves the project; this program is the second.
  use_profile(root / "first");
  setenv(kFolder, folder.c_str(), 1);
  int first = e2e::run_program({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ProjectMoveFirstRun.*"}, 300s);
  unsetenv(kFolder);
  ASSERT_EQ(first, 0) << "the first run failed";
  std::string text = read_text(folder / "Survey.quillmor");
  for (const char* relative : {"\"sourceRelativePath\": \"places.geojson\"", "\"sourceRelativePath\": \"green.tif\"",
                               "\"sourceRelativePath\": \"tiles.mbtiles\""})
    EXPECT_NE(text.find(relative), std::string::npos) << text;
  // Picked alone, each file was read with its schema or column types, as GDAL reads it.
  const std::string typed = "12 4.5; null 7.25; ";
  EXPECT_EQ(typed_values(text, "quays"), typed) << text;
  EXPECT_EQ(typed_values(text, "legs"), typed) << text;
  PageJson saved_rows = PageJson::parse(read_text(folder / "rows.json"));

  // The folder moves; the profile that saved the project opens it, as the file manager hands it over.
  fs::path moved = root / "elsewhere" / "Survey data";
  fs::create_directories(moved.parent_path());
  fs::rename(folder, moved);
  setenv(kFolder, moved.c_str(), 1);
  int same = e2e::run_program({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ProjectMoveSameProfile.*"}, 300s);
  unsetenv(kFolder);
  EXPECT_EQ(same, 0) << "the same profile did not offer to choose the GeoTIFF again";

  // And a fresh profile opens it.
  use_profile(root / "second");
  auto ready = e2e::scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;
  auto& app = *(*e2e::started_shell())->app();
  app::handle_run_event(app, {shell::RunEvent::Kind::Opened, {"file://" + (moved / "Survey.quillmor").string()}});

  // The GeoTIFF row asks for its file; the others are read from the moved folder.
  PageJson rows;
  auto choose_button = [&] {
    return run_js(view, "return !!document.querySelector(\"button[aria-label='Choose the file of green']\");") == true;
  };
  ASSERT_TRUE(pump_until([&] {
    rows = layer_rows(view);
    return rows.size() == 5 && !rows[1]["problem"].is_null() && choose_button();
  }, 60s)) << rows.dump();
  pump_until([] { return false; }, 2s);
  rows = layer_rows(view);
  rows_picture(view, "project_move_choose_again.png");
  for (int i : {0, 2, 3, 4}) EXPECT_EQ(rows[i]["problem"], nullptr) << rows.dump();
  std::string problem = rows[1]["problem"].get<std::string>();
  EXPECT_NE(problem.find("Choose this GeoTIFF file again"), std::string::npos) << problem;
  PageJson warnings = run_js(view, "return [...document.querySelectorAll('.toast-warning')].map((t) => t.textContent);");
  EXPECT_EQ(warnings.size(), 1u) << warnings.dump();
  EXPECT_NE(warnings.dump().find("1 GeoTIFF file must be chosen again"), std::string::npos) << warnings.dump();
  EXPECT_EQ(warnings.dump().find("could not be read again"), std::string::npos) << warnings.dump();

  // Choosing the file draws the layer where it stands, in its own style.
  dialogs->answer_pick(std::vector<std::string>{(moved / "green.tif").string()});
  ASSERT_TRUE(click(view, "button[aria-label='Choose the file of green']", "Choose file…"));
  ASSERT_TRUE(pump_until([&] { return layer_rows(view) == saved_rows; }, 30s))
      << layer_rows(view).dump() << " is not " << saved_rows.dump();
  EXPECT_FALSE(choose_button());
  PageJson at = e2e::map_points(view, {{60, 0}});
  EXPECT_TRUE(pump_until([&] {
    e2e::Surface shot = e2e::snapshot(view);
    return shot && e2e::near(e2e::pixel_at(shot.get(), at["width"].get<double>(), at["points"][0]), {40, 170, 70}, 60);
  }, 30s)) << at.dump();
  rows_picture(view, "project_move_chosen.png");

  // Read again from the files, the GML and CSV layers keep their types; saved in place, so does the file.
  ASSERT_TRUE(click(view, ".toolbar button", "Save"));
  ASSERT_TRUE(pump_until([&] { return read_text(moved / "Survey.quillmor").find("Survey data") != std::string::npos; }, 30s))
      << run_js(view, "return document.querySelector('[role=alert]')?.textContent ?? null;").dump();
  std::string resaved = read_text(moved / "Survey.quillmor");
  EXPECT_EQ(typed_values(resaved, "quays"), typed) << resaved;
  EXPECT_EQ(typed_values(resaved, "legs"), typed) << resaved;
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillmor
