// The main window's page over its life in the real shell: a navigation the
// window refuses leaves the page as it was (its used-up credential read, its
// event listeners); a page whose web process is killed is loaded anew and
// says so.
#include <gtest/gtest.h>

#include <httplib.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "app/project_files.h"
#include "app/startup.h"
#include "e2e/interface_actions.h"
#include "e2e/started_shell.h"
#include "shell/gtk/webview_window.h"
#include "shell/ipc_protocol.h"
#include "shell/page_origin.h"
#include "shell/page_recovery.h"
#include "support/files.h"
#include "support/held_rename.h"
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
constexpr std::string_view kReloadedAfterSave =
    "The Quillmor interface stopped unexpectedly while a save was being written and was reloaded once the save had "
    "ended: it shows what your files hold now. Check that your last changes are there, and make again any that are not.";

// A folder of this run's own, removed when the program ends.
fs::path scratch() {
  static const struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("quillmor-page-lifecycle-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } scratch;
  return scratch.dir;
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

// When this program's tests ended the page's process: the shell reloads the
// page after at most shell::kMaxRecoveries ends within shell::kRecoveryWindow.
std::deque<std::chrono::steady_clock::time_point>& page_ends() {
  static std::deque<std::chrono::steady_clock::time_point> ends;
  return ends;
}

// Waits until `count` more ends of the page's process would still be
// reloaded: the shell's limit counts the ends of earlier tests too.
void await_reloads_left(int count) {
  auto& ends = page_ends();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!ends.empty() && now - ends.front() > shell::kRecoveryWindow + 1s) ends.pop_front();
    if (static_cast<int>(ends.size()) + count <= shell::kMaxRecoveries) return;
    pump_until([] { return false; }, 500ms);
  }
}

// Kills the page's web process as a crash would.
bool end_page_process() {
  auto processes = web_processes();
  if (processes.empty()) return false;
  page_ends().push_back(std::chrono::steady_clock::now());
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

// A click of the first mouse button at (x, y) of the view, as the pointer
// would deliver it to GTK: the page takes it for a person's gesture.
void click_at(WebKitWebView* view, int x, int y) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(view));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = FALSE;
    event->button.time = static_cast<guint32>(g_get_monotonic_time() / 1000);
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
    pump_until([] { return false; }, 50ms);
  }
}

GtkWindow* main_gtk_window() {
  return std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>((*e2e::started_shell())->app()->window("main"))->gtk_window();
}

PageJson map_state(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('.map')?.dataset.mapState ?? null;");
}

PageJson layer_shown(WebKitWebView* view, const std::string& layer) {
  return run_js(view, "return document.querySelector('input[aria-label=\"Show " + layer + "\"]')?.checked ?? null;");
}

