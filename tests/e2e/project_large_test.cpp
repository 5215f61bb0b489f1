// A project of many layers, each read from a GeoJSON file of its own, opened
// as the file manager hands it over, then another project opened after it:
// the second project shows in place of the first. The time each open takes
// until every source has been read again is printed, not checked.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/harness.h"
#include "app/project_files.h"
#include "e2e/interface_actions.h"
#include "e2e/layered_project.h"
#include "e2e/page_snapshot.h"
#include "e2e/started_shell.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::layer_names, e2e::write_layered_project;
using test_support::PageJson, test_support::pump_until, test_support::run_js;

// Hands `project` to the program as the file manager does; answers the
// seconds until its layers are listed and the warning about the gone file
// shows, or a negative number when that did not happen within `limit`.
double open_and_time(WebKitWebView* view, const fs::path& project, const std::string& name, int count,
                     std::chrono::seconds limit) {
  run_js(view, "document.querySelectorAll('.toast button[aria-label=Dismiss]').forEach((b) => b.click()); return true;");
  auto& app = *(*e2e::started_shell())->app();
  auto start = std::chrono::steady_clock::now();
  app::handle_run_event(app, {shell::RunEvent::Kind::Opened, {"file://" + project.string()}});
  std::string check = "return document.querySelector('[data-testid=project-name]')?.firstChild?.textContent === " +
                      PageJson(name).dump() + " && document.querySelectorAll('.layer-list .layer-row').length === " +
                      std::to_string(count) +
                      " && [...document.querySelectorAll('.toast-warning')].some((t) => t.textContent.includes('1 layer could not be read again'));";
  if (!pump_until([&] { return run_js(view, check, limit) == true; }, limit)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ProjectLarge, AnotherProjectOpensAfterOneOfManyLayers) {
  fs::path root = fs::canonical(app::Harness::temporary_root());
  auto ready = e2e::scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = ready->view;

  constexpr int kSmall = 20, kLarge = 2000;
  fs::path small = write_layered_project(root / "small", "Small survey", kSmall);
  fs::path large = write_layered_project(root / "large", "Large survey", kLarge);
  double small_time = open_and_time(view, small, "Small survey", kSmall, 60s);
  ASSERT_GE(small_time, 0) << layer_names(view).size();
  std::printf("open of %d layers: %.2f s\n", kSmall, small_time);
  std::fflush(stdout);
  // The large project's folder is in the file scope, as after the user picked
  // it in a folder dialog: every layer's file is then watched for changes,
  // within the descriptors a desktop session usually grants a program.
  (*e2e::started_shell())->app()->fs_scope().allow_directory(root / "large", true);
  rlimit descriptors{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  descriptors.rlim_cur = std::min<rlim_t>(descriptors.rlim_cur, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &descriptors), 0);
  double large_time = open_and_time(view, large, "Large survey", kLarge, 240s);
  ASSERT_GE(large_time, 0) << layer_names(view).size();
  std::printf("open of %d layers: %.2f s; of %d layers: %.2f s (%.1f times as long for %d times the layers)\n", kSmall,
              small_time, kLarge, large_time, large_time / small_time, kLarge / kSmall);

  // The project opened next replaces the large one and is drawn, its layers
  // in the order of the list: the red quay over the blue basin it overlaps,
  // and the basin over it once the quay is moved down.
  auto square = [](double half) {
    PageJson ring = PageJson::array({{-half, -half}, {half, -half}, {half, half}, {-half, half}, {-half, -half}});
    PageJson feature = {{"type", "Feature"},
                        {"properties", PageJson::object()},
                        {"geometry", {{"type", "Polygon"}, {"coordinates", PageJson::array({ring})}}}};
    return PageJson{{"type", "FeatureCollection"}, {"features", PageJson::array({feature})}};
  };
  std::ofstream(root / "Harbour.quillmor") << PageJson{
      {"format", "quillmor-project"},
      {"version", 2},
      {"name", "Harbour"},
      {"view", {{"center", {0, 0}}, {"zoom", 3}}},
      {"layers", {{{"name", "Quay"}, {"color", "#e0301e"}, {"data", square(8)}},
                  {{"name", "Basin"}, {"color", "#1e30e0"}, {"data", square(12)}}}}};
  auto& app = *(*e2e::started_shell())->app();
  app::handle_run_event(app, {shell::RunEvent::Kind::Opened, {"file://" + (root / "Harbour.quillmor").string()}});
  ASSERT_TRUE(pump_until([&] { return layer_names(view) == PageJson{"Quay", "Basin"}; }, 60s)) << layer_names(view).size();
  EXPECT_TRUE(pump_until([&] { return run_js(view, "return document.title;") == "Harbour — Quillmor"; }, 30s))
      << run_js(view, "return document.title;").dump();
  // The point is placed anew on each look: the map may still be moving to the
  // project's view. Both fills are translucent: the colour of the one on top
  // leads in the pixel where they overlap.
  auto on_top = [&](bool quay) {
    e2e::Rgb seen{};
    e2e::Surface shot;
    bool found = pump_until([&] {
      PageJson at = e2e::map_points(view, {{0, 0}});
      shot = e2e::snapshot(view);
      if (!shot) return false;
      seen = e2e::pixel_at(shot.get(), at["width"].get<double>(), at["points"][0]);
      return quay ? seen[0] > seen[2] + 20 : seen[2] > seen[0] + 20;
    }, 30s);
    if (shot)
      cairo_surface_write_to_png(shot.get(), (e2e::output_folder() / (quay ? "harbour_quay_on_top.png" : "harbour_basin_on_top.png")).c_str());
    return found ? testing::AssertionSuccess() : testing::AssertionFailure() << e2e::describe(seen);
  };
  EXPECT_TRUE(on_top(true));
  ASSERT_EQ(run_js(view, "const b = document.querySelector('button[aria-label=\"Move Quay down\"]'); b?.click(); return !!b;"),
            true);
  ASSERT_TRUE(pump_until([&] { return layer_names(view) == PageJson{"Basin", "Quay"}; }, 30s));
  EXPECT_TRUE(on_top(false));
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillmor
