// The main window's page over its life in the real shell: a navigation the
// window refuses leaves the page as it was (its used-up credential read, its
// event listeners); a page whose web process is killed is loaded anew and
// says so.
#include <gtest/gtest.h>

#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "app/project_files.h"
#include "app/startup.h"
#include "e2e/interface_actions.h"
#include "e2e/started_shell.h"
#include "shell/gtk/webview_window.h"
#include "shell/page_origin.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

constexpr std::string_view kReadOnce = "Saved credentials can only be read once, while Quillmor starts up.";
constexpr std::string_view kReloaded =
    "The Quillmor interface stopped unexpectedly and was reloaded. Changes that were not saved are lost.";

fs::path scratch() {
  static const fs::path dir = [] {
    fs::path made = fs::temp_directory_path() / ("quillmor-page-lifecycle-" + std::to_string(::getpid()));
    fs::create_directories(made);
    return made;
  }();
  return dir;
}

void write_project(const fs::path& path, const std::string& name, const std::string& layer) {
  std::ofstream(path) << R"({"name":")" << name << R"(","layers":[{"name":")" << layer
                      << R"(","data":{"type":"FeatureCollection","features":[]}}]})";
}

PageJson project_name(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('[data-testid=project-name]')?.firstChild?.textContent ?? null;");
}

PageJson toasts(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('.toasts')?.textContent ?? '';");
}

bool toast_says(WebKitWebView* view, std::string_view text) {
  auto shown = toasts(view);
  return shown.is_string() && shown.get<std::string>().find(text) != std::string::npos;
}

std::string proc_line(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  std::getline(in, line);
  return line;
}

pid_t parent_of(pid_t pid) {
  // The fields after the command name, which may hold spaces, in brackets.
  auto stat = proc_line(pid, "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The web processes that this test program started (through the engine,
// whatever launches them in between).
std::set<pid_t> web_processes() {
  std::set<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    if (pid <= 0 || proc_line(pid, "comm").rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up))
      if (up == ::getpid()) {
        found.insert(pid);
        break;
      }
  }
  return found;
}

// Kills the page's web process as a crash would.
bool end_page_process() {
  auto processes = web_processes();
  if (processes.empty()) return false;
  for (pid_t pid : processes) ::kill(pid, SIGKILL);
  return pump_until([&] {
    for (pid_t pid : processes)
      if (::kill(pid, 0) == 0 && proc_line(pid, "stat").find(") Z") == std::string::npos) return false;
    return true;
  }, 10s);
}

// Kills the page's web process, and waits for the window to show its
// interface again.
bool kill_page_process(WebKitWebView* view) {
  return end_page_process() && pump_until([&] {
    return run_js(view, "return document.querySelector('.map')?.dataset.mapState ?? null;") == "ready";
  }, 180s);
}

TEST(PageLifecycle, ARefusedNavigationKeepsTheSealAndTheListeners) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  // The page's one read of saved credentials is used up (it reads at start).
  run_js(view, "await window.__QUILLMOR_INTERNALS__.invoke('secure_store_seal'); return null;");

  httplib::Server away;
  away.Get("/away.html", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("<!doctype html><p>away</p>", "text/html");
  });
  int port = away.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { away.listen_after_bind(); });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/away.html";
  run_js(view, "location.href = " + PageJson(url).dump() + "; return null;");
  pump_until([] { return false; }, 2s);
  away.stop();
  serving.join();
  EXPECT_TRUE(shell::is_app_page(webkit_web_view_get_uri(view))) << webkit_web_view_get_uri(view);

  // Still sealed: a second read is refused as it is for any page that read.
  EXPECT_EQ(run_js(view, "try { await window.__QUILLMOR_INTERNALS__.invoke('secure_store_get_many', {accounts: []});"
                         " return 'read'; } catch (e) { return String(e); }"),
            kReadOnce);
  // Still listening: a project the system hands over opens.
  write_project(scratch() / "Handed.quillmor", "Handed over", "Quays");
  app::handle_run_event(*(*e2e::started_shell())->app(),
                        {shell::RunEvent::Kind::Opened, {"file://" + (scratch() / "Handed.quillmor").string()}});
  EXPECT_TRUE(pump_until([&] { return project_name(view) == "Handed over"; }, 30s)) << project_name(view).dump();
}

TEST(PageLifecycle, AKilledWebProcessReloadsTheInterfaceAndSaysSo) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  ASSERT_TRUE(kill_page_process(view));
  EXPECT_TRUE(pump_until([&] { return toast_says(view, kReloaded); }, 30s)) << toasts(view).dump();
  // The mark has left the address; the page is the application's, and works.
  EXPECT_EQ(run_js(view, "return location.origin + location.pathname + location.search;"),
            "quillmor://localhost/index.html");
  EXPECT_EQ(run_js(view, "return await window.__QUILLMOR_INTERNALS__.invoke('take_pending_project_paths');"),
            PageJson::array());
  // Its close request is listened to again (the unsaved-changes prompt).
  EXPECT_TRUE(pump_until([&] {
    return (*e2e::started_shell())->app()->has_listener("main", shell::kCloseRequestedEvent);
  }));
}

// A start-up project whose opening ends the page's process would otherwise be
// opened again by every reload: after two such ends in a row the default
// workspace opens and the person is told why.
TEST(PageLifecycle, AStartUpProjectThatEndsThePageTwiceGivesWayToTheDefaultWorkspace) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  const fs::path project = scratch() / "Crashing.quillmor";
  write_project(project, "Crashing", "Quays");
  const std::string setting =
      PageJson({{"mode", "specific"}, {"path", project.string()}, {"name", "Crashing"}}).dump();
  run_js(view, "localStorage.setItem('quillmor.startupProject', " + PageJson(setting).dump() +
                   "); localStorage.removeItem('quillmor.startupRestoreMark'); location.reload(); return null;");
  ASSERT_TRUE(pump_until([&] { return project_name(view) == "Crashing"; }, 60s)) << project_name(view).dump();

  // The first end, while the project is being drawn: the interface comes back
  // and opens the project once more.
  ASSERT_TRUE(end_page_process());
  ASSERT_TRUE(pump_until([&] { return project_name(view) == "Crashing"; }, 60s)) << project_name(view).dump();
  EXPECT_FALSE(toast_says(view, "stopped twice in a row")) << toasts(view).dump();

  // The second end in a row: the default workspace, and why.
  ASSERT_TRUE(end_page_process());
  EXPECT_TRUE(pump_until([&] {
    return toast_says(view, "The Quillmor interface stopped twice in a row while opening the start-up project "
                            "\u201cCrashing\u201d. Quillmor opened the default workspace instead.");
  }, 120s)) << toasts(view).dump();
  EXPECT_NE(project_name(view), "Crashing");
  run_js(view, "localStorage.removeItem('quillmor.startupProject'); return null;");
}

}  // namespace
}  // namespace quillmor