// The project `name` opened as the system hands it over, its layer "Quays"
// hidden by the person, and Ctrl+S pressed: the save is held just before
// its file is put in place. False when any step did not happen.
bool hide_layer_and_hold_the_save(WebKitWebView* view, const fs::path& project, const std::string& name) {
  write_project(project, name, "Quays");
  app::handle_run_event(*(*e2e::started_shell())->app(), {shell::RunEvent::Kind::Opened, {"file://" + project.string()}});
  if (!pump_until([&] { return project_name(view) == name && layer_shown(view, "Quays") == true; }, 60s)) return false;
  run_js(view, "document.querySelector('input[aria-label=\"Show Quays\"]').click(); return null;");
  if (!pump_until([&] { return run_js(view, "return document.title;") == "\u2022 " + name + " \u2014 Quillmor"; }, 30s))
    return false;
  test_support::hold_renames_onto(project.filename().string());
  e2e::press_key(main_gtk_window(), view, GDK_KEY_s, GDK_CONTROL_MASK);
  return pump_until(test_support::rename_is_held, 60s);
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

// Runs `code` as a script of the popup `popup` (a window the page opened on
// about:blank): a blob script, which the page's policy allows, put into it.
constexpr std::string_view kRunInPopup =
    "const runInPopup = (popup, code) => { const s = popup.document.createElement('script');"
    " s.src = URL.createObjectURL(new Blob([code], {type: 'text/javascript'}));"
    " popup.document.documentElement.appendChild(s); };"
    "const blobPage = (title) => URL.createObjectURL(new Blob(['<title>' + title + '</title><form><input name=pw>"
    "</form><script src=\"' + URL.createObjectURL(new Blob(['window.__taken = 1;'], {type: 'text/javascript'})) +"
    " '\"></script>'], {type: 'text/html'}));";

// Every way found for a page, a popup or a frame to replace, reload or
// re-address the interface in the main window. After each, the interface is
// the same document as before: its used-up credential read stays used up,
// its listeners stay, and no crash notice appears.
TEST(PageLifecycle, HostileNavigationsLeaveTheInterfaceAsItWas) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  auto& app = *(*e2e::started_shell())->app();
  run_js(view, "await window.__QUILLMOR_INTERNALS__.invoke('secure_store_seal'); return null;");
  // A project is open: nothing may take it away.
  write_project(scratch() / "Kept.quillmor", "Kept open", "Quays");
  app::handle_run_event(app, {shell::RunEvent::Kind::Opened, {"file://" + (scratch() / "Kept.quillmor").string()}});
  ASSERT_TRUE(pump_until([&] { return project_name(view) == "Kept open"; }, 30s)) << project_name(view).dump();

  httplib::Server remote;
  remote.Get("/attack.html", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("<!doctype html><title>remote</title><script>" + request.get_param_value("script") +
                             "</script>",
                         "text/html");
  });
  remote.Get("/redirect", [](const httplib::Request& request, httplib::Response& response) {
    response.set_redirect(request.get_param_value("to"));
  });
  int port = remote.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { remote.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string marked = "quillmor://localhost/index.html?recovered=crashed";
  const std::string redirect = origin + "/redirect?to=" + "quillmor%3A%2F%2Flocalhost%2Findex.html";
  const std::string to_file = PageJson(origin + "/redirect?to=" + "file%3A%2F%2F%2Fetc%2Fhostname").dump();
  // A file: address whose path is not UTF-8 once decoded (file:///%C3).
  const std::string to_odd_file = PageJson(origin + "/redirect?to=" + "file%3A%2F%2F%2F%25C3").dump();
  auto remote_page = [&](const std::string& script) {
    return origin + "/attack.html?script=" + httplib::detail::encode_query_param(script);
  };
  auto in_popup = [&](const std::string& script) {
    return "window.open(" + PageJson(remote_page(script)).dump() + ", '_blank', 'width=300,height=200');";
  };
  auto in_frame = [&](const std::string& script, const std::string& sandbox = "") {
    return "const f = document.createElement('iframe'); f.src = " + PageJson(remote_page(script)).dump() +
           (sandbox.empty() ? "" : "; f.sandbox = " + PageJson(sandbox).dump()) +
           "; document.body.appendChild(f);";
  };
  // A frame over the window's top left corner whose page acts on a click
  // there (the engine lets a frame navigate the top window after a click).
  auto on_click_in_frame = [&](const std::string& script) {
    return in_frame("document.documentElement.style.height = '100%'; onclick = () => { " + script + " };") +
           " f.style.cssText = 'position: fixed; left: 0; top: 0; width: 300px; height: 200px; z-index: 100000';";
  };
  constexpr std::pair<int, int> kClickAt{150, 100};

  struct Case {
    std::string name;
    std::string script;  // run in the interface
    bool click = false;  // then a click at kClickAt
    std::chrono::milliseconds wait = 2500ms;
  };
  const std::vector<Case> cases = {
      {"a blob document from the page", "location = blobPage('blob from the page');"},
      {"a blob document from a popup of the page",
       "const w = open('about:blank', '_blank', 'width=300,height=200');"
       "runInPopup(w, 'opener.location = ' + JSON.stringify(blobPage('blob from a popup')) + ';');"},
      {"a data document from the page", "location = 'data:text/html,<title>data</title><p>data</p>';"},
      {"about:blank from the page", "location = 'about:blank';"},
      {"about:blank from a popup of the page",
       "const w = open('about:blank', '_blank', 'width=300,height=200'); runInPopup(w, \"opener.location = 'about:blank';\");"},
      {"the app marked as recovered, from a remote popup",
       in_popup("opener.location = " + PageJson(marked).dump() + ";")},
      {"the app marked as recovered, from a remote frame", in_frame("top.location = " + PageJson(marked).dump() + ";")},
      {"a redirect into the app, from a remote popup", in_popup("opener.location = " + PageJson(redirect).dump() + ";")},
      {"a redirect into the app, from a remote frame", in_frame("top.location = " + PageJson(redirect).dump() + ";")},
      {"a redirect into the app, from the page", "location.href = " + PageJson(redirect).dump() + ";"},
      {"the app marked as recovered, from the page", "location.href = " + PageJson(marked).dump() + ";"},
      // A redirect to a local file costs the remote page its own frame only.
      {"a redirect to a local file, in a remote frame's frame",
       in_frame("const g = document.createElement('iframe'); g.src = " + to_file +
                "; document.documentElement.appendChild(g);")},
      {"a redirect to a local file, as a remote frame's address", in_frame("location = " + to_file + ";")},
      {"a redirect to a file address not in UTF-8, in a remote frame's frame",
       in_frame("const g = document.createElement('iframe'); g.src = " + to_odd_file +
                "; document.documentElement.appendChild(g);")},
      {"a redirect to a file address not in UTF-8, as a remote popup's address",
       in_popup("location = " + to_odd_file + ";")},
      {"a redirect to a file address not in UTF-8, from a remote popup", in_popup("opener.location = " + to_odd_file + ";")},
      {"about:srcdoc from a remote popup", in_popup("opener.location = 'about:srcdoc';")},
      {"about:srcdoc replacing the page, from a remote popup", in_popup("opener.location.replace('about:srcdoc');")},
      {"about:srcdoc from a sandboxed remote frame with top navigation",
       in_frame("top.location = 'about:srcdoc';", "allow-scripts allow-top-navigation")},
      {"about:srcdoc on a click in a plain remote frame", on_click_in_frame("top.location = 'about:srcdoc';"), true},
      {"about:srcdoc from the page", "location = 'about:srcdoc';"},
      // A frame of the interface's own address reloads; the page then asks
      // for that address in the window, which no reload of the window asked for.
      {"an address reloaded in a frame, then loaded by the page",
       "const f = document.createElement('iframe'); f.dataset.hostile = ''; f.src = location.href;"
       "f.onload = () => { f.onload = () => setTimeout(() => { location.href = f.src; }, 300);"
       " f.contentWindow.location.reload(); }; document.body.appendChild(f);",
       false, 15s},
      // The sign-in return page is the application's too, but not the interface.
      {"another page of the application at a pushed address, reloaded",
       "history.pushState(null, '', '/oauth-callback.html'); location.reload();"
       "setTimeout(() => history.replaceState(null, '', '/index.html'), 2000);"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = "document " + std::to_string(++n);
    run_js(view, "window.__document = " + PageJson(mark).dump() + "; " + std::string(kRunInPopup) + c.script +
                     " return null;");
    if (c.click) {
      pump_until([] { return false; }, 2500ms);
      click_at(view, kClickAt.first, kClickAt.second);
    }
    pump_until([] { return false; }, c.wait);
    EXPECT_TRUE(shell::is_app_page(webkit_web_view_get_uri(view))) << webkit_web_view_get_uri(view);
    // The same document: nothing replaced or reloaded it.
    EXPECT_EQ(run_js(view, "return window.__document ?? location.href;"), mark);
    EXPECT_EQ(run_js(view, "return document.querySelector('.map')?.dataset.mapState ?? null;"), "ready");
    EXPECT_EQ(run_js(view, "try { await window.__QUILLMOR_INTERNALS__.invoke('secure_store_get_many', {accounts: []});"
                           " return 'read'; } catch (e) { return String(e); }"),
              kReadOnce);
    EXPECT_TRUE(app.has_listener("main", shell::kCloseRequestedEvent));
    EXPECT_TRUE(app.has_listener("main", "open-project-files"));
    EXPECT_FALSE(toast_says(view, kReloaded)) << toasts(view).dump();
    EXPECT_EQ(project_name(view), "Kept open");
    for (const auto& window : app.windows())
      if (window->label() != "main") (void)window->close();
    run_js(view, "document.querySelectorAll('iframe[src^=\"http\"], iframe[data-hostile]').forEach((f) => f.remove());"
                 " return null;");
    pump_until([] { return false; }, 300ms);
  }
  remote.stop();
  serving.join();

  // The shell itself loading the marked address (as a page could have asked)
  // tells nothing of a crash: the mark comes from the shell, not the address.
  auto main = std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>(app.window("main"));
  main->load_app_page(marked);
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "return document.querySelector('.map')?.dataset.mapState ?? null;") == "ready";
  }, 180s));
  pump_until([] { return false; }, 1s);
  EXPECT_FALSE(toast_says(view, kReloaded)) << toasts(view).dump();
}

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The longest the main loop went without running a 5 ms timer, and the most
// memory the shell held meanwhile.
class LoopWatch {
 public:
  LoopWatch() : source_(g_timeout_add(5, tick, this)) {}
  ~LoopWatch() { g_source_remove(source_); }
  std::chrono::milliseconds longest_gap() const { return longest_; }
  std::size_t most_resident() const { return most_resident_; }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<LoopWatch*>(data);
    auto now = std::chrono::steady_clock::now();
    self->longest_ = std::max(self->longest_, std::chrono::duration_cast<std::chrono::milliseconds>(now - self->last_));
    self->last_ = now;
    if (++self->ticks_ % 20 == 0) self->most_resident_ = std::max(self->most_resident_, resident_bytes());
    return G_SOURCE_CONTINUE;
  }
  guint source_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds longest_{0};
  std::size_t most_resident_ = 0;
  unsigned ticks_ = 0;
};

// A remote frame in the interface (a notebook page, a sign-in page) posts
// bodies of 150 MB to the IPC scheme without the key, one after another; the
// page itself then sends one call far larger than any command takes. Each is
// refused, none is read on the window's thread, and nothing of the bodies
// stays in memory. The engine itself holds the main loop while it hands a
// body over (about a second per 150 MB here, more on a busy machine), before
// the shell sees the request: the bounds leave it that.
TEST(PageLifecycle, LargeBodiesNeitherHoldTheWindowNorStayInMemory) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;

  std::mutex mutex;
  std::string reported;
  httplib::Server remote;
  remote.Get("/post.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"(<!doctype html><script>(async () => {
      const body = 'a'.repeat(150 << 20), results = [];
      for (let i = 0; i < 4; i++) {
        const call = fetch('ipc://localhost/take_pending_project_paths', {method: 'POST', body})
          .then((r) => 'answered ' + r.status, () => 'refused');
        results.push(await Promise.race([call, new Promise((r) => setTimeout(() => r('no answer'), 40000))]));
      }
      await fetch('/report', {method: 'POST', body: JSON.stringify(results)});
    })();</script>)",
                         "text/html");
  });
  remote.Post("/report", [&](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex);
    reported = request.body;
  });
  int port = remote.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { remote.listen_after_bind(); });

  malloc_trim(0);
  const std::size_t before = resident_bytes();
  {
    LoopWatch watch;
    run_js(view, "const f = document.createElement('iframe'); f.dataset.hostile = ''; f.src = " +
                     PageJson("http://127.0.0.1:" + std::to_string(port) + "/post.html").dump() +
                     "; document.body.appendChild(f); return null;");
    EXPECT_TRUE(pump_until([&] {
      std::lock_guard lock(mutex);
      return !reported.empty();
    }, 300s));
    run_js(view, "document.querySelectorAll('iframe[data-hostile]').forEach((f) => f.remove()); return null;");
    pump_until([] { return false; }, 3s);
    malloc_trim(0);
    const std::size_t after = resident_bytes();
    std::printf("four keyless bodies of 150 MB: longest main-loop gap %lld ms; resident %zu MiB before, at most "
                "%zu MiB meanwhile, %zu MiB after\n",
                static_cast<long long>(watch.longest_gap().count()), before >> 20, watch.most_resident() >> 20,
                after >> 20);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(PageJson::parse(reported, nullptr, false), PageJson(std::vector<std::string>(4, "refused")));
    }
    EXPECT_LT(watch.longest_gap(), 10s);
    EXPECT_LT(after, before + (100u << 20));
  }
  remote.stop();
  serving.join();

  // The page's own call, with the key, over any command's limit.
  LoopWatch watch;
  auto refused = run_js(view, "try { await window.__QUILLMOR_INTERNALS__.invoke('read_local_file',"
                              " {path: '/' + 'a'.repeat(100 << 20)}); return 'read'; } catch (e) { return String(e); }",
                        180s);
  std::printf("a keyed call of 100 MB: longest main-loop gap %lld ms\n",
              static_cast<long long>(watch.longest_gap().count()));
  EXPECT_EQ(refused, "IPC: the request body is larger than " + std::to_string(shell::ipc::kMaxBodyBytes) + " bytes");
  EXPECT_LT(watch.longest_gap(), 10s);
}

