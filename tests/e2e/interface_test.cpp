// The real interface inside the real shell: it starts in desktop mode, reaches
// the native side through the bridge, and renders the map.
#include <gtest/gtest.h>

#include "e2e/started_shell.h"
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

}  // namespace
}  // namespace quillmor
