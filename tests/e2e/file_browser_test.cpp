// The file browser of the real interface: a person picks a folder, walks into
// a subfolder, adds a GeoJSON file from it, and then edits the file on disk:
// the layer on the map follows the file.
#include <gtest/gtest.h>

#include <cairo.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/harness.h"
#include "app/project_files.h"
#include "e2e/interface_actions.h"
#include "e2e/page_snapshot.h"
#include "e2e/started_shell.h"
#include "shell/dialogs.h"
#include "support/page_driver.h"
#include "support/files.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::click;
using e2e::describe;
using e2e::layer_names;
using e2e::near;
using e2e::output_folder;
using e2e::pixel_at;
using e2e::Rgb;
using e2e::snapshot;
using e2e::Surface;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

// One triangle around each of these places (longitude, latitude), on land.
constexpr std::array<std::array<double, 2>, 3> kPlaces = {{{20, 2}, {-60, -12}, {75, 25}}};

// A FeatureCollection with a triangle around each of the first `count` places.
std::string triangles(std::size_t count) {
  std::string features;
  for (std::size_t i = 0; i < count; ++i) {
    auto [lon, lat] = kPlaces[i];
    auto at = [](double x, double y) { return "[" + std::to_string(x) + "," + std::to_string(y) + "]"; };
    features += std::string(i ? "," : "") + R"({"type":"Feature","properties":{"n":)" + std::to_string(i) +
                R"(},"geometry":{"type":"Polygon","coordinates":[[)" + at(lon - 10, lat - 8) + "," +
                at(lon + 10, lat - 8) + "," + at(lon, lat + 12) + "," + at(lon - 10, lat - 8) + "]]}}";
  }
  return R"({"type":"FeatureCollection","features":[)" + features + "]}";
}

std::vector<std::pair<double, double>> places_of(const decltype(kPlaces)& points) {
  std::vector<std::pair<double, double>> places;
  for (auto [lon, lat] : points) places.emplace_back(lon, lat);
  return places;
}

PageJson place_points(WebKitWebView* view) { return e2e::map_points(view, places_of(kPlaces)); }

// Clicks the button `label` in the browser's row named `name`; false when there is none.
bool click_in_row(WebKitWebView* view, const std::string& name, const std::string& label) {
  return run_js(view, "const row = [...document.querySelectorAll('.file-browser-entry')]"
                      ".find((r) => r.querySelector('.file-browser-name')?.firstChild?.textContent === " +
                          PageJson(name).dump() +
                          ");"
                          " const button = [...(row?.querySelectorAll('button') ?? [])].find((b) => b.textContent === " +
                          PageJson(label).dump() + " && !b.disabled); button?.click(); return !!button;") == true;
}

PageJson row_names(WebKitWebView* view) {
  return run_js(view, "return [...document.querySelectorAll('.file-browser-entry .file-browser-name')]"
                      ".map((e) => e.firstChild.textContent);");
}