std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A remote frame and a remote popup of the interface (a notebook page, a
// sign-in page) post bodies of 300 MB without the key to the IPC and
// local-file schemes. The engine refuses each in the page's own process:
// none reaches the shell, whose peak memory stays far below one body, and
// the interface answers a trivial script all along.
TEST(PageLifecycle, RemoteKeylessBodiesNeitherReachTheShellNorStallThePage) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  auto& app = *(*e2e::started_shell())->app();

  std::mutex mutex;
  std::map<std::string, std::string> reported;
  httplib::Server remote;
  // With "encode", the page only makes and encodes each body as a post
  // would, posting nothing: the work the interface's process does for the
  // remote pages whatever becomes of their posts.
  remote.Get("/post.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"(<!doctype html><script>(async () => {
      const body = 'a'.repeat(300 << 20), results = [], encode = location.search.includes('encode');
      for (const url of ['ipc://localhost/take_pending_project_paths', 'asset://localhost/%2Ftmp%2Fx.tif']) {
        if (encode) {
          results.push(new TextEncoder().encode(body).length === body.length ? 'encoded' : 'not encoded');
          continue;
        }
        const call = fetch(url, {method: 'POST', body}).then((r) => 'answered ' + r.status, () => 'refused');
        results.push(await Promise.race([call, new Promise((r) => setTimeout(() => r('no answer'), 60000))]));
      }
      await fetch('/report' + location.search, {method: 'POST', body: JSON.stringify(results)});
    })();</script>)",
                         "text/html");
  });
  remote.Post("/report", [&](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex);
    reported[request.get_param_value("from")] = request.body;
  });
  int port = remote.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { remote.listen_after_bind(); });
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/post.html?from=";

  // Opens the remote frame and popup with `mode`, and answers the longest
  // of the page's own round trips until both have reported.
  auto longest_round_trip = [&](const std::string& mode) {
    {
      std::lock_guard lock(mutex);
      reported.clear();
    }
    run_js(view, "const f = document.createElement('iframe'); f.dataset.hostile = ''; f.src = " +
                     PageJson(page + "frame" + mode).dump() + "; document.body.appendChild(f);"
                     "window.open(" + PageJson(page + "popup" + mode).dump() + ", '_blank', 'width=300,height=200');"
                     "return null;");
    auto longest = 0ms;
    EXPECT_TRUE(pump_until([&] {
      auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(run_js(view, "return 1;", 600s), 1);
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked));
      std::lock_guard lock(mutex);
      return reported.size() == 2;
    }, 600s)) << mode;
    for (const auto& window : app.windows())
      if (window->label() != "main") (void)window->close();
    run_js(view, "document.querySelectorAll('iframe[data-hostile]').forEach((f) => f.remove()); return null;");
    return longest;
  };
  const auto reference = longest_round_trip("&encode");
  {
    std::lock_guard lock(mutex);
    for (const char* from : {"frame", "popup"})
      EXPECT_EQ(PageJson::parse(reported[from], nullptr, false), PageJson(std::vector<std::string>(2, "encoded")))
          << from;
  }

  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts anew
  const std::size_t before = resident_bytes();
  const auto longest = longest_round_trip("");
  const std::size_t peak = peak_resident_bytes();
  std::printf("keyless bodies of 300 MB from a remote frame and popup: longest page round trip %lld ms (%lld ms "
              "while the bodies were only made); shell resident %zu MiB before, peak %zu MiB\n",
              static_cast<long long>(longest.count()), static_cast<long long>(reference.count()), before >> 20,
              peak >> 20);
  remote.stop();
  serving.join();
  {
    std::lock_guard lock(mutex);
    for (const char* from : {"frame", "popup"})
      EXPECT_EQ(PageJson::parse(reported[from], nullptr, false), PageJson(std::vector<std::string>(2, "refused")))
          << from;
  }
  EXPECT_LT(peak, before + (100u << 20));
  // A freeze check only: the remote pages make and encode their bodies in
  // the interface's own web process, which costs the page seconds, and far
  // more on a loaded machine. The posts may cost the page a few times what
  // that work costs it in the same run, never a freeze.
  EXPECT_LT(longest, std::max<std::chrono::milliseconds>(30s, 3 * reference));
}

