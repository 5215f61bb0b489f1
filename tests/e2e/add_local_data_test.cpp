// Local files added through the Add data dialog of the real interface, with
// the native file dialogs answered from a script, appear in the layer list and
// are drawn on the map.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "e2e/interface_actions.h"
#include "e2e/page_snapshot.h"
#include "e2e/started_shell.h"
#include "shell/dialogs.h"
#include "shell/gtk/webview_window.h"
#include "support/files.h"
#include "support/page_driver.h"
#include "support/super_journal.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using e2e::click;
using e2e::describe;
using e2e::near;
using e2e::output_folder;
using e2e::scripted_interface;
using e2e::pixel_at;
using e2e::Rgb;
using e2e::snapshot;
using e2e::Surface;
using e2e::layer_names;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

std::string fixture(const char* name) {
  return (fs::path(QUILLMOR_SOURCE_DIR) / "tests" / "fixtures" / "local-data" / name).string();
}

const std::vector<std::pair<double, double>> kPlaces = {{-30, 30},         // inside the red tile set, Atlantic ocean on the basemap
                                                         {20, 20.0 / 3},    // the middle of the GeoJSON triangle
                                                         {-9.14, 38.72},    // the GeoJSON points
                                                         {18.42, -33.92}};

// Where the test's places fall on the page as the map has settled.
PageJson page_points(WebKitWebView* view) {
  PageJson at = e2e::map_points(view, kPlaces);
  if (!at.contains("points")) return at;
  const PageJson& points = at["points"];
  return {{"width", at["width"]}, {"ocean", points[0]}, {"triangle", points[1]}, {"lisbon", points[2]},
          {"capeTown", points[3]}};
}

TEST(AddLocalData, MbtilesAndGeojsonPickedInTheDialogAppearOnTheMap) {
  auto ready = scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;
  PageJson points = page_points(view);
  ASSERT_TRUE(points.contains("ocean")) << points.dump();
  double width = points["width"].get<double>();

  const Rgb ocean{0xcf, 0xe3, 0xea};
  const Rgb red{200, 60, 30};                   // the raster tile set's one colour
  const Rgb places{0xd9, 0x64, 0x3a};            // the second layer's palette colour
  const Rgb places_over_red{208, 78, 43};        // that colour at 45 % over the raster
  Surface before;
  ASSERT_TRUE(pump_until([&] {
    before = snapshot(view);
    return before && near(pixel_at(before.get(), width, points["ocean"]), ocean, 6);
  }, std::chrono::seconds(15))) << "the basemap was not drawn";

  dialogs->answer_pick(std::vector<std::string>{fixture("raster.mbtiles")});
  dialogs->answer_pick(std::vector<std::string>{fixture("places.geojson")});

  // The MBTiles tab: pick the file, see what it holds, add it.
  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "MBTiles"); }, std::chrono::seconds(10)));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose MBTiles file…"); }));
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "return document.querySelector('[data-testid=mbtiles-facts]')?.textContent ?? null;") ==
           "Raster tiles, format png";
  })) << run_js(view, "return document.querySelector('dialog')?.textContent ?? null;").dump();
  EXPECT_EQ(run_js(view, "return document.querySelector('dialog .picked-file')?.textContent ?? null;"), "raster.mbtiles");
  ASSERT_TRUE(click(view, "dialog button", "Add layer"));
  ASSERT_TRUE(pump_until([&] { return layer_names(view) == PageJson{"Red square"}; }))
      << layer_names(view).dump() << run_js(view, "return document.querySelector('dialog')?.textContent ?? null;").dump();

  // The vector file tab adds what is picked straight away.
  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "Vector file"); }));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose files…"); }));
  ASSERT_TRUE(pump_until([&] { return layer_names(view) == PageJson{"places", "Red square"}; }))
      << layer_names(view).dump() << run_js(view, "return document.querySelector('dialog')?.textContent ?? null;").dump();

  auto shown = dialogs->shown_picks();
  ASSERT_EQ(shown.size(), 2u);
  ASSERT_EQ(shown[0].filters.size(), 1u);
  EXPECT_EQ(shown[0].filters[0].extensions, std::vector<std::string>{"mbtiles"});
  EXPECT_FALSE(shown[0].multiple);
  EXPECT_TRUE(shown[1].multiple);

  // Both are drawn: the tile set's colour over the ocean, the triangle over
  // it, and the points in the layer's own colour. The three lie in different
  // tiles of the GeoJSON source, so all of it has been drawn.
  Surface after;
  Rgb at_ocean, at_triangle, at_lisbon, at_cape_town;
  // The map shows the added files whole; the person zooms out to see the ocean
  // too, and the places are found again where the view settled.
  EXPECT_TRUE(e2e::zoom_out_to_show(view, kPlaces)) << e2e::map_points(view, kPlaces).dump();
  bool drawn = pump_until([&] {
    points = page_points(view);
    after = snapshot(view);
    if (!after || !points.contains("ocean")) return false;
    at_ocean = pixel_at(after.get(), width, points["ocean"]);
    at_triangle = pixel_at(after.get(), width, points["triangle"]);
    at_lisbon = pixel_at(after.get(), width, points["lisbon"]);
    at_cape_town = pixel_at(after.get(), width, points["capeTown"]);
    return near(at_ocean, red, 6) && near(at_triangle, places_over_red, 8) && near(at_lisbon, places, 8) &&
           near(at_cape_town, places, 8);
  }, std::chrono::seconds(30));
  ASSERT_TRUE(after);
  fs::path png = output_folder() / "add_local_data.png";
  EXPECT_EQ(cairo_surface_write_to_png(after.get(), png.c_str()), CAIRO_STATUS_SUCCESS);
  EXPECT_TRUE(drawn) << "screenshot " << png << ": ocean " << describe(at_ocean) << ", triangle "
                     << describe(at_triangle) << ", Lisbon " << describe(at_lisbon) << ", Cape Town "
                     << describe(at_cape_town);
  EXPECT_FALSE(near(at_triangle, red, 10)) << describe(at_triangle);
}

