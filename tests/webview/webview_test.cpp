// The bridge between a real WebKitGTK view and the command table: calls,
// answers, channels, events, the security policy, the local-file scheme,
// page loads and popup windows. Runs under a virtual display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "cloud/sealed_webviews.h"
#include "shell/gtk/schemes.h"
#include "webview/webview_shell.h"

namespace quillmor::shell::gtk {
namespace {

using core::Json;
using test_support::PageJson;
using test_support::pump_until;
using namespace std::chrono_literals;

using test_shell::g_counted_calls;

class Webview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { builder_ = &test_shell::webview_shell(); }

  static std::shared_ptr<GtkWebviewWindow> main_window() { return test_shell::main_window(*builder_); }

  static PageJson run_js(const std::string& body) { return test_support::run_js(main_window()->web_view(), body); }

  static void wait_for_page() { ASSERT_TRUE(test_shell::wait_for_fixture_page(*builder_)); }

  // The page opens `url` in a new window: the popup the shell made for it,
  // labelled "oauthPopup" and a number (popups of earlier tests count too).
  static std::shared_ptr<GtkWebviewWindow> open_popup(const std::string& url) {
    std::set<std::string> before;
    for (const auto& window : builder_->app()->windows()) before.insert(window->label());
    run_js("window.open(" + Json(url).dump() + ", '_blank', 'width=420,height=320'); return null;");
    std::shared_ptr<GtkWebviewWindow> popup;
    pump_until([&] {
      for (const auto& window : builder_->app()->windows()) {
        auto label = window->label();
        if (!before.contains(label) && label.starts_with("oauthPopup") && label.size() > 10 &&
            label.find_first_not_of("0123456789", 10) == std::string::npos)
          popup = std::dynamic_pointer_cast<GtkWebviewWindow>(window);
      }
      return popup != nullptr;
    });
    return popup;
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

// Refused at once, as a failed load: a request kept unanswered would keep
// its body in memory.
TEST_F(Webview, CallWithAWrongKeyIsNeitherRunNorAnswered) {
  int before = g_counted_calls;
  auto outcome = run_js(
      "const call = fetch('ipc://localhost/test_count', {method: 'POST', body: '{}',"
      "  headers: {'Content-Type': 'application/json', 'Quillmor-Invoke-Key': 'not-the-key'}})"
      "  .then(() => 'answered', () => 'failed');"
      "return await Promise.race([call, new Promise(r => setTimeout(() => r('no answer'), 700))]);");
  EXPECT_EQ(outcome, "failed");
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

TEST_F(Webview, LocalFileSchemeServesTheAppsPagesWorkersAndCorsImages) {
  auto dir = std::filesystem::temp_directory_path() / "quillmor-webview-own-uses";
  std::filesystem::create_directories(dir);
  const unsigned char png[] = {137, 80,  78, 71, 13, 10, 26,  10,  0,   0,   0,   13,  73,  72,  68,  82,  0,   0,
                               0,   1,   0,  0,  0,  1,  8,   2,   0,   0,   0,   144, 119, 83,  222, 0,   0,   0,
                               12,  73,  68, 65, 84, 120, 156, 99, 248, 207, 192, 0,   0,   3,   1,   1,   0,   201,
                               254, 146, 239, 0, 0,  0,  0,   73,  69,  78,  68,  174, 66,  96,  130};
  std::ofstream(dir / "photo.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
  std::ofstream(dir / "raster.tif") << "GTIF raster bytes";
  builder_->app()->asset_scope().allow_directory(dir, false);
  auto url = [](const std::filesystem::path& path) {
    return "window.__QUILLMOR_INTERNALS__.convertFileSrc(" + Json(path.string()).dump() + ")";
  };
  // A raster read by a worker (as raster decoders do), a photo shown in an image.
  auto worker = run_js(
      "const source = 'onmessage = async (e) => { const r = await fetch(e.data, {headers: {Range: \"bytes=0-3\"}});"
      " postMessage([r.status, await r.text()]); };';"
      "const worker = new Worker(URL.createObjectURL(new Blob([source], {type: 'text/javascript'})));"
      "const answer = new Promise((done) => { worker.onmessage = (e) => done(e.data); });"
      "worker.postMessage(" + url(dir / "raster.tif") + "); return await answer;");
  EXPECT_EQ(worker, PageJson::array({206, "GTIF"}));
  // An image loaded as a CORS request, which names the page's origin; a plain
  // image load names none, as any frame's does, and is refused.
  auto image = [&](const char* cross_origin) {
    return run_js(std::string("const image = new Image();") + (cross_origin ? "image.crossOrigin = 'anonymous';" : "") +
                  "image.src = " + url(dir / "photo.png") +
                  "; await image.decode().catch(() => {}); return [image.naturalWidth, image.naturalHeight];");
  };
  EXPECT_EQ(image("anonymous"), PageJson::array({1, 1}));
  EXPECT_EQ(image(nullptr), PageJson::array({0, 0}));
  std::filesystem::remove_all(dir);
}

// Descriptors of this process open on `file`.
std::size_t descriptors_on(const std::filesystem::path& file) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == file) ++count;
  }
  return count;
}

// A sparse file of `size` bytes in `dir`, readable through the local-file
// scheme: mostly a hole, with marks at its start, its middle and its end.
std::filesystem::path marked_sparse_file(GtkBuilder& builder, const std::filesystem::path& dir, std::size_t size) {
  std::filesystem::create_directories(dir);
  const auto file = dir / "large.tif";
  {
    std::ofstream out(file, std::ios::binary);
    for (auto [at, mark] : {std::pair{std::size_t{0}, "<start>>"}, {size / 2, "<middle>"}, {size - 8, "<<end>>>"}}) {
      out.seekp(static_cast<std::streamoff>(at));
      out << mark;
    }
  }
  std::filesystem::resize_file(file, size);
  builder.app()->asset_scope().allow_file(file);
  return file;
}

// The most descriptors open on a file, looked at every 5 ms while it lives.
class DescriptorWatch {
 public:
  explicit DescriptorWatch(std::filesystem::path file) : file_(std::move(file)) {
    source_ = g_timeout_add(5, [](gpointer data) -> gboolean {
      auto& self = *static_cast<DescriptorWatch*>(data);
      self.most_ = std::max(self.most_, descriptors_on(self.file_));
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~DescriptorWatch() { g_source_remove(source_); }
  std::size_t most() const { return most_; }

 private:
  std::filesystem::path file_;
  std::size_t most_ = 0;
  guint source_ = 0;
};

// The page starts many fetches of one file and reads none of the bodies for
// a while: the shell holds only a few of them open at once, the others wait
// their turn, the shell's memory stays far below what the answers add up
// to, and every answer comes whole and byte for byte right.
TEST_F(Webview, LocalFileStreamsAreBoundedAndEachCompletes) {
  auto dir = std::filesystem::temp_directory_path() / "quillmor-webview-streams";
  constexpr std::size_t kSize = 4u << 20;
  const auto file = marked_sparse_file(*builder_, dir, kSize);

  const std::size_t before = test_shell::resident_with_fresh_peak();
  std::size_t most_open = 0;
  PageJson got;
  {
    DescriptorWatch watch(file);
    got = test_support::run_js(main_window()->web_view(),
        "const url = window.__QUILLMOR_INTERNALS__.convertFileSrc(" + Json(file.string()).dump() + ");"
        "const responses = await Promise.all(Array.from({length: 48}, () => fetch(url)));"
        "await new Promise((done) => setTimeout(done, 1000));"
        "const text = (bytes, at) => String.fromCharCode(...bytes.subarray(at, at + 8));"
        "const seen = new Set();"
        "for (const r of responses) {"
        "  const bytes = new Uint8Array(await r.arrayBuffer());"
        "  seen.add([r.status, bytes.length, text(bytes, 0), text(bytes, bytes.length / 2), text(bytes, bytes.length - 8),"
        "            bytes.subarray(8, bytes.length / 2).every((b) => b === 0)].join(' '));"
        "}"
        "return [...seen];",
        180s);
    most_open = watch.most();
  }
  const std::size_t peak = test_shell::status_bytes("VmHWM:");
  std::printf("48 fetches of a 4 MiB file: at most %zu descriptors on it at once; shell resident %zu MiB before, "
              "peak %zu MiB\n", most_open, before >> 20, peak >> 20);
  // The answers add up to 192 MiB; handed to the engine unpaced, 100-430 MiB
  // of them piled up in the shell.
  EXPECT_LT(peak, before + (64u << 20));
  EXPECT_EQ(got, PageJson::array({"200 4194304 <start>> <middle> <<end>>> true"}));
  EXPECT_GT(most_open, 0u);
  EXPECT_LE(most_open, kMaxOpenAssetStreams);
  EXPECT_TRUE(pump_until([&] { return descriptors_on(file) == 0; }, 10s));
  std::filesystem::remove_all(dir);
}

// Readers that take the first piece of a large file and stop: the engine
// would go on pulling the file into the shell as fast as it can read it
// (over 1 GiB in 15 s unpaced); the shell holds little more than before, and
// the files are let go once the page gives the readers up.
TEST_F(Webview, StoppedReadersOfALargeFileDoNotFillTheShell) {
  auto dir = std::filesystem::temp_directory_path() / "quillmor-webview-stopped";
  const auto file = marked_sparse_file(*builder_, dir, std::size_t{900} << 20);

  const std::size_t before = test_shell::resident_with_fresh_peak();
  auto got = test_support::run_js(main_window()->web_view(),
      "const url = window.__QUILLMOR_INTERNALS__.convertFileSrc(" + Json(file.string()).dump() + ");"
      "const readers = (await Promise.all([0, 1, 2].map(() => fetch(url)))).map((r) => r.body.getReader());"
      "const first = await Promise.all(readers.map((reader) => reader.read()));"
      "await new Promise((done) => setTimeout(done, 6000));"
      "await Promise.all(readers.map((reader) => reader.cancel()));"
      "return first.map((piece) => String.fromCharCode(...piece.value.subarray(0, 8)));",
      // While its readers are stopped, the web process takes in what the
      // paced streams give it, its main thread busy with that: on a loaded
      // machine the page's 6 s wait ends many seconds late.
      300s);
  const std::size_t peak = test_shell::status_bytes("VmHWM:");
  std::printf("three stopped readers of a 900 MiB file for 6 s: shell resident %zu MiB before, peak %zu MiB\n",
              before >> 20, peak >> 20);
  EXPECT_EQ(got, PageJson::array({"<start>>", "<start>>", "<start>>"}));
  EXPECT_LT(peak, before + (64u << 20));
  EXPECT_TRUE(pump_until([&] { return descriptors_on(file) == 0; }, 10s));
  std::filesystem::remove_all(dir);
}

// A script message as the bridge's fallback posts it: through the relay of
// the bridge's own script world. `envelope` is JS text that evaluates to the
// message text; `ok` and `error` name the page's callbacks.
std::string script_message_call(const std::string& envelope) {
  return "const internals = window.__QUILLMOR_INTERNALS__;"
         "const answer = new Promise((resolve) => {"
         "  const ok = internals.transformCallback((v) => resolve(['ok', v]), true);"
         "  const error = internals.transformCallback((v) => resolve(['error', v]), true);"
         "  document.dispatchEvent(new CustomEvent('quillmor-ipc-message', {detail: " + envelope + "}));"
         "});"
         "return await Promise.race([answer, new Promise((r) => setTimeout(() => r('no answer'), 5000))]);";
}

TEST_F(Webview, DeepArgumentsAreRefusedAtEveryEntryPoint) {
  // 100,000 levels once crashed the program in the first copy of the value.
  struct EntryPoint {
    const char* command;
    const char* before;  // the arguments up to the deep value
    const char* key;
  };
  const std::string key = Json(builder_->app()->invoke_key().text()).dump();
  const std::string deep = "'['.repeat(100000) + ']'.repeat(100000)";
  for (auto [command, before, argument] : {EntryPoint{"plugin:event|emit", R"({"event":"deep","payload":)", "payload"},
                                           EntryPoint{"plugin:fs|write_file", R"({"path":"/tmp/deep","data":)", "data"}}) {
    SCOPED_TRACE(command);
    std::string expected = std::string("invalid args `") + argument + "` for command `" + command +
                           "`: nested deeper than 512 levels";
    std::string arguments = Json(before).dump() + " + " + deep + " + '}'";
    auto via_scheme = run_js(
        "const r = await fetch('ipc://localhost/' + encodeURIComponent(" + Json(command).dump() + "), {method: 'POST',"
        " headers: {'Content-Type': 'application/json', 'Quillmor-Invoke-Key': " + key + "}, body: " + arguments + "});"
        "return [r.status, await r.json()];");
    EXPECT_EQ(via_scheme, PageJson::array({400, expected}));
    auto via_message = run_js(script_message_call(
        "'{\"cmd\":' + JSON.stringify(" + Json(command).dump() + ") + ',\"callback\":' + ok + ',\"error\":' + error +"
        " ',\"key\":' + JSON.stringify(" + key + ") + ',\"payload\":' + " + arguments + " + '}'"));
    EXPECT_EQ(via_message, PageJson::array({"error", expected}));
  }
  // The program still answers.
  EXPECT_EQ(run_js("return await window.__QUILLMOR_INTERNALS__.invoke('take_pending_project_paths');"),
            PageJson::array());
}

TEST_F(Webview, ScriptMessagesAnswerAsTheSchemeDoes) {
  // The fallback answers as the scheme does, bytes included.
  const std::string key = Json(builder_->app()->invoke_key().text()).dump();
  auto envelope = [&](const std::string& command, const std::string& rest) {
    return "JSON.stringify({cmd: " + Json(command).dump() + ", callback: ok, error, key: " + key + rest + "})";
  };
  EXPECT_EQ(run_js(script_message_call(envelope("test_bytes", ""))),
            PageJson::array({"ok", {{"__quillmorBytes", {1, 2, 3, 250}}}}));
  EXPECT_EQ(run_js(script_message_call(envelope("test_count", ", bytes: true, payload: [1, 'x']"))),
            PageJson::array({"error", "IPC: the bytes payload is not an array of byte values: byte array element 1 "
                                      "is a string, not an integer from 0 to 255"}));
}

TEST_F(Webview, ScriptMessagesAreThoseOfTheWebViewThatPostedThem) {
  // A popup showing one of the application's pages calls as itself: plugin
  // commands and own commands are the main window's alone, by either way in.
  const std::string key = Json(builder_->app()->invoke_key().text()).dump();
  auto envelope = [&](const std::string& command) {
    return "JSON.stringify({cmd: " + Json(command).dump() + ", callback: ok, error, key: " + key + "})";
  };
  auto popup = open_popup("/oauth-callback.html");
  ASSERT_TRUE(popup);
  ASSERT_TRUE(pump_until([&] {
    return test_support::run_js(popup->web_view(), "return !!window.__QUILLMOR_INTERNALS__;") == true;
  }));
  auto in_popup = [&](const std::string& body) { return test_support::run_js(popup->web_view(), body); };
  const std::string plugin_command = "plugin:app|version";
  const std::string refusal = "Command " + plugin_command + " not allowed by ACL";
  EXPECT_EQ(in_popup(script_message_call(envelope(plugin_command))), PageJson::array({"error", refusal}));
  EXPECT_EQ(in_popup("try { await window.__QUILLMOR_INTERNALS__.invoke(" + Json(plugin_command).dump() +
                     "); return 'admitted'; } catch (e) { return e; }"),
            refusal);
  const std::string own_refusal = "Command take_pending_project_paths not allowed by ACL";
  EXPECT_EQ(in_popup(script_message_call(envelope("take_pending_project_paths"))),
            PageJson::array({"error", own_refusal}));
  EXPECT_EQ(in_popup("try { await window.__QUILLMOR_INTERNALS__.invoke('take_pending_project_paths');"
                     " return 'admitted'; } catch (e) { return e; }"),
            own_refusal);
  EXPECT_EQ(run_js("return await window.__QUILLMOR_INTERNALS__.invoke('take_pending_project_paths');"),
            PageJson::array());
  EXPECT_TRUE(popup->close().has_value());
}

TEST_F(Webview, CallsWithoutTheKeyWriteAFewLinesThenTheirNumber) {
  // Standard error goes to a file while a page floods the shell.
  auto log = std::filesystem::temp_directory_path() / "quillmor-webview-stderr.txt";
  std::fflush(stderr);
  int saved = dup(2);
  int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  run_js("for (let n = 0; n < 300; n++) fetch('ipc://localhost/test_count', {method: 'POST', body: '{}',"
         "  headers: {'Content-Type': 'application/json', 'Quillmor-Invoke-Key': 'guess-' + n}}).catch(() => {});"
         "await new Promise((r) => setTimeout(r, 1500)); return null;");
  std::fflush(stderr);
  dup2(saved, 2);
  ::close(saved);
  ::close(file);
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("IPC: dropped")) ++lines;
  std::filesystem::remove(log);
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 6) << "one line per call would be 300";
}

TEST_F(Webview, LargeRawAnswerIsHandedToTheEngineWithoutACopy) {
  // 16 MiB of raw bytes answered from the main thread: handing them to the
  // engine adds nothing to the peak (a copy would add 16 MiB).
  const std::size_t before = test_shell::resident_with_fresh_peak();
  run_js("window.__largeRead = null; window.__QUILLMOR_INTERNALS__.invoke('test_large_bytes').then("
         "(b) => { window.__largeRead = [b.byteLength, new Uint8Array(b)[12345]]; },"
         " (e) => { window.__largeRead = String(e); }); return null;");
  PageJson got;
  EXPECT_TRUE(pump_until([&] {
    got = run_js("return window.__largeRead;");
    return !got.is_null();
  }, std::chrono::seconds(120)));
  EXPECT_EQ(got, PageJson::array({test_shell::kLargeAnswerBytes, 7}));
  const std::size_t handed_over = test_shell::g_large_answer_growth, whole = test_shell::status_bytes("VmHWM:") - before;
  std::printf("a %zu MiB raw answer: the hand-over added %zu MiB to the peak; the whole call, answer and the "
              "engine's own buffers included, %zu MiB\n",
              test_shell::kLargeAnswerBytes >> 20, handed_over >> 20, whole >> 20);
  RecordProperty("handover_peak_growth_mib", static_cast<int>(handed_over >> 20));
  EXPECT_LT(handed_over, test_shell::kLargeAnswerBytes / 4) << "the answer was copied on its way to the engine";
}

TEST_F(Webview, ReloadRunsThePageLoadHookAgain) {
  run_js("await window.__QUILLMOR_INTERNALS__.invoke('secure_store_seal'); return null;");
  EXPECT_TRUE(cloud::is_webview_sealed("main"));
  run_js("window.__fixtureReady = false; return null;");
  webkit_web_view_reload(main_window()->web_view());
  wait_for_page();
  EXPECT_FALSE(cloud::is_webview_sealed("main"));
}

// A popup the page opened on about:blank shares the page's origin and
// process; its timer may outlive a reload of the page. It must never reach the
// bridge of the page that comes next (before that page's own start-up read).
TEST_F(Webview, APopupOfAnEarlierPageNeverReachesTheNextPagesBridge) {
  const int before = g_counted_calls.load();
  run_js(R"(window.__earlierPage = true;
    const popup = window.open('about:blank', '_blank', 'width=300,height=200');
    const code = `setInterval(() => {
      try {
        const page = opener;
        if (!page || page.__earlierPage || !page.__QUILLMOR_INTERNALS__ || window.__called) return;
        window.__called = true;
        page.__QUILLMOR_INTERNALS__.invoke('test_count');
        page.__QUILLMOR_INTERNALS__.invoke('secure_store_get_many', {accounts: []});
      } catch (e) {}
    }, 1);`;
    const script = popup.document.createElement('script');
    script.src = URL.createObjectURL(new Blob([code], {type: 'text/javascript'}));
    popup.document.documentElement.appendChild(script);
    return null;)");
  pump_until([] { return false; }, 300ms);
  run_js("window.__fixtureReady = false; location.reload(); return null;");
  wait_for_page();
  pump_until([] { return false; }, 1500ms);
  EXPECT_EQ(g_counted_calls.load(), before) << "a popup of the earlier page called the new page's bridge";
  EXPECT_FALSE(cloud::is_webview_sealed("main")) << "a popup of the earlier page read the new page's credentials";
}

// A script that has not finished when its wait ends answers an error; its
// late result then arrives while the loop runs for something else, and must
// not touch the wait that is over.
TEST_F(Webview, AScriptThatOutlivesItsWaitIsDroppedSafely) {
  auto late = test_support::run_js(main_window()->web_view(),
                                   "await new Promise((done) => setTimeout(done, 400)); return 'late';", 50ms);
  EXPECT_TRUE(late.contains("jsError")) << late.dump();
  // Other stack frames take the place of the finished wait's meanwhile.
  std::string filler(4096, 'x');
  pump_until([] { return false; }, 1s);
  EXPECT_EQ(run_js("return 'next';"), "next");
  EXPECT_EQ(filler.size(), 4096u);
}

TEST_F(Webview, WindowOpenMakesAnOauthPopup) {
  auto popup = open_popup("about:blank");
  ASSERT_TRUE(popup);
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