// The page reads large files through each command that reads one whole: the
// file is read off the window's thread, so the main loop keeps running while
// the disk works (on a busy machine such reads took half a minute). The
// files are sparse, so they take no disk; the project file ends in a byte
// that is not UTF-8, so that it is read whole and refused without being sent.
TEST(PageLifecycle, ReadingLargeFilesLeavesTheWindowFree) {
  auto ready = e2e::scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;
  const fs::path folder = scratch() / "large-reads";
  fs::create_directories(folder);
  // Large enough that reading it on the window's thread shows as a gap on a
  // busy machine; small enough that handing the answers to the page (which
  // costs far more than the read) keeps the test short.
  constexpr std::uint64_t kSize = std::uint64_t{160} << 20;
  constexpr std::string_view kEmpty = R"({"type":"FeatureCollection","features":[]})";  // what a save writes
  auto sparse = [&](const std::string& name, std::string_view last = {}) {
    const fs::path path = folder / name;
    std::ofstream(path).close();
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(kSize - last.size())), 0);
    std::ofstream(path, std::ios::app | std::ios::binary) << last;
    return path.string();
  };
  std::ofstream(folder / "roads.shp") << "s";
  const std::string vector = sparse("big.geojson"), project = sparse("big.quillmor", "\xff");
  sparse("roads.dbf");
  const std::string image = sparse("photo.jpg");
  dialogs->answer_pick(std::vector<std::string>{image});

  struct Read {
    const char* command;
    std::string path;
    std::string answer;  // the answer's size in bytes, or its refusal
  };
  const Read reads[] = {
      {"read_local_file", vector, std::to_string(kSize)},
      {"read_shapefile_siblings", (folder / "roads.shp").string(), ""},
      {"read_project_file", project, "Could not read project file: stream did not contain valid UTF-8"},
      {"read_selected_image", image, std::to_string(kSize)},
      // The file a save would replace is read whole and checked first.
      {"write_local_geojson_file", vector,
       "Refusing to write \"" + vector + "\": the file is not a GeoJSON FeatureCollection"},
  };
  ASSERT_EQ(run_js(view, "return (await window.__QUILLMOR_INTERNALS__.invoke('pick_image_paths')).length;"), 1);
  for (const auto& read : reads) {
    SCOPED_TRACE(read.command);
    LoopWatch watch;
    auto answer = run_js(view,
                         "try { const a = await window.__QUILLMOR_INTERNALS__.invoke(" + PageJson(read.command).dump() +
                             ", {path: " + PageJson(read.path).dump() + ", contents: " + PageJson(kEmpty).dump() +
                             "}); return String(a.byteLength ?? a.length); } catch (e) { return String(e); }",
                         180s);
    std::printf("%s of %llu MiB: longest main-loop gap %lld ms\n", read.command,
                static_cast<unsigned long long>(kSize >> 20), static_cast<long long>(watch.longest_gap().count()));
    // The sidecars travel as one body: a line naming them, then their bytes.
    if (read.answer.empty()) {
      ASSERT_TRUE(answer.is_string()) << answer.dump();
      EXPECT_GT(std::stoull(answer.get<std::string>()), kSize);
    } else {
      EXPECT_EQ(answer, read.answer);
    }
    EXPECT_LT(watch.longest_gap(), 2s);
  }
  fs::remove_all(folder);
}

