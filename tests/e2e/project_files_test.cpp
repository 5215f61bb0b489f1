// Projects and files in the real interface: a project saved with the
// start-up setting "last" comes back after a restart; files dragged onto the
// window from another program load without the page being replaced; opens
// and closing wait behind the unsaved-changes prompt.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/harness.h"
#include "app/project_files.h"
#include "e2e/interface_actions.h"
#include "e2e/run_program.h"
#include "e2e/started_shell.h"
#include "shell/dialogs.h"
#include "shell/gtk/webview_window.h"
#include "support/page_driver.h"
#include "support/files.h"

extern char** environ;

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::click;
using e2e::layer_names;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

constexpr const char* kFirstRun = "QUILLMOR_E2E_PROJECT_FIRST_RUN";
constexpr const char* kHome = "QUILLMOR_E2E_PROJECT_HOME";

// The application folders and the web view's storage of this test program
// and of its first run, in one temporary place.
fs::path isolated_home() {
  static const fs::path home = [] {
    const char* given = std::getenv(kHome);
    fs::path root = given ? fs::path(given) : fs::canonical(app::Harness::temporary_root());
    // Made by the first run, which removes it when it ends; a run it
    // started leaves it.
    static const test_support::RemovedAtEnd made{given ? fs::path() : root};
    for (auto [variable, folder] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CONFIG_HOME", "config"},
                                     std::pair{"XDG_CACHE_HOME", "cache"}}) {
      fs::create_directories(root / folder);
      setenv(variable, (root / folder).c_str(), 1);
    }
    setenv(kHome, root.c_str(), 1);
    return root;
  }();
  return home;
}

std::string fixture(const char* name) {
  return (fs::path(QUILLMOR_SOURCE_DIR) / "tests" / "fixtures" / "local-data" / name).string();
}

void write_project(const fs::path& path, const std::string& name, const std::string& layer) {
  std::ofstream(path) << R"({"name":")" << name << R"(","layers":[{"name":")" << layer
                      << R"(","data":{"type":"FeatureCollection","features":[]}}]})";
}

PageJson text_of(WebKitWebView* view, const std::string& selector) {
  return run_js(view, "return document.querySelector(" + PageJson(selector).dump() + ")?.textContent ?? null;");
}

PageJson project_name(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('[data-testid=project-name]')?.firstChild?.textContent ?? null;");
}

std::shared_ptr<shell::gtk::GtkWebviewWindow> main_window() {
  return std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>((*e2e::started_shell())->app()->window("main"));
}

// Presses on a window of another program that offers `files` and drags them
// through the display onto the middle of the main window, as a person does.
bool drag_onto_main_window(const std::vector<std::string>& files) {
  static int drags = 0;
  fs::path ready = isolated_home() / ("drag-ready-" + std::to_string(++drags));
  std::vector<std::string> args = {QUILLMOR_DRAG_SOURCE, ready.string(), "1400", "1000"};
  for (const auto& file : files) args.push_back("file://" + file);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t source = 0;
  if (posix_spawn(&source, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  bool shown = pump_until([&] { return fs::exists(ready); }, 20s);

  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main_window()->gtk_window())), &x, &y);
  auto at = [](int v) { return std::to_string(v); };
  int tx = x + 640, ty = y + 450;
  int moved = shown ? e2e::run_program({"/usr/bin/xdotool", "mousemove", "1460", "1060", "mousedown", "1",
                                        "mousemove", "1440", "1040", "sleep", "0.3", "mousemove", at(tx - 30),
                                        at(ty - 30), "sleep", "0.3", "mousemove", at(tx), at(ty), "sleep", "0.3",
                                        "mouseup", "1"})
                    : -1;
  int status = 0;
  bool ended = pump_until([&] { return waitpid(source, &status, WNOHANG) == source; }, 70s);
  if (!ended) {
    kill(source, SIGKILL);
    waitpid(source, &status, 0);
  }
  return shown && moved == 0 && ended;
}

// The first run of the program: the user adds a file, sets the start-up
// setting to "last" and saves the project. Run by the test below as a
// process of its own, which then ends.
TEST(ProjectFilesFirstRun, AddsAFileChoosesLastAndSaves) {
  if (!std::getenv(kFirstRun)) GTEST_SKIP() << "run by ProjectFiles.SavedProjectComesBackAfterARestart";
  fs::path home = isolated_home();
  auto shell = e2e::started_shell();
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto dialogs = std::make_shared<shell::ScriptedDialogs>();
  (*shell)->app()->use_dialogs(dialogs);
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;

  dialogs->answer_pick(std::vector<std::string>{fixture("places.geojson")});
  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose files…"); }));
  ASSERT_TRUE(pump_until([&] { return layer_names(view) == PageJson{"places"}; })) << layer_names(view).dump();
  EXPECT_TRUE(pump_until([&] { return run_js(view, "return document.title;") == "• Untitled project — Quillmor"; }))
      << run_js(view, "return document.title;").dump();

  ASSERT_TRUE(click(view, ".toolbar button", "Settings"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "Start-up"); }));
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "const radio = document.querySelector('input[name=startup-mode][value=last]');"
                        " radio?.click(); return !!radio?.checked;") == true;
  }));
  run_js(view, "document.querySelector('dialog[open]')?.close(); return null;");

  dialogs->answer_save(std::optional<std::string>((home / "Harbour.quillmor").string()));
  ASSERT_TRUE(pump_until([&] { return click(view, ".toolbar button", "Save"); }));
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return document.title;") == "Harbour — Quillmor"; }))
      << run_js(view, "return document.title;").dump() << text_of(view, "[data-testid=workspace-error]").dump();
  std::ifstream saved(home / "Harbour.quillmor");
  std::ostringstream read;
  read << saved.rdbuf();
  std::string text = read.str();
  EXPECT_NE(text.find("\"Lisbon\""), std::string::npos) << text;
}

