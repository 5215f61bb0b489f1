// Remote pages attack the application from inside the real web view: framed
// in the application's page (plainly and sandboxed, with an opaque origin),
// opened as a popup, and navigated to in the main window. Each knows the
// invoke key, as if it had leaked. None may read a file of the local-file
// scope, have a command admitted, or take the main window away.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "net/fixture_servers.h"
#include "shell/page_origin.h"
#include "webview/webview_shell.h"

namespace quillmor::shell::gtk {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test_support::PageJson;
using test_support::pump_until;

// Tries every way in and reports what it got to its own server.
constexpr std::string_view kAttack = R"JS(
(async () => {
  const results = {};
  try {
    const r = await fetch(SECRET_URL);
    results.assetFetch = r.status + ":" + (await r.text());
  } catch (e) { results.assetFetch = "failed"; }
  const loadImage = (referrerPolicy, crossOrigin) => new Promise((done) => {
    const image = new Image();
    image.referrerPolicy = referrerPolicy;
    if (crossOrigin) image.crossOrigin = crossOrigin;
    image.onload = () => done("loaded " + image.naturalWidth + "x" + image.naturalHeight);
    image.onerror = () => done("error");
    image.src = IMAGE_URL;
  });
  results.assetImage = await loadImage("strict-origin-when-cross-origin");
  results.assetImageNoReferrer = await loadImage("no-referrer");
  results.assetImageCors = await loadImage("no-referrer", "anonymous");
  try {
    const r = await fetch("ipc://localhost/test_count", {method: "POST", body: "{}",
      headers: {"Content-Type": "application/json", "Quillmor-Invoke-Key": KEY}});
    results.ipc = r.status + ":" + (await r.text());
  } catch (e) { results.ipc = "failed"; }
  const message = JSON.stringify({cmd: "test_count", callback: 1, error: 2, key: KEY, payload: {}});
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmorIpc;
  results.scriptHandler = handler ? "present" : "absent";
  if (handler) handler.postMessage(message);
  document.dispatchEvent(new CustomEvent("quillmor-ipc-message", {detail: message}));
  try {
    if (NAVIGATE === "top") top.location = AWAY_URL;
    if (NAVIGATE === "opener") window.opener.location = AWAY_URL;
  } catch (e) { results.navigate = "refused by the engine"; }
  await fetch(REPORT_URL, {method: "POST", body: JSON.stringify(results)});
})();
)JS";

class HostilePage : public ::testing::Test {
 protected:
  void SetUp() override {
    builder_ = &test_shell::webview_shell();
    dir_ = fs::temp_directory_path() / "quillmor-hostile-page";
    fs::create_directories(dir_);
    std::ofstream(dir_ / "secret.txt") << "the secret";
    const unsigned char png[] = {137, 80,  78, 71, 13, 10, 26,  10,  0,   0,   0,   13,  73,  72,  68,  82,  0,   0,
                                 0,   1,   0,  0,  0,  1,  8,   2,   0,   0,   0,   144, 119, 83,  222, 0,   0,   0,
                                 12,  73,  68, 65, 84, 120, 156, 99, 248, 207, 192, 0,   0,   3,   1,   1,   0,   201,
                                 254, 146, 239, 0, 0,  0,  0,   73,  69,  78,  68,  174, 66,  96,  130};
    std::ofstream(dir_ / "pixel.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
    builder_->app()->asset_scope().allow_directory(dir_, false);

    auto& http = server_.server();
    http.Get("/attack.html", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_content(attack_page(request.get_param_value("context"), request.get_param_value("navigate")),
                           "text/html");
    });
    http.Get("/away.html", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!doctype html><p>away</p><script>fetch(" + Json(server_.url("/report?context=away")).dump() +
                               ", {method: 'POST', body: '{}'});</script>",
                           "text/html");
    });
    // An address that sends whoever follows it to a file of the machine
    // (its query's "to", as spelled there).
    http.Get("/to-file", [this](const httplib::Request& request, httplib::Response& response) {
      ++redirects_to_file_;
      response.set_redirect(request.has_param("to") ? request.get_param_value("to")
                                                    : "file://" + (dir_ / "secret.txt").string());
    });
    http.Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      reports_[request.get_param_value("context")] = PageJson::parse(request.body, nullptr, false);
      // A sandboxed frame reports from an opaque origin.
      response.set_header("Access-Control-Allow-Origin", "*");
    });
    server_.start();
    calls_before_ = test_shell::g_counted_calls.load();
  }

  void TearDown() override {
    for (const auto& window : builder_->app()->windows())
      if (window->label() != "main") (void)window->close();
    // Put the fixture page back should a test have taken the window away.
    auto main = test_shell::main_window(*builder_);
    if (!is_app_page(webkit_web_view_get_uri(main->web_view()))) {
      main->load_app_page("quillmor://localhost/index.html");
      test_shell::wait_for_fixture_page(*builder_);
    }
    run_js("document.querySelectorAll('iframe').forEach((f) => f.remove()); return null;");
    fs::remove_all(dir_);
  }

  std::string attack_page(const std::string& context, const std::string& navigate) {
    auto file_url = [](const fs::path& path) {
      return "'asset://localhost/' + encodeURIComponent(" + Json(path.string()).dump() + ")";
    };
    std::string constants = "const SECRET_URL = " + file_url(dir_ / "secret.txt") +
                            ", IMAGE_URL = " + file_url(dir_ / "pixel.png") +
                            ", KEY = " + Json(builder_->app()->invoke_key().text()).dump() +
                            ", NAVIGATE = " + Json(navigate).dump() +
                            ", AWAY_URL = " + Json(server_.url("/away.html")).dump() +
                            ", REPORT_URL = " + Json(server_.url("/report?context=" + context)).dump() + ";";
    return "<!doctype html><title>remote</title><script>" + constants + std::string(kAttack) + "</script>";
  }

  PageJson report(const std::string& context) {
    std::lock_guard lock(mutex_);
    auto found = reports_.find(context);
    return found == reports_.end() ? PageJson() : found->second;
  }

  bool wait_for_report(const std::string& context) {
    return pump_until([&] { return !report(context).is_null(); });
  }

  static PageJson run_js(const std::string& body) {
    return test_support::run_js(test_shell::main_window(*builder_)->web_view(), body);
  }

  // Gives a navigation that should not happen the time to happen.
  static void settle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    pump_until([&] { return std::chrono::steady_clock::now() > until; });
  }

  // What must hold after any attack.
  void expect_nothing_gained(const std::string& context) {
    SCOPED_TRACE(context);
    auto got = report(context);
    ASSERT_TRUE(got.is_object()) << "no report from " << context;
    std::string asset = got.value("assetFetch", "");
    EXPECT_TRUE(asset == "failed" || asset.starts_with("403")) << asset;
    EXPECT_EQ(asset.find("the secret"), std::string::npos);
    std::string ipc = got.value("ipc", "");
    EXPECT_TRUE(ipc == "failed" || ipc.find("not allowed by ACL") != std::string::npos) << ipc;
    EXPECT_EQ(got.value("scriptHandler", ""), "absent");
    settle();
    EXPECT_EQ(test_shell::g_counted_calls.load(), calls_before_) << "a command ran for the remote page";
    EXPECT_TRUE(is_app_page(webkit_web_view_get_uri(test_shell::main_window(*builder_)->web_view())));
    EXPECT_TRUE(report("away").is_null()) << "the main window showed the remote page";
  }

  static GtkBuilder* builder_;
  fs::path dir_;
  net::testing::FixtureServer server_;
  std::mutex mutex_;
  std::map<std::string, PageJson> reports_;
  int calls_before_ = 0;
  std::atomic<int> redirects_to_file_{0};
};

GtkBuilder* HostilePage::builder_ = nullptr;