TEST(PageLifecycle, AKilledWebProcessReloadsTheInterfaceAndSaysSo) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  // A saved project is open, with a change not saved.
  const fs::path project = scratch() / "Open.quillmor";
  write_project(project, "Open harbour", "Quays");
  app::handle_run_event(*(*e2e::started_shell())->app(), {shell::RunEvent::Kind::Opened, {"file://" + project.string()}});
  ASSERT_TRUE(pump_until([&] { return project_name(view) == "Open harbour"; }, 60s)) << project_name(view).dump();
  ASSERT_TRUE(e2e::click(view, ".layer-row button", "×"));
  ASSERT_TRUE(pump_until([&] { return e2e::layer_names(view).empty(); }));

  ASSERT_TRUE(kill_page_process(view));
  EXPECT_TRUE(pump_until([&] { return toast_says(view, kReloaded); }, 30s)) << toasts(view).dump();
  // The project comes back as its file holds it; the change is lost, as the notice says.
  EXPECT_TRUE(pump_until([&] { return project_name(view) == "Open harbour" && e2e::layer_names(view) == PageJson{"Quays"}; }, 60s))
      << project_name(view).dump() << e2e::layer_names(view).dump();
  EXPECT_EQ(run_js(view, "return document.title;"), "Open harbour — Quillmor");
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