// A tile set with a FIFO where its journal belongs: reading it answers an
// error under the form instead of freezing the window, which goes on to read
// the next file picked.
TEST(AddLocalData, AnMbtilesWithAFifoJournalShowsAnErrorAndTheWindowGoesOn) {
  const fs::path folder = fs::path(::testing::TempDir()) / "quillmor-fifo-journal";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path tiles = folder / "blocked.mbtiles";
  fs::copy_file(fixture("raster.mbtiles"), tiles);
  ASSERT_EQ(::mkfifo((folder / "blocked.mbtiles-journal").c_str(), 0600), 0);

  auto ready = scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;
  dialogs->answer_pick(std::vector<std::string>{tiles.string()});
  dialogs->answer_pick(std::vector<std::string>{fixture("raster.mbtiles")});

  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "MBTiles"); }, std::chrono::seconds(10)));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose MBTiles file…"); }));
  const std::string problem = "return document.querySelector('dialog .form-error')?.textContent ?? null;";
  EXPECT_TRUE(pump_until([&] {
    return run_js(view, problem) ==
           "Could not read MBTiles metadata: a journal beside the file is left to be played back or cannot be opened";
  }, std::chrono::seconds(30))) << run_js(view, problem).dump();

  // The window still answers: the next file picked is read and described.
  ASSERT_TRUE(click(view, "dialog button", "Choose MBTiles file…"));
  EXPECT_TRUE(pump_until([&] {
    return run_js(view, "return document.querySelector('[data-testid=mbtiles-facts]')?.textContent ?? null;") ==
           "Raster tiles, format png";
  })) << run_js(view, "return document.querySelector('dialog')?.textContent ?? null;").dump();
  EXPECT_EQ(run_js(view, problem), nullptr);
  fs::path png = output_folder() / "add_local_data_fifo_journal.png";
  if (auto shot = snapshot(view)) cairo_surface_write_to_png(shot.get(), png.c_str());
  fs::remove_all(folder);
}