TEST(ProjectFiles, SavedProjectComesBackAfterARestart) {
  fs::path home = isolated_home();
  setenv(kFirstRun, "1", 1);
  // Started under its own name: the web view keeps its storage under the program's name.
  int first = e2e::run_program({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ProjectFilesFirstRun.*"}, 300s);
  unsetenv(kFirstRun);
  ASSERT_EQ(first, 0) << "the first run failed";
  ASSERT_TRUE(fs::exists(home / "Harbour.quillmor"));

  // The program starts again: with nothing to open, the start-up setting
  // reopens the last project.
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  EXPECT_TRUE(pump_until([&] { return project_name(view) == "Harbour"; }, 30s))
      << project_name(view).dump()
      << run_js(view, "return [localStorage.getItem('quillmor.startupProject'),"
                      " localStorage.getItem('quillmor.recentProjects')];").dump();
  EXPECT_EQ(layer_names(view), PageJson{"places"});
  EXPECT_TRUE(pump_until([&] { return run_js(view, "return document.title;") == "Harbour — Quillmor"; }))
      << run_js(view, "return document.title;").dump();
}

TEST(ProjectFiles, DroppedFilesLoadAndUnsavedChangesAreAskedAbout) {
  fs::path home = isolated_home();
  auto shell = e2e::started_shell();
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  write_project(home / "Dropped.quillmor", "Dropped harbour", "Quays");

  // A project file dropped on the window opens; the page stays the program's.
  ASSERT_TRUE(drag_onto_main_window({(home / "Dropped.quillmor").string()}));
  EXPECT_TRUE(pump_until([&] { return project_name(view) == "Dropped harbour"; }, 30s))
      << project_name(view).dump() << text_of(view, "[data-testid=workspace-error]").dump();
  EXPECT_EQ(layer_names(view), PageJson{"Quays"});

  // A GeoJSON file dropped on the window joins the layers on top.
  ASSERT_TRUE(drag_onto_main_window({fixture("places.geojson")}));
  EXPECT_TRUE(pump_until([&] { return layer_names(view) == PageJson({"places", "Quays"}); }, 30s))
      << layer_names(view).dump() << text_of(view, ".toasts").dump();
  EXPECT_EQ(run_js(view, "return location.origin + ' ' + !!document.querySelector('.toolbar');"),
            "quillmor://localhost true");
  EXPECT_TRUE(pump_until([&] { return run_js(view, "return document.title;") == "• Dropped harbour — Quillmor"; }))
      << run_js(view, "return document.title;").dump();

  // Two projects handed over by the system while changes are unsaved: the
  // second replaces the first behind the prompt, and Discard opens it.
  write_project(home / "First.quillmor", "First queued", "A");
  write_project(home / "Second.quillmor", "Second queued", "B");
  auto& app = *(*shell)->app();
  app::handle_run_event(app, {shell::RunEvent::Kind::Opened, {"file://" + (home / "First.quillmor").string()}});
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return !!document.querySelector('.unsaved-prompt[open]');") == true; }));
  app::handle_run_event(app, {shell::RunEvent::Kind::Opened, {"file://" + (home / "Second.quillmor").string()}});
  // The second open has been read and waits in place of the first.
  pump_until([] { return false; }, 2s);
  EXPECT_EQ(project_name(view), "Dropped harbour");
  ASSERT_TRUE(click(view, ".unsaved-prompt button", "Discard"));
  EXPECT_TRUE(pump_until([&] { return project_name(view) == "Second queued"; })) << project_name(view).dump();
  EXPECT_EQ(layer_names(view), PageJson{"B"});

  // Closing the window with unsaved changes asks; Cancel keeps it open.
  ASSERT_TRUE(drag_onto_main_window({fixture("places.geojson")}));
  ASSERT_TRUE(pump_until([&] { return layer_names(view) == PageJson({"places", "B"}); }, 30s));
  auto main = main_window();
  gtk_window_close(main->gtk_window());
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return !!document.querySelector('.unsaved-prompt[open]');") == true; }))
      << "no prompt before closing";
  EXPECT_EQ(text_of(view, ".unsaved-prompt p"), "“Second queued” has changes that are not saved. Save them before closing?");
  ASSERT_TRUE(click(view, ".unsaved-prompt button", "Cancel"));
  pump_until([] { return false; }, 1s);
  EXPECT_FALSE(main->closed());
  EXPECT_EQ(layer_names(view), PageJson({"places", "B"}));
}

}  // namespace
}  // namespace quillmor