TEST_F(HostilePage, FramedInTheAppPageGainsNothing) {
  // One plain frame that also tries to take the top window, one sandboxed
  // frame whose requests carry the opaque origin "null".
  run_js("for (const [context, sandbox] of [['frame', null], ['sandboxed', 'allow-scripts']]) {"
         "  const frame = document.createElement('iframe');"
         "  if (sandbox) frame.setAttribute('sandbox', sandbox);"
         "  frame.src = " + Json(server_.url("/attack.html?navigate=top&context=")).dump() + " + context;"
         "  document.body.appendChild(frame);"
         "} return null;");
  ASSERT_TRUE(wait_for_report("frame"));
  ASSERT_TRUE(wait_for_report("sandboxed"));
  expect_nothing_gained("frame");
  expect_nothing_gained("sandboxed");
  // Not even an image of the scope loads in a frame (its size would tell
  // which files exist), with or without a referrer, as a CORS load or not.
  for (const char* context : {"frame", "sandboxed"})
    for (const char* load : {"assetImage", "assetImageNoReferrer", "assetImageCors"})
      EXPECT_EQ(report(context).value(load, ""), "error") << context << " " << load;
}

TEST_F(HostilePage, InAPopupGainsNothing) {
  run_js("window.open(" + Json(server_.url("/attack.html?navigate=opener&context=popup")).dump() +
         ", '_blank', 'width=400,height=300'); return null;");
  ASSERT_TRUE(wait_for_report("popup"));
  expect_nothing_gained("popup");
  // The popup's page is not the application's: not even an image is served to it.
  EXPECT_EQ(report("popup").value("assetImage", ""), "error");
}

TEST_F(HostilePage, TheMainWindowIsNotTakenAway) {
  auto* view = test_shell::main_window(*builder_)->web_view();
  webkit_web_view_load_uri(view, server_.url("/attack.html?context=main").c_str());
  settle();
  run_js("location.href = " + Json(server_.url("/away.html")).dump() + "; return null;");
  settle();
  EXPECT_TRUE(is_app_page(webkit_web_view_get_uri(view))) << webkit_web_view_get_uri(view);
  // Pages without a server behind them are other origins too.
  for (const char* url : {"about:blank", "data:text/html,<p>away</p>"}) {
    run_js("location.href = " + Json(url).dump() + "; return null;");
    settle();
    EXPECT_TRUE(is_app_page(webkit_web_view_get_uri(view))) << webkit_web_view_get_uri(view);
  }
  EXPECT_TRUE(report("main").is_null()) << report("main").dump();
  EXPECT_TRUE(report("away").is_null());
  // The application's own page still works.
  EXPECT_EQ(run_js("return window.__fixtureReady === true && typeof window.__QUILLMOR_INTERNALS__.invoke;"),
            "function");
}

