// Project files named on the command line open in the page and are saved in
// place, and a second launch of the real program hands its project to the
// running window.
// Needs a session bus for the single-instance hand-over (run under
// dbus-run-session); skipped without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/harness.h"
#include "app/startup.h"
#include "app/project_files.h"
#include "e2e/interface_actions.h"
#include "e2e/run_program.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/webview_window.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using e2e::run_program;
using test_support::PageJson;

void write_project(const fs::path& path, const std::string& name) {
  std::ofstream(path) << R"({"name":")" << name
                      << R"(","layers":[{"name":"Quays","data":{"type":"FeatureCollection","features":[]}}]})";
}

TEST(ProjectLaunch, CommandLineAndSecondLaunchReachThePage) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
  auto root = fs::canonical(app::Harness::temporary_root());
  // Both instances keep their folders in the test's own place.
  for (auto [variable, folder] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CONFIG_HOME", "config"},
                                   std::pair{"XDG_CACHE_HOME", "cache"}}) {
    fs::create_directories(root / folder);
    setenv(variable, (root / folder).c_str(), 1);
  }
  write_project(root / "First.quillmor", "First harbour");
  write_project(root / "Second.quillmor.json", "Second harbour");

  std::vector<std::string> args = {QUILLMOR_DESKTOP_BIN, (root / "First.quillmor").string(), "notes.txt"};
  shell::gtk::GtkBuilder builder(args, true);
  app::configure(builder, app::project_paths_from_args(args, root), args);
  ASSERT_TRUE(builder.build(config::build_app_context(assets::embedded_asset_table())).has_value());
  builder.set_run_event_handler(app::handle_run_event);
  ASSERT_TRUE(builder.start().has_value());
  ASSERT_FALSE(g_application_get_is_remote(G_APPLICATION(builder.application())));
  auto main = std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>(builder.app()->window("main"));
  ASSERT_TRUE(main);
  auto project_name = [&] {
    return test_support::run_js(main->web_view(),
                                "return document.querySelector('[data-testid=project-name]')?.textContent ?? null;");
  };
  ASSERT_TRUE(test_support::pump_until([&] { return project_name() == PageJson("First harbour"); },
                                       std::chrono::seconds(60)))
      << project_name().dump();

  // Changed and saved in place with Ctrl+S: the file the system handed over is the user's to save.
  auto dialogs = std::make_shared<shell::ScriptedDialogs>();
  builder.app()->use_dialogs(dialogs);
  auto title = [&] { return test_support::run_js(main->web_view(), "return document.title;"); };
  ASSERT_EQ(test_support::run_js(main->web_view(),
                                 "const range = document.querySelector(\"input[aria-label='Opacity of Quays']\");"
                                 " range.value = '40'; range.dispatchEvent(new Event('input', {bubbles: true}));"
                                 " return true;"),
            true);
  ASSERT_TRUE(test_support::pump_until([&] { return title() == "• First harbour — Quillmor"; })) << title().dump();
  test_support::run_js(main->web_view(),
                       "window.dispatchEvent(new KeyboardEvent('keydown', {key: 's', ctrlKey: true})); return true;");
  EXPECT_TRUE(test_support::pump_until([&] { return title() == "First harbour — Quillmor"; }, std::chrono::seconds(30)))
      << title().dump() << " "
      << test_support::run_js(main->web_view(), "return document.querySelector('[role=alert]')?.textContent ?? null;")
             .dump();
  std::ifstream saved(root / "First.quillmor");
  std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(text.find("\"opacity\": 0.4"), std::string::npos) << text;
  // Save as… starts in the project's folder.
  dialogs->answer_save(std::optional<std::string>());
  ASSERT_TRUE(e2e::click(main->web_view(), ".toolbar button", "Save as…"));
  ASSERT_TRUE(test_support::pump_until([&] { return !dialogs->shown_saves().empty(); }));
  EXPECT_EQ(dialogs->shown_saves().front().default_path, (root / "First harbour.quillmor").string());

  // The second launch ends at once, having handed its file to this instance.
  EXPECT_EQ(run_program({QUILLMOR_DESKTOP_BIN, "file://" + (root / "Second.quillmor.json").string()}), 0);
  EXPECT_TRUE(test_support::pump_until([&] { return project_name() == PageJson("Second harbour"); },
                                       std::chrono::seconds(30)))
      << project_name().dump();
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillmor
