// The bridge between a real WebKitGTK view and the command table: calls,
// answers, channels, events, the security policy, the local-file scheme,
// page loads and popup windows. Runs under a virtual display.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/command_table.h"
#include "commands/command_wrappers.h"
#include "app/startup.h"
#include "cloud/sealed_webviews.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/webview_window.h"
#include "support/page_driver.h"

namespace quillmor::shell::gtk {
namespace {

using core::Json;
using test_support::PageJson;
using test_support::pump_until;
using namespace std::chrono_literals;

std::atomic<int> g_counted_calls{0};

// Extra commands the tests call besides the real table.
bool test_commands(CommandCall& call) {
  if (call.command == "test_bytes") {
    call.resolver.resolve(CommandReply::of_bytes({1, 2, 3, 250}));
  } else if (call.command == "test_count") {
    call.resolver.resolve(CommandReply::of_json_text(std::to_string(++g_counted_calls)));
  } else if (call.command == "test_channel") {
    // Sends five numbered messages from a runtime task, then answers.
    commands::invoke_async(call, "", [](commands::ArgReader& a, commands::AsyncContext&) -> runtime::Task<commands::Outcome> {
      auto channel = a.channel("onEvent");
      if (a.failed()) co_return commands::argument_failure(a);
      for (int n = 0; n < 5; ++n) (void)channel.send(Json{{"n", n}});
      co_return Json(nullptr);
    });
  } else {
    return app::invoke_handler(call);
  }
  return true;
}

class Webview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    builder_ = new GtkBuilder({"webview_tests"}, false);
    app::configure(*builder_, {});
    builder_->invoke_handler(test_commands);
    auto built = builder_->build(config::build_app_context(assets::embedded_asset_table()));
    ASSERT_TRUE(built.has_value()) << built.error();
    auto started = builder_->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    wait_for_page();
  }

  static std::shared_ptr<GtkWebviewWindow> main_window() {
    return std::dynamic_pointer_cast<GtkWebviewWindow>(builder_->app()->window("main"));
  }

  static PageJson run_js(const std::string& body) { return test_support::run_js(main_window()->web_view(), body); }

  static void wait_for_page() {
    ASSERT_TRUE(pump_until([] {
      auto window = main_window();
      return window && run_js("return window.__fixtureReady === true;") == PageJson(true);
    }));
  }

  static GtkBuilder* builder_;
};

GtkBuilder* Webview::builder_ = nullptr;

TEST_F(Webview, InvokeAnswersJsonBytesAndRejections) {
  EXPECT_EQ(run_js("return await window.__QUILLMOR_INTERNALS__.invoke('take_pending_project_paths');"),
            PageJson::array());
  EXPECT_EQ(run_js("const b = await window.__QUILLMOR_INTERNALS__.invoke('test_bytes');"
                   "return Array.from(new Uint8Array(b));"),
            PageJson::array({1, 2, 3, 250}));
  EXPECT_EQ(run_js("try { await window.__QUILLMOR_INTERNALS__.invoke('read_local_file', {}); return 'resolved'; }"
                   "catch (e) { return e; }"),
            "invalid args `path` for command `read_local_file`: command read_local_file missing required key path");
  EXPECT_EQ(run_js("try { await window.__QUILLMOR_INTERNALS__.invoke('no_such_command'); return 'resolved'; }"
                   "catch (e) { return e; }"),
            "Command no_such_command not found");
}

TEST_F(Webview, CallWithAWrongKeyIsNeitherRunNorAnswered) {
  int before = g_counted_calls;
  auto outcome = run_js(
      "const call = fetch('ipc://localhost/test_count', {method: 'POST', body: '{}',"
      "  headers: {'Content-Type': 'application/json', 'Quillmor-Invoke-Key': 'not-the-key'}})"
      "  .then(() => 'answered', () => 'failed');"
      "return await Promise.race([call, new Promise(r => setTimeout(() => r('no answer'), 700))]);");
  EXPECT_EQ(outcome, "no answer");
  EXPECT_EQ(g_counted_calls.load(), before);
}

TEST_F(Webview, ChannelMessagesArriveNumberedThenTheEndMarker) {
  auto seen = run_js(
      "const internals = window.__QUILLMOR_INTERNALS__;"
      "const got = [];"
      "let ended;"
      "const finished = new Promise(r => ended = r);"
      "const id = internals.transformCallback(m => { got.push(m); if (m.end) ended(); });"
      "await internals.invoke('test_channel', {onEvent: '__QUILLMOR_CHANNEL__:' + id});"
      "await Promise.race([finished, new Promise(r => setTimeout(r, 5000))]);"
      "return got;");
  PageJson expected = PageJson::array();
  for (int n = 0; n < 5; ++n) expected.push_back(PageJson{{"index", n}, {"message", PageJson{{"n", n}}}});
  expected.push_back(PageJson{{"index", 5}, {"end", true}});
  EXPECT_EQ(seen, expected);
}

TEST_F(Webview, EmittedEventReachesTheListener) {
  run_js(
      "const internals = window.__QUILLMOR_INTERNALS__;"
      "window.__events = [];"
      "const handler = internals.transformCallback(e => window.__events.push(e));"
      "await internals.invoke('plugin:event|listen', {event: 'open-project-files', target: {kind: 'Any'}, handler});"
      "return null;");
  ASSERT_TRUE(builder_->app()->emit("open-project-files", nullptr).has_value());
  EXPECT_TRUE(pump_until([] { return run_js("return window.__events.length;") == PageJson(1); }));
  auto event = run_js("return window.__events[0];");
  EXPECT_EQ(event["event"], "open-project-files");
  EXPECT_TRUE(event["payload"].is_null());
}

TEST_F(Webview, ContentSecurityPolicyIsInForce) {
  auto header = run_js("const r = await fetch('/index.html'); return r.headers.get('Content-Security-Policy');");
  ASSERT_TRUE(header.is_string());
  EXPECT_NE(header.get<std::string>().find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  auto inline_ran = run_js(
      "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
      "document.body.appendChild(s); await new Promise(r => setTimeout(r, 50));"
      "return window.__inlineRan === true;");
  EXPECT_EQ(inline_ran, false);
}

TEST_F(Webview, LocalFileSchemeServesOnlyWhatIsInScope) {
  auto dir = std::filesystem::temp_directory_path() / "quillmor-webview-scope";
  std::filesystem::create_directories(dir);
  auto allowed = dir / "raster.tif", other = dir / "other.tif";
  std::ofstream(allowed) << "0123456789";
  std::ofstream(other) << "secret";
  builder_->app()->asset_scope().allow_file(allowed);
  auto fetch_status = [](const std::filesystem::path& path, const std::string& headers) {
    return run_js("const r = await fetch(window.__QUILLMOR_INTERNALS__.convertFileSrc(" + Json(path.string()).dump() +
                  "), {headers: " + headers + "}); return [r.status, await r.text()];");
  };
  EXPECT_EQ(fetch_status(other, "{}")[0], 403);
  EXPECT_EQ(fetch_status(allowed, "{}"), PageJson::array({200, "0123456789"}));
  EXPECT_EQ(fetch_status(allowed, "{Range: 'bytes=2-4'}"), PageJson::array({206, "234"}));
  std::filesystem::remove_all(dir);
}

TEST_F(Webview, ReloadRunsThePageLoadHookAgain) {
  run_js("await window.__QUILLMOR_INTERNALS__.invoke('secure_store_seal'); return null;");
  EXPECT_TRUE(cloud::is_webview_sealed("main"));
  run_js("window.__fixtureReady = false; return null;");
  webkit_web_view_reload(main_window()->web_view());
  wait_for_page();
  EXPECT_FALSE(cloud::is_webview_sealed("main"));
}

TEST_F(Webview, WindowOpenMakesAnOauthPopup) {
  run_js("window.open('about:blank', '_blank', 'width=420,height=320'); return null;");
  ASSERT_TRUE(pump_until([] { return builder_->app()->window("oauthPopup0") != nullptr; }));
  auto popup = builder_->app()->window("oauthPopup0");
  EXPECT_EQ(popup->title().value(), "about:blank");
  EXPECT_TRUE(popup->close().has_value());
}

// Answers the first message dialog on screen with `response` (from inside
// the dialog's own loop).
gboolean answer_message_dialog(gpointer response) {
  GList* windows = gtk_window_list_toplevels();
  bool answered = false;
  for (GList* item = windows; item && !answered; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      gtk_dialog_response(GTK_DIALOG(item->data), GPOINTER_TO_INT(response));
      answered = true;
    }
  }
  g_list_free(windows);
  return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST_F(Webview, ConfirmBecomesANativeMessageDialog) {
  for (auto [response, expected] : {std::pair{GTK_RESPONSE_OK, true}, std::pair{GTK_RESPONSE_CANCEL, false}}) {
    g_timeout_add(50, answer_message_dialog, GINT_TO_POINTER(response));
    EXPECT_EQ(run_js("return await window.confirm('Discard the edits?');"), PageJson(expected));
  }
}

}  // namespace
}  // namespace quillmor::shell::gtk
