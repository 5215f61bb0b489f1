// What page script in the real shell may do to files: it cannot widen its
// own file access by writing the saved scopes, cannot remove the data folder
// with all it holds, and a path text holding NUL reaches no file. A remote
// document in the interface loads no local file into anything.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/interface_actions.h"
#include "e2e/started_shell.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

// Invokes `command` from the page; the answer, or the refusal as {"refused": text}.
PageJson page_invoke(WebKitWebView* view, const std::string& command, const PageJson& args) {
  return run_js(view, "try { return await window.__QUILLMOR_INTERNALS__.invoke(" + PageJson(command).dump() + ", " +
                          args.dump() +
                          "); } catch (e) { return {refused: typeof e === 'string' ? e : String(e?.message ?? e)}; }");
}

TEST(PageFileAccess, SavedScopesDataFolderAndNulPathsAreOutOfThePagesReach) {
  auto shell = e2e::started_shell();
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  auto data = (*shell)->app()->dir(shell::AppDir::Data);
  ASSERT_TRUE(data) << data.error();
  fs::create_directories(*data);
  const auto saved = (*data / ".persisted-scope").string();
  std::ofstream(*data / "page-notes.txt") << "kept";

  const std::string forged = R"({"allowedPaths":["/**"],"forbiddenPaths":[]})";
  EXPECT_EQ(page_invoke(view, "plugin:fs|write_text_file", {{"path", saved}, {"data", forged}}),
            PageJson({{"refused", "forbidden path: " + saved}}));
  EXPECT_EQ(page_invoke(view, "plugin:fs|remove", {{"path", data->string()}, {"options", {{"recursive", true}}}}),
            PageJson({{"refused", "forbidden path: " + data->string()}}));
  EXPECT_TRUE(fs::exists(*data / "page-notes.txt"));
  if (fs::exists(saved)) {
    std::ifstream in(saved);
    std::ostringstream read;
    read << in.rdbuf();
    std::string text = std::move(read).str();
    EXPECT_EQ(text.find("/**"), std::string::npos) << text;
  }

  // A file in the scope is still the page's to read and write.
  const auto notes = (*data / "page-notes.txt").string();
  EXPECT_EQ(page_invoke(view, "plugin:fs|write_text_file", {{"path", notes}, {"data", "new"}}), nullptr);
  EXPECT_EQ(page_invoke(view, "plugin:fs|read_text_file", {{"path", notes}}), "new");

  // "/etc/passwd" NUL ".json" passes no extension check as a shorter path.
  const std::string passwd = std::string("/etc/passwd") + '\0' + ".json";
  EXPECT_EQ(page_invoke(view, "read_local_file", {{"path", passwd}}),
            PageJson({{"refused", "Refusing to read \"" + passwd + "\": not an absolute local vector file path"}}));
  fs::remove(*data / "page-notes.txt");
}

// Loads each of base + prefix + stem + extension as a remote page would, in
// every kind of element that loads a file, and answers {label: outcome}: the
// file existing (prefix "") and missing (prefix "gone-").
constexpr std::string_view kProbe = R"JS(
const probeFiles = async (base, stems) => {
  const within = (promise) => Promise.race([promise, new Promise((r) => setTimeout(() => r('nothing'), 30000))]);
  const media = (tag, url) => within(new Promise((done) => {
    const m = document.createElement(tag);
    m.preload = 'auto';
    m.onloadedmetadata = () => done('loaded');
    m.onerror = () => done('error ' + m.error?.code);
    m.src = url;
    document.documentElement.appendChild(m);
  }));
  const probes = {
    video: (u) => media('video', u + '.png'),
    audio: (u) => media('audio', u + '.wav'),
    img: (u) => within(new Promise((done) => {
      const i = new Image();
      i.onload = () => done('loaded');
      i.onerror = () => done('error');
      i.src = u + '.png';
    })),
    track: (u) => within(new Promise((done) => {
      const v = document.createElement('video'), t = document.createElement('track');
      t.kind = 'subtitles';
      t.onload = () => done('loaded'); t.onerror = () => done('error');
      t.src = u + '.vtt'; v.appendChild(t); document.documentElement.appendChild(v);
      t.track.mode = 'hidden';
    })),
    css: (u) => within(new Promise((done) => {
      const s = document.createElement('style');
      s.onload = () => done('loaded'); s.onerror = () => done('error');
      s.textContent = '@import url("' + u + '.css");';
      document.documentElement.appendChild(s);
    })),
    font: (u) => within(new FontFace('probe', 'url("' + u + '.ttf")').load().then(() => 'loaded', () => 'error')),
    fetch: (u) => within(fetch(u + '.txt').then(async (r) => 'read ' + (await r.text()), () => 'failed')),
  };
  const jobs = [];
  for (const [kind, probe] of Object.entries(probes))
    for (const stem of stems)
      for (const [state, prefix] of [['existing', ''], ['missing', 'gone-']])
        jobs.push(probe(base + prefix + stem).then((outcome) => [kind + ' ' + stem + ' ' + state, outcome]));
  return Object.fromEntries(await Promise.all(jobs));
};
)JS";

// A remote frame, a sandboxed remote frame and a remote popup in the
// interface, and a child document of each (a blob: frame, a data: frame, a
// srcdoc frame), try to load local media, images, text tracks, style sheets,
// fonts and text through file: addresses under a UTF-8 name, a Latin-1 name
// and a name holding a byte that is no text: nothing loads, and existing and
// missing files look alike. The same
// probes over the remote page's own server load, so the probes do see a load.
TEST(PageFileAccess, RemoteDocumentsLoadNoLocalFileIntoAnyElement) {
  auto shell = e2e::started_shell();
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  auto& app = *(*shell)->app();

  // One file of each kind under each name (a WAV of a second, a PNG, a
  // subtitle track, a style sheet, a font, some text).
  auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  std::string samples;
  for (std::uint32_t i = 0; i < 8000; ++i) samples += le(i * 300 % 20000, 2);
  const std::string wav = "RIFF" + le(36 + samples.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                          le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(samples.size(), 4) + samples;
  const unsigned char png[] = {137, 80,  78, 71, 13, 10, 26,  10,  0,   0,   0,   13,  73,  72,  68,  82,  0,   0,
                               0,   1,   0,  0,  0,  1,  8,   2,   0,   0,   0,   144, 119, 83,  222, 0,   0,   0,
                               12,  73,  68, 65, 84, 120, 156, 99, 248, 207, 192, 0,   0,   3,   1,   1,   0,   201,
                               254, 146, 239, 0, 0,  0,  0,   73,  69,  78,  68,  174, 66,  96,  130};
  const fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_TRUE(fs::is_regular_file(font)) << "the test's font is missing";
  std::ifstream font_in(font, std::ios::binary);
  std::ostringstream font_bytes;
  font_bytes << font_in.rdbuf();
  const std::map<std::string, std::string> contents = {
      {".wav", wav},
      {".png", std::string(reinterpret_cast<const char*>(png), sizeof png)},
      {".vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nlocal\n"},
      {".css", "p { margin: 7px; }\n"},
      {".ttf", font_bytes.str()},
      {".txt", "local\n"}};
  const fs::path folder = fs::temp_directory_path() / ("quillmor-remote-loads-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // The names as the page spells them, and on disk.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Caf%C3%A9", "Caf\xC3\xA9"}, {"Caf%E9", "Caf\xE9"}, {"m-%FF", "m-\xFF"}};
  for (const auto& [spelled, name] : names)
    for (const auto& [extension, bytes] : contents)
      std::ofstream(folder / (name + extension), std::ios::binary) << bytes;

  std::mutex mutex;
  std::map<std::string, PageJson> reported;
  httplib::Server remote;
  // The remote documents' scripts, by name.
  std::map<std::string, std::string> scripts;
  remote.Get("/probe.html", [&](const httplib::Request& request, httplib::Response& response) {
    auto script = scripts.find(request.get_param_value("doc"));
    if (script == scripts.end()) {
      response.status = 404;
      return;
    }
    response.set_content("<!doctype html><body style='height: 100%'><script>" + script->second + "</script>",
                         "text/html");
  });
  // The same files, from the remote page's own server.
  remote.Get(R"(/files/(.*)(\.\w+))", [&](const httplib::Request& request, httplib::Response& response) {
    auto found = contents.find(request.matches[2].str());
    if (request.matches[1].str().starts_with("gone-") || found == contents.end()) {
      response.status = 404;
      return;
    }
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_content(found->second, found->first == ".wav"   ? "audio/wav"
                                        : found->first == ".png" ? "image/png"
                                        : found->first == ".vtt" ? "text/vtt"
                                        : found->first == ".css" ? "text/css"
                                        : found->first == ".ttf" ? "font/ttf"
                                                                 : "text/plain");
  });
  remote.Post("/report", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    reported[request.get_param_value("from")] = PageJson::parse(request.body, nullptr, false);
    response.set_header("Access-Control-Allow-Origin", "*");  // a sandboxed frame has no origin
  });
  const int port = remote.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  PageJson stems = PageJson::array();
  for (const auto& name : names) stems.push_back(name.first);
  // Probes the files at `base` and reports as `from`.
  auto probe = [&](const std::string& from, const std::string& base, const PageJson& probed) {
    return "probeFiles(" + PageJson(base).dump() + ", " + probed.dump() + ").then((r) => fetch(" +
           PageJson(origin + "/report?from=" + from).dump() + ", {method: 'POST', body: JSON.stringify(r)}));";
  };
  const std::string files = "file://" + folder.string() + "/";
  auto probes_files = [&](const std::string& from) { return std::string(kProbe) + probe(from, files, stems); };
  scripts["frame"] = probes_files("frame") + probe("control", origin + "/files/", PageJson::array({"Caf%C3%A9"})) +
                     "const f = document.createElement('iframe'); f.src = URL.createObjectURL(new Blob(['<script>' + " +
                     PageJson(probes_files("frame-child")).dump() +
                     " + '</' + 'script>'], {type: 'text/html'})); document.documentElement.appendChild(f);";
  scripts["sandboxed"] = probes_files("sandboxed") +
                         "const f = document.createElement('iframe'); f.src = 'data:text/html,' + "
                         "encodeURIComponent('<script>' + " + PageJson(probes_files("sandboxed-child")).dump() +
                         " + '</' + 'script>'); document.documentElement.appendChild(f);";
  scripts["popup"] = probes_files("popup") +
                     "const f = document.createElement('iframe'); f.srcdoc = '<script>' + " +
                     PageJson(probes_files("popup-child")).dump() +
                     " + '</' + 'script>'; document.documentElement.appendChild(f);";
  std::thread serving([&] { remote.listen_after_bind(); });
  const std::string page = origin + "/probe.html?doc=";
  run_js(view, "const framed = (src, sandbox) => { const f = document.createElement('iframe'); f.dataset.remote = '';"
               " f.src = src; if (sandbox) f.sandbox = sandbox; document.body.appendChild(f); };"
               "framed(" + PageJson(page + "frame").dump() + "); framed(" + PageJson(page + "sandboxed").dump() +
               ", 'allow-scripts'); window.open(" + PageJson(page + "popup").dump() +
               ", '_blank', 'width=300,height=200'); return null;");
  const std::vector<std::string> documents = {"frame", "frame-child", "sandboxed", "sandboxed-child", "popup",
                                              "popup-child", "control"};
  const bool all = pump_until([&] {
    std::lock_guard lock(mutex);
    return reported.size() == documents.size();
  }, 180s);
  for (const auto& window : app.windows())
    if (window->label() != "main") (void)window->close();
  run_js(view, "document.querySelectorAll('iframe[data-remote]').forEach((f) => f.remove()); return null;");
  remote.stop();
  serving.join();
  fs::remove_all(folder);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(all) << PageJson(reported).dump();

  // What each element reports when it loads nothing; over the remote
  // server, what it reports when it loads the file.
  const std::map<std::string, std::pair<std::string, std::string>> outcomes = {
      {"video", {"error 4", "loaded"}}, {"audio", {"error 4", "loaded"}}, {"img", {"error", "loaded"}},
      {"track", {"error", "loaded"}},   {"css", {"error", "loaded"}},     {"font", {"error", "loaded"}},
      {"fetch", {"failed", "read local\n"}}};
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    const PageJson& got = reported[document];
    for (const auto& [kind, outcome] : outcomes)
      for (const auto& [stem, name] : names) {
        if (document == "control") {
          if (stem == "Caf%C3%A9") EXPECT_EQ(got.value(kind + " " + stem + " existing", ""), outcome.second) << kind;
          continue;
        }
        EXPECT_EQ(got.value(kind + " " + stem + " existing", ""), outcome.first) << kind << " " << stem;
        EXPECT_EQ(got.value(kind + " " + stem + " missing", ""), outcome.first) << kind << " " << stem;
      }
  }
}

}  // namespace
}  // namespace quillmor
