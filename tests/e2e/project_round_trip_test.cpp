// A project holding every kind of layer this machine can make, saved and
// opened again in the real shell: an editable PostGIS table (read through the
// processing server), a WMS layer and a WCS coverage of the loopback
// MapServer, an MBTiles file, a GeoTIFF and a GeoJSON file. Each layer comes
// back with its style, visibility and opacity, the map comes back to the saved
// view and looks as it did, and the PostGIS layer can save to its table again.
// Then the local files are removed: opening the project once more gives one
// warning naming each layer whose file is gone.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/harness.h"
#include "app/project_files.h"
#include "e2e/editable_parks.h"
#include "e2e/interface_actions.h"
#include "e2e/page_snapshot.h"
#include "e2e/started_shell.h"
#include "pg/pg_test_support.h"
#include "support/page_driver.h"
#include "support/files.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::add_picked_file, e2e::click, e2e::layer_names, e2e::layer_rows, e2e::Rgb, e2e::set_field;
using test_support::PageJson, test_support::pump_until, test_support::run_js;

const std::string kMapServer = "http://127.0.0.1:8790/mapserv";

// The colours of a grid of points around the middle of the map, as the
// person sees it, each with the colours two pixels beside it. Taken from the
// middle, which the saved view names, so a toolbar that grows does not move them.
using Look = std::array<Rgb, 5>;
std::vector<Look> map_grid(WebKitWebView* view, const char* png = nullptr) {
  PageJson box = run_js(view, R"(
    const rect = document.querySelector('.map canvas').getBoundingClientRect();
    return {x: rect.left + rect.width / 2, y: rect.top + rect.height / 2, page: window.innerWidth};)");
  e2e::Surface shot = e2e::snapshot(view);
  if (!shot || !box.contains("page")) return {};
  if (png) cairo_surface_write_to_png(shot.get(), png);
  std::vector<Look> colours;
  auto at = [&](double x, double y) { return e2e::pixel_at(shot.get(), box["page"].get<double>(), {{"x", x}, {"y", y}}); };
  // Clear of the notifications in the lower right corner.
  for (int dy = -200; dy <= 200; dy += 40)
    for (int dx = -400; dx <= 400; dx += 40) {
      double x = box["x"].get<double>() + dx, y = box["y"].get<double>() + dy;
      colours.push_back({at(x, y), at(x - 2, y), at(x + 2, y), at(x, y - 2), at(x, y + 2)});
    }
  return colours;
}

// The grid once two looks a second apart agree: tiles and pictures have arrived.
std::vector<Look> settled_grid(WebKitWebView* view) {
  std::vector<Look> last = map_grid(view);
  pump_until([&] {
    pump_until([] { return false; }, 1s);
    std::vector<Look> now = map_grid(view);
    bool same = now == last;
    last = now;
    return same;
  }, 40s);
  return last;
}

// How many points of `was` have a colour that `now` shows neither at the
// point nor beside it (an edge may fall a pixel apart).
int differing(const std::vector<Look>& was, const std::vector<Look>& now) {
  if (was.size() != now.size()) return static_cast<int>(std::max(was.size(), now.size()));
  int count = 0;
  for (std::size_t i = 0; i < was.size(); ++i)
    count += std::any_of(now[i].begin(), now[i].end(), [&](const Rgb& c) { return e2e::near(was[i][0], c, 12); }) ? 0 : 1;
  return count;
}

bool notified(WebKitWebView* view, const std::string& text) {
  return run_js(view, "return [...document.querySelectorAll('.toast-message')].some((m) => m.textContent === " +
                          PageJson(text).dump() + ");") == true;
}

// Adds the layers of a Web service tab's service whose titles are listed, once it lists `expected` layers.
bool add_service_layers(WebKitWebView* view, const std::string& address, std::size_t expected,
                        const std::vector<std::string>& titles) {
  if (!click(view, ".toolbar button", "Add data")) return false;
  if (!pump_until([&] { return click(view, "dialog [role=tab]", "Web service"); })) return false;
  if (!pump_until([&] { return set_field(view, "Service address", address); })) return false;
  if (!click(view, "dialog button", "Connect")) return false;
  if (!pump_until([&] { return run_js(view, "return document.querySelectorAll('dialog .service-layer').length;") == expected; }, 30s))
    return false;
  for (const auto& title : titles) {
    PageJson ticked = run_js(view, "const box = [...document.querySelectorAll('dialog .service-layer')]"
                                   ".find((item) => item.querySelector('.service-layer-title').textContent === " +
                                       PageJson(title).dump() + ")?.querySelector('input');"
                                       " if (box && !box.checked) box.click(); return box?.checked ?? false;");
    if (ticked != true) return false;
  }
  return click(view, "dialog button", "Add");
}