// A GeoPackage whose writer GDAL was killed mid-transaction, its journal
// ending in a record that names another of the user's files, picked through
// a link to its folder: the layer holds the 10 committed roads, and the
// other file, the journal and the folder are as they were.
TEST(AddLocalData, AGeoPackageWithAHotJournalPickedThroughALinkShowsItsCommittedRows) {
  char made[] = "/tmp/quillmor-e2e-journal-XXXXXX";
  ASSERT_TRUE(::mkdtemp(made));
  const test_support::RemovedAtEnd removed{fs::path(made)};
  const fs::path folder = made, real = folder / "real", package = real / "roads.gpkg", thesis = folder / "thesis.txt";
  fs::create_directories(real);
  std::ofstream(thesis) << "chapter one\n";
  const fs::path writer = fs::path(QUILLMOR_SOURCE_DIR) / "backend" / "quillmor_server" / "tests" / "package_writer.py";
  ASSERT_EQ(e2e::run_program({"/usr/bin/python3", "-c",
                              "import sys; sys.path.insert(0, sys.argv[1]); import package_writer;"
                              " package_writer.make_base(sys.argv[2], False)",
                              writer.parent_path().string(), package.string()}),
            0);
  EXPECT_NE(e2e::run_program({"/usr/bin/python3", writer.string(), "journal", package.string()}), 0) << "killed";
  ASSERT_TRUE(fs::exists(real / "roads.gpkg-journal"));
  test_support::name_super_journal((real / "roads.gpkg-journal").string(), thesis.string());
  fs::create_directory_symlink(real, folder / "linked");
  // A plugin that lets the test read the layer's features.
  fs::create_directories(folder / "plugins" / "feature-reader");
  std::ofstream(folder / "plugins" / "feature-reader" / "plugin.json") << e2e::plugin_manifest("feature-reader", "Feature reader");
  std::ofstream(folder / "plugins" / "feature-reader" / "main.js")
      << e2e::plugin_module("feature-reader", "Feature reader", "window.__featureReader = host;");
  auto files = [&] {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      found[entry.path().string()] = entry.is_symlink() ? "link" : test_support::read_text(entry.path());
    return found;
  };
  const auto before = files();

  auto ready = scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;
  ASSERT_TRUE(e2e::reload_after(view, "localStorage.setItem('quillmor.desktopSettings', JSON.stringify({"
                                      "additionalPluginDirectories: [" + PageJson((folder / "plugins").string()).dump() +
                                      "], pluginActive: {'feature-reader': true}}));"));
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return !!window.__featureReader;") == true; }, std::chrono::seconds(20)));

  dialogs->answer_pick(std::vector<std::string>{(folder / "linked" / "roads.gpkg").string()});
  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "Vector file"); }, std::chrono::seconds(10)));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose files…"); }));
  const std::string count = "const host = window.__featureReader;"
                            " const id = host.layers.list().find((l) => l.name === 'roads')?.id;"
                            " return id ? host.layers.features(id).features.length : null;";
  EXPECT_TRUE(pump_until([&] { return run_js(view, count).is_number(); }, std::chrono::seconds(60)))
      << e2e::layer_rows(view).dump() << run_js(view, "return document.querySelector('.toasts')?.textContent ?? '';").dump();
  EXPECT_EQ(run_js(view, count), 10);
  fs::path png = output_folder() / "add_local_data_hot_journal.png";
  if (auto shot = snapshot(view)) cairo_surface_write_to_png(shot.get(), png.c_str());
  EXPECT_EQ(files(), before);
  e2e::reload_after(view, "localStorage.removeItem('quillmor.desktopSettings');");
}