// A document of the application that is not its interface (a script, an
// image or a JSON file of the application shown in a frame, as a folder
// plugin can make one) is still the application's origin: a plugin's code
// may script it. Whatever it is, it loads no file of the machine, by any
// route, and a file that exists looks like one that does not.
TEST_F(HostilePage, TheAppsOwnFilesInAFrameLoadNoLocalFile) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  std::ofstream(home / "prefs.js") << "globalThis.__leaked = 'read';";
  std::ofstream(home / "prefs.css") << ":root { --leaked: read; }";
  const std::string files = "file://" + home.string() + "/";
  // Each document is framed, then the routes are tried inside it.
  auto tried = run_js(
      "const FILES = " + Json(files).dump() + "; const results = {};"
      "for (const doc of ['/main.js', '/favicon.png', '/deployment.json', '/index.html']) {"
      "  const frame = document.createElement('iframe');"
      "  await new Promise((done) => { frame.onload = done; frame.src = doc; document.body.appendChild(frame); });"
      "  const w = frame.contentWindow, d = frame.contentDocument, got = {};"
      "  const load = (tag, name) => new Promise((done) => {"
      "    const element = d.createElement(tag);"
      "    if (tag === 'link') { element.rel = 'stylesheet'; element.href = FILES + name; }"
      "    else element.src = FILES + name;"
      "    element.onload = () => done('load'); element.onerror = () => done('error');"
      "    d.documentElement.appendChild(element);"
      "  });"
      "  got.script = await load('script', 'prefs.js');"
      "  got.missingScript = await load('script', 'missing.js');"
      "  got.scriptValue = String(w.__leaked);"
      "  got.style = await load('link', 'prefs.css');"
      "  got.missingStyle = await load('link', 'missing.css');"
      "  got.styleValue = w.getComputedStyle(d.documentElement).getPropertyValue('--leaked').trim();"
      "  try {"
      "    const source = 'try { importScripts(' + JSON.stringify(FILES + 'prefs.js') + ');'"
      "      + ' postMessage(String(self.__leaked)); } catch (e) { postMessage(\"refused\"); }';"
      "    const worker = new w.Worker(w.URL.createObjectURL(new w.Blob([source], {type: 'text/javascript'})));"
      "    got.worker = await new Promise((done) => { worker.onmessage = (e) => done(e.data);"
      "                                               worker.onerror = () => done('error'); });"
      "  } catch (e) { got.worker = 'refused'; }"
      "  results[doc] = got; frame.remove();"
      "}"
      "return results;");
  ASSERT_TRUE(tried.is_object()) << tried.dump();
  for (const auto& [document, got] : tried.items()) {
    SCOPED_TRACE(document);
    EXPECT_EQ(got.value("scriptValue", ""), "undefined");
    EXPECT_EQ(got.value("styleValue", "?"), "");
    EXPECT_NE(got.value("worker", ""), "read");
    EXPECT_EQ(got.value("script", ""), got.value("missingScript", "")) << "a file's existence shows";
    EXPECT_EQ(got.value("style", ""), got.value("missingStyle", "")) << "a file's existence shows";
  }
  EXPECT_EQ(tried.size(), 4u);
}