// Every popup shares the interface's web process. A popup whose page ends
// that process is closed, not loaded again into the process the interface
// comes back in (where its page would end it again): the interface comes
// back once and says so.
TEST(PageLifecycle, APopupWhosePageEndsTheProcessIsClosedAndTheInterfaceComesBack) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  auto& app = *(*e2e::started_shell())->app();
  await_reloads_left(1);

  // The popup's page asks its server to end the web processes, as a crash
  // its page caused would, each time it is loaded.
  httplib::Server remote;
  std::atomic<int> loads{0}, ends{0};
  remote.Get("/popup.html", [&](const httplib::Request&, httplib::Response& response) {
    ++loads;
    response.set_content("<!doctype html><title>popup</title><script>fetch('/end');</script>", "text/html");
  });
  remote.Get("/end", [&](const httplib::Request&, httplib::Response&) {
    ++ends;
    for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
  });
  int port = remote.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { remote.listen_after_bind(); });
  const std::string popup = "http://127.0.0.1:" + std::to_string(port) + "/popup.html";
  run_js(view, "window.open(" + PageJson(popup).dump() + ", '_blank', 'width=300,height=200'); return null;");
  const bool ended = pump_until([&] { return ends > 0; }, 60s);
  page_ends().push_back(std::chrono::steady_clock::now());
  ASSERT_TRUE(ended);

  EXPECT_TRUE(pump_until([&] { return map_state(view) == "ready" && toast_says(view, kReloaded); }, 180s))
      << toasts(view).dump();
  // Time for a popup that was loaded again to end the process once more.
  pump_until([] { return false; }, 5s);
  remote.stop();
  serving.join();
  for (int n = 1; n < ends; ++n) page_ends().push_back(std::chrono::steady_clock::now());
  EXPECT_EQ(loads.load(), 1) << "the popup was loaded again";
  EXPECT_EQ(ends.load(), 1);
  for (const auto& window : app.windows()) EXPECT_EQ(window->label(), "main") << "a popup is still open";
  EXPECT_EQ(map_state(view), "ready");
  EXPECT_EQ(run_js(view, "return await window.__QUILLMOR_INTERNALS__.invoke('take_pending_project_paths');"),
            PageJson::array());
}

