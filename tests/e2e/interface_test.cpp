// The real interface inside the real shell: it starts in desktop mode, reaches
// the native side through the bridge, and renders the map.
#include <gtest/gtest.h>

#include "e2e/interface_actions.h"
#include "e2e/page_snapshot.h"
#include "e2e/started_shell.h"
#include "shell/gtk/software_gl.h"
#include "shell/gtk/webview_window.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

using test_support::PageJson;

TEST(Interface, StartsInTheShellAndRendersTheMap) {
  auto shell = e2e::started_shell();
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto main = std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>((*shell)->app()->window("main"));
  ASSERT_TRUE(main);
  WebKitWebView* view = main->web_view();
  auto page_state = [&] {
    return test_support::run_js(view,
                                "return {origin: location.origin,"
                                " shell: '__QUILLMOR_INTERNALS__' in window,"
                                " canvas: !!document.querySelector('canvas'),"
                                " placeholder: (document.getElementById('root')?.textContent ?? '').includes('Loading Quillmor')};");
  };
  ASSERT_TRUE(test_support::pump_until([&] {
    auto state = page_state();
    return state.value("canvas", false) && !state.value("placeholder", true);
  }, std::chrono::seconds(60))) << page_state().dump();
  auto state = page_state();
  EXPECT_EQ(state["origin"], "quillmor://localhost");
  EXPECT_EQ(state["shell"], true);
  // The page's own calls go through: its start-up drained the project queue.
  EXPECT_EQ(test_support::run_js(view, "return await window.__QUILLMOR_INTERNALS__.invoke('take_pending_project_paths');"),
            PageJson::array());
}

// Where GL is drawn in software only (as under the virtual display), the page
// is drawn without accelerated compositing, and the map's WebGL still draws
// the basemap: land and sea in their colours where they lie.
TEST(Interface, TheMapDrawsInTheEnginesModeForThisMachine) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  if (shell::gtk::only_software_gl(shell::gtk::read_gl_machine())) {
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Inland Libya and the mid-Atlantic, both on the map at its start view.
  const e2e::Rgb land{244, 240, 230}, sea{207, 227, 234};
  e2e::Rgb seen_land{}, seen_sea{};
  EXPECT_TRUE(test_support::pump_until([&] {
    PageJson at = e2e::map_points(view, {{17, 27}, {-40, 30}});
    e2e::Surface shot = e2e::snapshot(view);
    if (!shot || !at.value("inside", false)) return false;
    seen_land = e2e::pixel_at(shot.get(), at["width"].get<double>(), at["points"][0]);
    seen_sea = e2e::pixel_at(shot.get(), at["width"].get<double>(), at["points"][1]);
    return e2e::near(seen_land, land, 12) && e2e::near(seen_sea, sea, 12);
  }, std::chrono::seconds(60))) << "land " << e2e::describe(seen_land) << ", sea " << e2e::describe(seen_sea);
}

}  // namespace
}  // namespace quillmor