// The person clicks one of the map's zoom buttons; true once the map has
// settled at its new view. Waiting for it matters: a project saved while the
// zoom still runs keeps the view the zoom started from.
bool zoom_map(WebKitWebView* view, const char* control) {
  // The view the map last settled at; empty while it moves.
  auto settled_view = [&] {
    return run_js(view, "const m = document.querySelector('.map');"
                        " return m.dataset.mapIdle === 'true' ? (m.dataset.mapView ?? '') : '';")
        .dump();
  };
  const std::string before = run_js(view, "return document.querySelector('.map').dataset.mapView ?? '';").dump();
  bool clicked = run_js(view, std::string("const b = document.querySelector('.") + control +
                                  "'); b?.click(); return !!b;") == true;
  return clicked && pump_until([&] {
    std::string now = settled_view();
    return now != "\"\"" && now != before;
  }, 30s);
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The warnings whose text says layers could not be read again.
PageJson gone_warnings(WebKitWebView* view) {
  return run_js(view, "return [...document.querySelectorAll('.toast-warning')].map((t) => t.textContent)"
                      ".filter((text) => text.includes('could not be read again'));");
}

TEST(ProjectRoundTrip, EveryLayerKindComesBackAndGoneSourcesAreNamedInOneWarning) {
  const auto& cluster = pg_testing::cluster();
  ASSERT_TRUE(cluster.ready()) << "No PostgreSQL test cluster: run tools/test-services.sh start";
  // Far from the other layers: north-west and south-west of the red square.
  e2e::ParksTable parks("e2e_project_", "-30 50, -20 50, -20 55, -30 55, -30 50", "-30 -50, -20 -50, -20 -45, -30 -45, -30 -50");
  const std::string& schema = parks.schema;

  // The local sources live in a folder of the test's, so they can be removed.
  const test_support::RemovedAtEnd temporary{fs::canonical(app::Harness::temporary_root())};
  fs::path folder = temporary.path / pg_testing::unique_name("round_trip_");
  fs::create_directories(folder);
  ASSERT_TRUE(e2e::write_local_sources(folder));

  auto ready = e2e::scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;
  e2e::StopProcessingServer stop{view};

  // The editable PostGIS layer, read through the processing server.
  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "PostgreSQL"); }));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog label.tab", "Martin tile server"); }));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog label.tab", "Editable layer"); }));
  ASSERT_TRUE(pump_until([&] { return set_field(view, "Connection string", e2e::owner_connection()); }));
  ASSERT_TRUE(click(view, "dialog button", "Connect"));
  ASSERT_TRUE(pump_until([&] { return set_field(view, "Table", "[\"" + schema + "\",\"parks\"]"); }, 180s))
      << run_js(view, "return document.querySelector('dialog')?.textContent ?? null;").dump();
  ASSERT_TRUE(click(view, "dialog button", "Add editable layer"));
  ASSERT_TRUE(pump_until([&] { return layer_names(view) == PageJson{"parks"}; }, 30s)) << layer_names(view).dump();

  // Layers of the loopback MapServer: a WMS layer and a WCS coverage.
  ASSERT_TRUE(add_service_layers(view, kMapServer + "?SERVICE=WMS", 3, {"Towns"}));
  ASSERT_TRUE(pump_until([&] { return layer_names(view).size() == 2; }, 30s)) << layer_names(view).dump();
  ASSERT_TRUE(add_service_layers(view, kMapServer + "?SERVICE=WCS", 1, {"red_square"}));
  ASSERT_TRUE(pump_until([&] { return notified(view, "Added “red_square”."); }, 60s)) << layer_names(view).dump();

  // Local files: an MBTiles tile set, a GeoTIFF and a GeoJSON file.
  ASSERT_TRUE(add_picked_file(view, *dialogs, (folder / "tiles.mbtiles").string(), "MBTiles", "Choose MBTiles file…"));
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return !!document.querySelector('[data-testid=mbtiles-facts]');") == true; }));
  ASSERT_TRUE(click(view, "dialog button", "Add layer"));
  ASSERT_TRUE(add_picked_file(view, *dialogs, (folder / "green.tif").string(), "GeoTIFF", "Choose rasters…"));
  ASSERT_TRUE(pump_until([&] { return layer_names(view).size() == 5; }, 30s)) << layer_names(view).dump();
  ASSERT_TRUE(add_picked_file(view, *dialogs, (folder / "places.geojson").string(), "Vector file", "Choose files…"));
  const PageJson names{"places", "green", "Red square", "red_square", "Towns", "parks"};
  ASSERT_TRUE(pump_until([&] { return layer_names(view) == names; }, 30s)) << layer_names(view).dump();

  // The person's own touches: the tile set hidden, the coverage half see-through, the map zoomed out.
  ASSERT_TRUE(click(view, ".layer-row input[aria-label='Show Red square']", ""));
  ASSERT_EQ(run_js(view, "const range = document.querySelector(\"input[aria-label='Opacity of red_square']\");"
                         " range.value = '50'; range.dispatchEvent(new Event('input', {bubbles: true})); return true;"),
            true);
  ASSERT_TRUE(zoom_map(view, "maplibregl-ctrl-zoom-out"));

  fs::path project = folder / "Survey.quillmor";
  dialogs->answer_save(std::optional<std::string>(project.string()));
  ASSERT_TRUE(click(view, ".toolbar button", "Save"));
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return document.title;") == "Survey — Quillmor"; }, 30s))
      << run_js(view, "return document.title;").dump();
  std::string text = read_text(project);
  EXPECT_EQ(text.find("blob:"), std::string::npos);
  EXPECT_EQ(text.find(cluster["QUILLMOR_PG_PASSWORD"]), std::string::npos);
  EXPECT_NE(text.find("\"view\""), std::string::npos);
  std::vector<Look> saved_look = settled_grid(view);
  PageJson saved_rows = layer_rows(view);
  fs::path saved_png = e2e::output_folder() / "project_round_trip_saved.png";
  map_grid(view, saved_png.c_str());

  // The map moves elsewhere; opening the project brings back its view and layers.
  ASSERT_TRUE(zoom_map(view, "maplibregl-ctrl-zoom-in"));
  ASSERT_TRUE(zoom_map(view, "maplibregl-ctrl-zoom-in"));
  ASSERT_GT(differing(settled_grid(view), saved_look), 10) << "the map did not move";
  auto& app = *(*e2e::started_shell())->app();
  app::handle_run_event(app, {shell::RunEvent::Kind::Opened, {"file://" + project.string()}});
  std::vector<Look> reopened_look;
  // A border line may be drawn a pixel or two apart at one or two points; a
  // layer drawn differently changes several.
  EXPECT_TRUE(pump_until([&] { return differing(reopened_look = settled_grid(view), saved_look) <= 2; }, 90s))
      << differing(reopened_look, saved_look) << " of " << saved_look.size() << " points differ; screenshots "
      << saved_png << " and " << (e2e::output_folder() / "project_round_trip_reopened.png");
  map_grid(view, (e2e::output_folder() / "project_round_trip_reopened.png").c_str());
  EXPECT_EQ(layer_rows(view), saved_rows);
  EXPECT_EQ(gone_warnings(view), PageJson::array());

  // Every local source is removed: one warning names the three layers, and no other.
  for (const char* name : {"places.geojson", "tiles.mbtiles", "green.tif"}) fs::remove(folder / name);
  app::handle_run_event(app, {shell::RunEvent::Kind::Opened, {"file://" + project.string()}});
  PageJson warnings;
  EXPECT_TRUE(pump_until([&] { return (warnings = gone_warnings(view)).size() == 1; }, 60s)) << warnings.dump();
  pump_until([] { return false; }, 3s);
  warnings = gone_warnings(view);
  map_grid(view, (e2e::output_folder() / "project_round_trip_gone.png").c_str());
  ASSERT_EQ(warnings.size(), 1u) << warnings.dump();
  std::string warning = warnings[0].get<std::string>();
  EXPECT_NE(warning.find("3 layers could not be read again"), std::string::npos) << warning;
  for (const char* gone : {"places", "green", "Red square"}) EXPECT_NE(warning.find(gone), std::string::npos) << warning;
  for (const char* kept : {"Towns", "red_square", "parks"}) EXPECT_EQ(warning.find(kept), std::string::npos) << warning;
  EXPECT_EQ(layer_names(view), names);

  // The reopened PostGIS layer saves to its table; no row changed, so none is written.
  ASSERT_TRUE(click(view, ".layer-row button", "Save edits to PostGIS table"));
  auto status = [&] {
    return run_js(view, "return [...document.querySelectorAll('.layer-save .layer-status')].map((s) => s.textContent).join(' ');");
  };
  EXPECT_TRUE(pump_until([&] { return status() == "Saved to " + schema + ".parks: 0 inserted, 0 updated, 0 deleted."; }, 30s))
      << status().dump();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quillmor