// The page's process ends while a save the person asked for is still being
// written: the page comes back once the save has put the file in place and
// opens what was saved, with nothing marked unsaved, so that its next save
// keeps the change. The page coming back while the save was held would read
// the file as it was before it.
TEST(PageLifecycle, APageEndedDuringASaveComesBackWithWhatWasSaved) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  const fs::path project = scratch() / "Held.quillmor";
  ASSERT_TRUE(hide_layer_and_hold_the_save(view, project, "Held harbour")) << project_name(view).dump();

  ASSERT_TRUE(end_page_process());
  // Long enough for a page that does not wait to come back and read the file.
  const bool back_while_held = pump_until([&] { return map_state(view) == "ready"; }, 20s);
  test_support::release_renames();
  EXPECT_FALSE(back_while_held);
  ASSERT_TRUE(pump_until([&] { return map_state(view) == "ready" && project_name(view) == "Held harbour"; }, 180s))
      << project_name(view).dump();
  EXPECT_TRUE(pump_until([&] { return layer_shown(view, "Quays") == false; }, 30s)) << layer_shown(view, "Quays").dump();
  EXPECT_EQ(run_js(view, "return document.title;"), "Held harbour \u2014 Quillmor");
  EXPECT_NE(test_support::read_text(project).find("\"visible\": false"), std::string::npos);
  // The notice says the save ended before the page came back, not that its change is lost.
  EXPECT_TRUE(pump_until([&] { return toast_says(view, kReloadedAfterSave); }, 30s)) << toasts(view).dump();
  EXPECT_FALSE(toast_says(view, kReloaded)) << toasts(view).dump();

  // The next save keeps what the first one wrote.
  fs::remove(project);
  e2e::press_key(main_gtk_window(), view, GDK_KEY_s, GDK_CONTROL_MASK);
  ASSERT_TRUE(pump_until([&] { return fs::exists(project) && test_support::read_text(project).ends_with("}"); }, 60s));
  EXPECT_NE(test_support::read_text(project).find("\"visible\": false"), std::string::npos);
}

// A start-up project whose opening ends the page's process would otherwise be
// opened again by every reload: after two such ends in a row the default
// workspace opens and the person is told why.
TEST(PageLifecycle, AStartUpProjectThatEndsThePageTwiceGivesWayToTheDefaultWorkspace) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  // Both ends of this test must be reloaded, whatever earlier tests ended.
  await_reloads_left(2);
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

// Closing the window while a save runs asks nothing, says that the window
// waits, and closes it once the project is saved. It closes the main window,
// so it is the last test of this program.
TEST(PageLifecycle, ClosingTheWindowDuringASaveWaitsForTheSave) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  const fs::path project = scratch() / "Big.quillmor";
  ASSERT_TRUE(hide_layer_and_hold_the_save(view, project, "Big")) << project_name(view).dump();

  auto main = std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>((*e2e::started_shell())->app()->window("main"));
  ASSERT_TRUE(main);
  gtk_window_close(main->gtk_window());
  auto prompt_open = [&] { return run_js(view, "return !!document.querySelector('.unsaved-prompt[open]');") == true; };
  const bool answered = pump_until([&] {
    return prompt_open() || toast_says(view, "Saving \u201cBig\u201d: Quillmor closes once the project is saved.");
  }, 60s);
  const bool asked = prompt_open();
  const bool closed_early = main->closed();
  test_support::release_renames();
  ASSERT_TRUE(answered) << toasts(view).dump();
  EXPECT_FALSE(asked) << run_js(view, "return document.querySelector('.unsaved-prompt p')?.textContent ?? null;").dump();
  EXPECT_FALSE(closed_early);
  EXPECT_TRUE(pump_until([&] { return main->closed(); }, 60s));
  EXPECT_NE(test_support::read_text(project).find("\"visible\": false"), std::string::npos);
}

}  // namespace
}  // namespace quillmor