PageJson shown_folder(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('[data-testid=file-browser-folder]')?.textContent ?? null;");
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

TEST(FileBrowser, AddsAFileFromAPickedFolderAndFollowsItsChanges) {
  auto ready = e2e::scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;

  // The folder a person picks: a subfolder with the data, a note, and a link
  // that leads out of the folder.
  const test_support::RemovedAtEnd temporary{fs::canonical(app::Harness::temporary_root())};
  fs::path root = temporary.path / "survey data";
  fs::create_directories(root / "coast");
  const std::string name = "harbour #1 ü";
  fs::path data = root / "coast" / (name + ".geojson");
  write_file(data, triangles(1));
  write_file(root / "notes.txt", "field notes");
  std::error_code ignored;
  fs::create_symlink("/etc/hostname", root / "escape.geojson", ignored);

  PageJson page = place_points(view);
  ASSERT_TRUE(page.contains("points")) << page.dump();
  double width = page["width"].get<double>();
  PageJson at = page["points"];
  // The basemap as drawn before any layer: the same in two snapshots apart.
  Rgb land_first, land_second, land_third;
  ASSERT_TRUE(pump_until([&] {
    Surface one = snapshot(view);
    pump_until([] { return false; }, 500ms);
    Surface two = snapshot(view);
    if (!one || !two) return false;
    land_first = pixel_at(two.get(), width, at[0]);
    land_second = pixel_at(two.get(), width, at[1]);
    land_third = pixel_at(two.get(), width, at[2]);
    return pixel_at(one.get(), width, at[0]) == land_first && pixel_at(one.get(), width, at[1]) == land_second &&
           pixel_at(one.get(), width, at[2]) == land_third && land_first[0] >= 0;
  }, 30s)) << "the basemap was not drawn";

  // Files → Choose folder…: the folder's listing, folders first; the link is
  // listed but cannot be added; the picked folder has no way up.
  dialogs->answer_pick(std::vector<std::string>{root.string()});
  ASSERT_TRUE(click(view, ".toolbar button", "Files"));
  ASSERT_TRUE(pump_until([&] { return click(view, ".file-browser button", "Choose folder…"); }, 20s));
  ASSERT_TRUE(pump_until([&] { return row_names(view) == PageJson({"coast", "escape.geojson", "notes.txt"}); }))
      << row_names(view).dump() << run_js(view, "return document.querySelector('.file-browser')?.textContent;").dump();
  EXPECT_FALSE(click_in_row(view, "escape.geojson", "Add"));
  EXPECT_FALSE(click_in_row(view, "notes.txt", "Add"));
  EXPECT_FALSE(click(view, ".file-browser button", "Up"));
  auto shown = dialogs->shown_picks();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].directory);

  // Into the subfolder, and the file is added as a layer named after it.
  ASSERT_TRUE(click_in_row(view, "coast", "Open"));
  ASSERT_TRUE(pump_until([&] { return shown_folder(view) == (root / "coast").string(); })) << shown_folder(view).dump();
  ASSERT_TRUE(pump_until([&] { return click_in_row(view, name + ".geojson", "Add"); }));
  ASSERT_TRUE(pump_until([&] { return layer_names(view) == PageJson{name}; }, 30s))
      << layer_names(view).dump() << run_js(view, "return document.querySelector('.file-browser')?.textContent;").dump();
  ASSERT_TRUE(click(view, ".file-browser button", "×"));

  // The map shows the added file: zoomed in on its one triangle.
  EXPECT_TRUE(pump_until([&] {
    page = e2e::map_points(view, {{kPlaces[0][0], kPlaces[0][1]}});
    return page.value("inside", false) && page.value("zoom", 0.0) > 2.5;
  })) << page.dump();
  // The person zooms out to see the other places too.
  ASSERT_TRUE(e2e::zoom_out_to_show(view, places_of(kPlaces))) << place_points(view).dump();
  at = place_points(view)["points"];

  // The map draws one triangle: over the first place, not over the others.
  Surface after;
  Rgb first, second, third;
  auto drawn = [&](bool second_drawn, bool third_drawn) {
    return pump_until([&] {
      after = snapshot(view);
      if (!after) return false;
      first = pixel_at(after.get(), width, at[0]);
      second = pixel_at(after.get(), width, at[1]);
      third = pixel_at(after.get(), width, at[2]);
      return !near(first, land_first, 20) && near(second, land_second, 20) != second_drawn &&
             near(third, land_third, 20) != third_drawn;
    }, 30s);
  };
  auto report = [&](const char* what) {
    fs::path png = output_folder() / (std::string("file_browser_") + what + ".png");
    if (after) cairo_surface_write_to_png(after.get(), png.c_str());
    return "screenshot " + png.string() + ": " + describe(first) + " " + describe(second) + " " + describe(third) +
           " over land " + describe(land_first) + " " + describe(land_second) + " " + describe(land_third) +
           "; layer says " + run_js(view, "return document.querySelector('.layer-list')?.textContent;").dump();
  };
  EXPECT_TRUE(drawn(false, false)) << report("added");

  // The file is written over in place with two triangles: the layer follows.
  write_file(data, triangles(2));
  EXPECT_TRUE(drawn(true, false)) << report("changed");

  // It is replaced the way many editors save (a new file renamed over it):
  // the layer follows again, under the same name and alone in the list.
  fs::path fresh = root / "coast" / ".harbour.tmp";
  write_file(fresh, triangles(3));
  fs::rename(fresh, data);
  EXPECT_TRUE(drawn(true, true)) << report("replaced");
  EXPECT_EQ(layer_names(view), PageJson{name});
}

// A project handed over by the system whose layers came from local files:
// the file that is there is read again (the map shows what it holds now,
// not what was saved), and the one that is gone keeps its saved data and is
// named in one warning.
TEST(FileBrowser, ProjectLayersAreReadAgainFromTheirFiles) {
  auto shell = e2e::started_shell();
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;

  const test_support::RemovedAtEnd temporary{fs::canonical(app::Harness::temporary_root())};
  fs::path folder = temporary.path / "reread";
  fs::create_directories(folder);
  write_file(folder / "roads.geojson", triangles(2));
  fs::remove(folder / "rivers.geojson");
  write_file(folder / "Survey.quillmor",
             R"({"name":"Survey","layers":[{"name":"roads","sourcePath":")" + (folder / "roads.geojson").string() +
                 R"(","data":)" + triangles(1) + R"(},{"name":"rivers","sourcePath":")" +
                 (folder / "rivers.geojson").string() + R"(","data":)" + triangles(1) + "}]}");

  app::handle_run_event(*(*shell)->app(), {shell::RunEvent::Kind::Opened, {"file://" + (folder / "Survey.quillmor").string()}});
  // Changes left by an earlier test are given up when the prompt asks.
  ASSERT_TRUE(pump_until([&] {
    click(view, ".unsaved-prompt button", "Discard");
    return layer_names(view) == PageJson({"roads", "rivers"});
  }, 30s)) << layer_names(view).dump();

  PageJson warnings;
  EXPECT_TRUE(pump_until([&] {
    warnings = run_js(view, "return [...document.querySelectorAll('.toast-warning')].map((t) => t.textContent)"
                            ".filter((text) => text.includes('could not be read again'));");
    return warnings.size() == 1;
  }, 30s)) << warnings.dump();
  ASSERT_FALSE(warnings.empty());
  std::string warning = warnings[0].get<std::string>();
  EXPECT_NE(warning.find("1 layer could not be read again"), std::string::npos) << warning;
  EXPECT_NE(warning.find("rivers"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("roads"), std::string::npos) << warning;

  // Reading the files again is not a change to the project.
  EXPECT_EQ(run_js(view, "return document.title;"), "Survey — Quillmor");

  // The saved data held one triangle where the file holds two: the layer
  // keeps the saved one and says so, until the person takes the file as it
  // is now; then the map draws both.
  PageJson problem;
  EXPECT_TRUE(pump_until([&] {
    problem = run_js(view, "return document.querySelector('[data-testid=layer-source-problem]')?.textContent ?? '';");
    return problem.get<std::string>().starts_with("Its file now holds 2 features where the project saved 1");
  }, 30s)) << problem.dump();
  ASSERT_TRUE(pump_until([&] {
    return click(view, "button[aria-label='Read the file of roads as it is now']", "Read file as it is now");
  }, 30s));
  PageJson page = place_points(view);
  double width = page["width"].get<double>();
  Rgb first, second, third;
  Surface shot;
  EXPECT_TRUE(pump_until([&] {
    shot = snapshot(view);
    if (!shot) return false;
    first = pixel_at(shot.get(), width, page["points"][0]);
    second = pixel_at(shot.get(), width, page["points"][1]);
    third = pixel_at(shot.get(), width, page["points"][2]);
    // The second place is drawn over; the third, with no triangle in either, is plain land.
    return !near(second, third, 20);
  }, 30s)) << describe(first) << " " << describe(second) << " " << describe(third);
}

}  // namespace
}  // namespace quillmor