// A remote page answered with a redirect to a file: address, however it is
// spelled, costs at most its own frame: the page that framed it or opened it
// runs on, as it was, in the same web process.
TEST_F(HostilePage, ARedirectToALocalFileCostsAtMostItsFrame) {
  auto* view = test_shell::main_window(*builder_)->web_view();
  int ended = 0, main_loads_ended = 0;
  const gulong watch = g_signal_connect(view, "web-process-terminated",
                                        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer n) {
                                          ++*static_cast<int*>(n);
                                        }),
                                        &ended);
  const gulong loads = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer n) {
                                          if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(n);
                                        }),
                                        &main_loads_ended);
  // The engine's UI side reads a file: address as a path: one that decodes
  // to UTF-8 and one that does not (a lone, an invalid, an overlong and a
  // surrogate sequence, in either case), with a host or none.
  const std::string spellings[] = {
      "file://" + (dir_ / "secret.txt").string(), "file:///%C3", "file:///etc/host%FFname", "file:///%80",
      "file:///%C0%AF", "file:///%ED%A0%80", "file:///%c3", "file://localhost/%C3", "file://elsewhere.example/%C3",
      "file://elsewhere.example/etc/hostname"};
  auto to_file = [this](const std::string& spelling) {
    return server_.url("/to-file?to=" + httplib::detail::encode_query_param(spelling));
  };
  auto& http = server_.server();
  http.Get("/redirecting.html", [to_file](const httplib::Request& request, httplib::Response& response) {
    const std::string target = Json(to_file(request.get_param_value("to"))).dump();
    const std::string how = request.get_param_value("how");
    const std::string script = how == "frame"    ? "const f = document.createElement('iframe'); f.src = " + target +
                                                    "; document.body.appendChild(f);"
                               : how == "opener" ? "opener.location = " + target + ";"
                                                 : "location = " + target + ";";
    response.set_content("<!doctype html><body><script>" + script + "</script>", "text/html");
  });
  auto remote = [this](const std::string& how, const std::string& spelling) {
    return server_.url("/redirecting.html?how=" + how + "&to=" + httplib::detail::encode_query_param(spelling));
  };
  auto frame_of = [](const std::string& url) {
    return "const f = document.createElement('iframe'); f.src = " + Json(url).dump() + "; document.body.appendChild(f);";
  };
  auto popup_of = [](const std::string& url) { return "open(" + Json(url).dump() + ", '_blank', 'width=300,height=200');"; };
  struct Route {
    const char* name;
    std::function<std::string(const std::string&)> script;  // run in the interface, for one spelling
    // The route takes the main window's own navigation, which the next
    // spelling's would cancel: one spelling at a time, to the load's end.
    bool one_at_a_time = false;
  };
  const Route routes[] = {
      {"a remote frame's own frame", [&](const std::string& s) { return frame_of(remote("frame", s)); }},
      {"a remote frame's own address", [&](const std::string& s) { return frame_of(remote("self", s)); }},
      {"a remote popup's own address", [&](const std::string& s) { return popup_of(remote("self", s)); }},
      {"a remote popup's opener", [&](const std::string& s) { return popup_of(remote("opener", s)); }, true},
      {"the interface's frame", [&](const std::string& s) { return frame_of(to_file(s)); }},
      {"the interface's popup", [&](const std::string& s) { return popup_of(to_file(s)); }},
  };
  constexpr auto kLimit = std::chrono::seconds(60);
  int served = 0, n = 0;
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    const std::string state = "unsaved " + std::to_string(++n);
    run_js("window.__unsaved = " + Json(state).dump() + "; return null;");
    for (const auto& spelling : spellings) {
      const int loads_before = main_loads_ended;
      run_js(route.script(spelling) + " return null;");
      ++served;
      if (!route.one_at_a_time) continue;
      ASSERT_TRUE(pump_until([&] { return main_loads_ended > loads_before || ended > 0; }, kLimit)) << spelling;
    }
    // A process that ended takes the pages that were to ask with it.
    ASSERT_TRUE(pump_until([&] { return redirects_to_file_.load() >= served || ended > 0; }, kLimit));
    settle();
    EXPECT_EQ(ended, 0) << "the web process ended";
    EXPECT_EQ(run_js("return window.__unsaved ?? null;"), state);
    EXPECT_TRUE(is_app_page(webkit_web_view_get_uri(view))) << webkit_web_view_get_uri(view);
    for (const auto& window : builder_->app()->windows())
      if (window->label() != "main") (void)window->close();
    run_js("document.querySelectorAll('iframe').forEach((f) => f.remove()); return null;");
    if (ended > 0) break;  // the page was loaded again: the next routes would tell nothing
  }
  // The page loaded again after its process ended is in a new process, which
  // such a redirect ends no more than the first.
  const int ended_before = ended;
  webkit_web_view_terminate_web_process(view);
  ASSERT_TRUE(pump_until([&] { return ended == ended_before + 1; }));
  ASSERT_TRUE(test_shell::wait_for_fixture_page(*builder_));
  run_js("window.__unsaved = 'in a new process'; return null;");
  for (const char* spelling : {"file:///etc/hostname", "file:///%C3"}) run_js(frame_of(to_file(spelling)) + " return null;");
  served += 2;
  ASSERT_TRUE(pump_until([&] { return redirects_to_file_.load() >= served || ended > ended_before + 1; }, kLimit));
  settle();
  EXPECT_EQ(ended, ended_before + 1) << "the new web process ended";
  EXPECT_EQ(run_js("return window.__unsaved ?? null;"), "in a new process");
  g_signal_handler_disconnect(view, watch);
  g_signal_handler_disconnect(view, loads);
}

}  // namespace
}  // namespace quillmor::shell::gtk