TEST(AddLocalData, GeoTiffPickedInTheDialogIsReadThroughTheLocalFileScheme) {
  // The page authorises the picked raster, then fetches it from its "asset:"
  // URL: the local-file scheme serves the application's own page.
  auto ready = scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;
  dialogs->answer_pick(std::vector<std::string>{fixture("raster.tif")});
  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "GeoTIFF"); }, std::chrono::seconds(10)));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose rasters…"); }));
  auto has_raster = [&] {
    auto names = layer_names(view);
    return std::find(names.begin(), names.end(), PageJson("raster")) != names.end();
  };
  EXPECT_TRUE(pump_until(has_raster, std::chrono::seconds(30)))
      << layer_names(view).dump() << run_js(view, "return document.querySelector('.toasts')?.textContent ?? null;").dump();
  EXPECT_EQ(run_js(view, "return document.querySelector('.toasts')?.textContent ?? '';"), "");
}

// A GeoTIFF far larger than memory (sparse, so it takes no disk): the
// local-file scheme serves its first bytes by range and refuses the whole
// file, so the page says why it skipped the file and the window goes on to
// add the next raster picked.
TEST(AddLocalData, AHugeGeoTiffIsRefusedAndTheWindowGoesOn) {
  const fs::path folder = fs::path(::testing::TempDir()) / "quillmor-huge-geotiff";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path huge = folder / "huge.tif";
  std::ofstream(huge).close();
  ASSERT_EQ(::truncate(huge.c_str(), off_t{64} << 30), 0);

  auto ready = scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;
  dialogs->answer_pick(std::vector<std::string>{huge.string()});
  dialogs->answer_pick(std::vector<std::string>{fixture("raster.tif")});
  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "GeoTIFF"); }, std::chrono::seconds(10)));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose rasters…"); }));
  const std::string toasts = "return document.querySelector('.toasts')?.textContent ?? '';";
  EXPECT_TRUE(pump_until([&] {
    auto text = run_js(view, toasts);
    return text.is_string() &&
           text.get<std::string>().find("the file is 68719476736 bytes, more than the 1 GiB limit") != std::string::npos;
  }, std::chrono::seconds(30))) << run_js(view, toasts).dump();

  // An earlier test of the window may have added the same file (the new
  // layer is then "raster (2)"): the raster is in once there is one more
  // layer of that file and the dialog has closed on it.
  auto rasters = [&] {
    auto names = layer_names(view);
    return std::count_if(names.begin(), names.end(),
                         [](const PageJson& name) { return name.get<std::string>().starts_with("raster"); });
  };
  const auto rasters_before = rasters();
  ASSERT_TRUE(click(view, "dialog button", "Choose rasters…"));
  EXPECT_TRUE(pump_until([&] {
    return rasters() > rasters_before && run_js(view, "return !document.querySelector('dialog');") == true;
  }, std::chrono::seconds(30))) << layer_names(view).dump();
  fs::path png = output_folder() / "add_local_data_huge_geotiff.png";
  if (auto shot = snapshot(view)) cairo_surface_write_to_png(shot.get(), png.c_str());
  // The refusal is dismissed as a person would, so the next test starts
  // without it.
  EXPECT_TRUE(pump_until([&] {
    click(view, ".toasts button", "×");
    return run_js(view, toasts) == "";
  })) << run_js(view, toasts).dump();
  fs::remove_all(folder);
}

// A shapefile of two points with a spatial index of 100 MB beside it
// (sparse, so it takes no disk): the page reads no index, so the layer opens
// while the page goes on answering.
TEST(AddLocalData, AShapefileBesideALargeSpatialIndexOpensWithoutFreezingThePage) {
  const fs::path folder = fs::path(::testing::TempDir()) / "quillmor-indexed-shapefile";
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (std::string part : {"shp", "shx", "dbf", "prj"}) fs::copy_file(fixture(("towns." + part).c_str()), folder / ("towns." + part));
  std::ofstream(folder / "towns.qix").close();
  ASSERT_EQ(::truncate((folder / "towns.qix").c_str(), off_t{100} << 20), 0);

  auto ready = scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;
  ASSERT_TRUE(e2e::add_picked_file(view, *dialogs, (folder / "towns.shp").string(), "Vector file", "Choose files…"));
  // The page's own round trips while the file opens.
  auto longest = std::chrono::milliseconds(0);
  const bool opened = pump_until([&] {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(run_js(view, "return 1;", std::chrono::seconds(600)), 1);
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked));
    auto names = layer_names(view);
    return std::find(names.begin(), names.end(), PageJson("towns")) != names.end();
  }, std::chrono::seconds(120));
  std::printf("a shapefile beside a 100 MB spatial index: longest page round trip %lld ms\n",
              static_cast<long long>(longest.count()));
  EXPECT_TRUE(opened) << layer_names(view).dump();
  // A freeze check only: opening two points takes the page a fraction of that.
  EXPECT_LT(longest, std::chrono::seconds(5));
  fs::remove_all(folder);
}

TEST(AddLocalData, GeoTiffWithOverviewsIsDrawnFromItsReducedLevel) {
  // A checker of single black and white pixels, 4,200 by 1,000: its
  // overviews average it to grey, while a picture sampled from the full
  // image would show stripes of black and white. The page draws it 2,048
  // pixels wide, so it reads the 2,100-pixel overview.
  const fs::path folder = output_folder() / "geotiff-overviews";
  fs::create_directories(folder);
  const fs::path ppm = folder / "checker.ppm", tiff = folder / "checker.tif";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n4200 1000\n255\n";
    std::string row(4200 * 3, '\0');
    for (int y = 0; y < 1000; ++y) {
      for (int x = 0; x < 4200; ++x) row.replace(x * 3, 3, 3, (x + y) % 2 ? '\xff' : '\0');
      out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
  }
  const std::string made = "gdal_translate -q -of GTiff -co TILED=YES -co COMPRESS=DEFLATE -a_srs EPSG:4326 -a_ullr -20 15 22 -7 '" +
                           ppm.string() + "' '" + tiff.string() + "' && gdaladdo -q -r average '" + tiff.string() + "' 2 4";
  ASSERT_EQ(std::system(made.c_str()), 0) << made;

  auto ready = scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;
  dialogs->answer_pick(std::vector<std::string>{tiff.string()});
  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "GeoTIFF"); }, std::chrono::seconds(10)));
  // As long as the waits below: on a busy machine the tab may take that long to show its button.
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose rasters…"); }, std::chrono::seconds(60)));
  ASSERT_TRUE(pump_until([&] {
    auto names = layer_names(view);
    return std::find(names.begin(), names.end(), PageJson("checker")) != names.end();
  }, std::chrono::seconds(60))) << layer_names(view).dump()
                                << run_js(view, "return document.querySelector('.toasts')?.textContent ?? null;").dump();

  // Places across the picture, where the map settled after showing it whole.
  std::vector<std::pair<double, double>> places;
  for (double lon : {-8.1, 0.7, 9.3, 18.2})  // east of the layer panel
    for (double lat : {-3.2, 4.4, 11.6}) places.emplace_back(lon, lat);
  Surface drawn;
  std::string seen;
  bool grey = pump_until([&] {
    PageJson at = e2e::map_points(view, places);
    drawn = snapshot(view);
    if (!drawn || !at.value("inside", false)) return false;
    seen.clear();
    bool all = true;
    for (const auto& point : at["points"]) {
      Rgb colour = pixel_at(drawn.get(), at["width"].get<double>(), point);
      seen += describe(colour) + " ";
      all = all && near(colour, Rgb{128, 128, 128}, 24);
    }
    return all;
  }, std::chrono::seconds(60));
  ASSERT_TRUE(drawn);
  fs::path png = output_folder() / "geotiff_overviews.png";
  EXPECT_EQ(cairo_surface_write_to_png(drawn.get(), png.c_str()), CAIRO_STATUS_SUCCESS);
  EXPECT_TRUE(grey) << "screenshot " << png << ": " << seen;
  EXPECT_EQ(run_js(view, "return document.querySelector('.toasts')?.textContent ?? '';"), "");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quillmor
