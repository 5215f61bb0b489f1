// The local servers in the real shell, as a person uses them: the processing
// and notebook servers started and stopped from the Servers panel (through
// the uv stand-in, which runs Debian's python3), and a PostgreSQL table
// added as Martin vector tiles from the Add data dialog, with Martin
// installed from a loopback HTTPS release location and drawn on the map; and
// a GeoJSON layer buffered by the processing server from the Processing panel.
// The application folders are a temporary folder of this test program's.
#include <gtest/gtest.h>

#include <cairo.h>
#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/interface_actions.h"
#include "e2e/page_snapshot.h"
#include "e2e/run_program.h"
#include "e2e/started_shell.h"
#include "servers/child_supervision.h"
#include "servers/port_listeners.h"
#include "servers/release_fixtures.h"
#include "servers/sidecar_server.h"
#include "shell/dialogs.h"
#include "support/page_driver.h"
#include "support/files.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using e2e::click;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

// A lock file the program holds open as if inherited from whatever started
// it (its descriptor is not close-on-exec); no server may hold it too.
fs::path inherited_lock;

// Set in a program that a test runs and then ends (LocalServersEndedRun):
// the file it writes once its notebook server runs. That program keeps the
// application folders and the uv of the test that started it.
constexpr const char* kEndedRunVariable = "E2E_SERVERS_ENDED_RUN";

// Before the shell starts: fresh application folders, the uv stand-in and
// the inherited lock.
void prepare_environment() {
  if (std::getenv(kEndedRunVariable)) return;
  static const bool prepared = [] {
    std::string root = (fs::temp_directory_path() / "quillmor-e2e-servers-XXXXXX").string();
    if (!::mkdtemp(root.data())) return false;
    // Removed when the program ends.
    static const test_support::RemovedAtEnd made{root};
    inherited_lock = fs::path(root) / "inherited.lock";
    if (::open(inherited_lock.c_str(), O_RDWR | O_CREAT, 0600) < 0) return false;
    for (auto [name, folder] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "config"}})
      ::setenv(name, (fs::path(root) / folder).c_str(), 1);
    ::setenv("QUILLMOR_UV", QUILLMOR_FAKE_UV, 1);
    return true;
  }();
  ASSERT_TRUE(prepared);
}

class LocalServers : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_environment();
    auto ready = e2e::ready_main_view();
    ASSERT_TRUE(ready) << ready.error();
    view_ = *ready;
  }
  // Whatever a failed test left running is stopped the way the page does it.
  void TearDown() override {
    if (!view_) return;
    run_js(view_, R"(
      document.querySelector('[data-testid=notebook-panel] button[aria-label="Close notebooks"]')?.click();
      document.querySelector('dialog button[aria-label=Close]')?.click();
      const invoke = window.__QUILLMOR_INTERNALS__.invoke;
      for (const command of ['stop_martin_server', 'stop_quillmor_sidecar', 'stop_jupyter_server'])
        await invoke(command).catch(() => null);
      return true;)");
  }

  PageJson row(const std::string& server) {
    return run_js(view_, "const row = document.querySelector('[data-server=" + server + "]');"
                         " return row ? {state: row.dataset.state, text: row.textContent} : null;");
  }
  bool row_state_is(const std::string& server, const std::string& state) {
    auto found = row(server);
    return found.is_object() && found["state"] == state;
  }
  bool open_servers_panel() {
    if (run_js(view_, "return !!document.querySelector('[data-testid=servers-panel]');") == true) return true;
    return click(view_, ".toolbar button", "Servers");
  }
  // Presses the stopped server's Start, as a person does, and waits until it runs.
  void start_from_panel(const std::string& server, std::chrono::seconds within) {
    ASSERT_TRUE(pump_until([&] { return row_state_is(server, "stopped"); })) << row(server).dump();
    ASSERT_TRUE(click(view_, "[data-server=" + server + "] button", "Start"));
    ASSERT_TRUE(pump_until([&] { return !row_state_is(server, "stopped"); }));
    ASSERT_TRUE(pump_until([&] { return !row_state_is(server, "starting"); }, within));
    ASSERT_TRUE(row_state_is(server, "running")) << row(server).dump();
  }

  WebKitWebView* view_ = nullptr;
};

// Runs `request` on a thread of its own while the page keeps running.
template <class F>
auto while_the_page_runs(F request) -> decltype(request()) {
  auto answer = std::async(std::launch::async, request);
  pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             std::chrono::seconds(30));
  return answer.get();
}

// Whether the process, or any process of its group, holds `file` open.
bool group_holds(pid_t pid, const fs::path& file) {
  pid_t group = ::getpgid(pid);
  for (const auto& process : fs::directory_iterator("/proc")) {
    std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || ::getpgid(std::stoi(name)) != group) continue;
    std::error_code error;
    for (fs::directory_iterator fd(process.path() / "fd", error), end; !error && fd != end; fd.increment(error))
      if (fs::read_symlink(fd->path(), error) == file) return true;
  }
  return false;
}

TEST_F(LocalServers, ProcessingAndNotebookServersStartAndStopFromTheServersPanel) {
  ASSERT_TRUE(open_servers_panel());
  ASSERT_NO_FATAL_FAILURE(start_from_panel("processing", std::chrono::seconds(180)));
  EXPECT_NE(row("processing")["text"].get<std::string>().find("Running at http://127.0.0.1:8765"), std::string::npos);
  EXPECT_TRUE(servers::sidecar_health_ok("http://127.0.0.1:8765"));

  ASSERT_NO_FATAL_FAILURE(start_from_panel("notebook", std::chrono::seconds(300)));
  EXPECT_NE(row("notebook")["text"].get<std::string>().find("Running at http://127.0.0.1:8766"), std::string::npos);

  // Neither server, nor any process of theirs, holds the program's other descriptors.
  for (std::uint16_t port : {servers::kSidecarPort, std::uint16_t{8766}}) {
    auto listeners = servers::listening_processes(port);
    ASSERT_FALSE(listeners.empty()) << port;
    for (pid_t pid : listeners) EXPECT_FALSE(group_holds(pid, inherited_lock)) << "port " << port << ", process " << pid;
  }

  // The notebook panel shows the running server in its frame.
  ASSERT_TRUE(click(view_, "[data-server=notebook] button", "Open notebooks"));
  auto panel = [&] {
    return run_js(view_, R"(
      const panel = document.querySelector('[data-testid=notebook-panel]');
      const frame = panel?.querySelector('iframe');
      return panel ? {text: panel.querySelector('header').textContent, src: frame?.src ?? null,
                      problem: panel.querySelector('[role=alert]')?.textContent ?? null} : null;)");
  };
  ASSERT_TRUE(pump_until([&] {
    auto state = panel();
    return state.is_object() && state["src"].is_string() &&
           state["text"].get<std::string>().find("Loading notebook") == std::string::npos;
  }, std::chrono::seconds(60))) << panel().dump();
  std::string src = panel()["src"];
  const std::string lab = "http://127.0.0.1:8766/lab?token=";
  ASSERT_EQ(src.rfind(lab, 0), 0u) << src;
  std::string token = src.substr(lab.size());

  // A notebook's command reaches the window through the relay and comes back.
  httplib::Client notebook("127.0.0.1", 8766);
  notebook.set_read_timeout(std::chrono::seconds(10));
  PageJson answer;
  ASSERT_TRUE(pump_until([&] {
    auto reply = while_the_page_runs([&] {
      return notebook.Post("/quillmor/relay/command", {{"Authorization", "token " + token}},
                           R"({"method":"getView"})", "application/json");
    });
    if (!reply || reply->status != 200) return false;
    answer = PageJson::parse(reply->body);
    return true;
  }, std::chrono::seconds(30))) << "the relay did not answer";
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["center"].size(), 2u) << answer.dump();
  auto refused = while_the_page_runs([&] {
    return notebook.Post("/quillmor/relay/command", {{"Authorization", "token wrong"}}, R"({"method":"getView"})",
                         "application/json");
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  ASSERT_TRUE(click(view_, "[data-testid=notebook-panel] button", "×"));
  // One panel at a time: the notebook panel closed the Servers panel.
  ASSERT_TRUE(open_servers_panel());
  ASSERT_TRUE(pump_until([&] { return click(view_, "[data-server=notebook] button", "Stop"); }));
  ASSERT_TRUE(pump_until([&] { return row_state_is("notebook", "stopped"); }, std::chrono::seconds(30)))
      << row("notebook").dump();
  ASSERT_TRUE(click(view_, "[data-server=processing] button", "Stop"));
  ASSERT_TRUE(pump_until([&] { return row_state_is("processing", "stopped"); }, std::chrono::seconds(30)))
      << row("processing").dump();
  EXPECT_FALSE(servers::sidecar_health_ok("http://127.0.0.1:8765"));
  httplib::Client after("127.0.0.1", 8766);
  after.set_connection_timeout(std::chrono::seconds(1));
  EXPECT_FALSE(after.Get("/api/status"));
}

// The program of the test below that is ended by SIGTERM, run as a process
// of its own: a person starts the notebook server from the Servers panel,
// then the program waits for its end.
class LocalServersEndedRun : public LocalServers {
 protected:
  void SetUp() override {
    if (!std::getenv(kEndedRunVariable)) GTEST_SKIP() << "run by LocalServers.ANotebookServerLeftByAnEndedProgram*";
    LocalServers::SetUp();
  }
};

TEST_F(LocalServersEndedRun, StartsTheNotebookServerAndWaitsForItsEnd) {
  ASSERT_TRUE(open_servers_panel());
  ASSERT_NO_FATAL_FAILURE(start_from_panel("notebook", std::chrono::seconds(300)));
  std::ofstream(std::getenv(kEndedRunVariable)) << "running\n";
  pump_until([] { return false; }, std::chrono::hours(1));
}

// A program ended by SIGTERM leaves its notebook server running (servers
// outlive the program); the next program's Start from the Servers panel
// clears it and starts its own, which Stop stops.
TEST_F(LocalServers, ANotebookServerLeftByAnEndedProgramIsClearedByTheNextStart) {
  fs::path running = fs::path(std::getenv("XDG_DATA_HOME")).parent_path() / "ended-run-notebook";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=LocalServersEndedRun.*";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  ::setenv(kEndedRunVariable, running.c_str(), 1);
  pid_t first = 0;
  int spawned = ::posix_spawn(&first, argv[0], nullptr, nullptr, argv.data(), environ);
  ::unsetenv(kEndedRunVariable);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  bool ended = false;
  auto first_ended = [&] { return ended || (ended = ::waitpid(first, &status, WNOHANG) == first); };
  std::set<pid_t> left;
  // Whatever a failure leaves running is ended with the test.
  struct Ending {
    std::function<void()> end;
    ~Ending() { end(); }
  } ending{[&] {
    if (!first_ended()) {
      ::kill(first, SIGKILL);
      ::waitpid(first, &status, 0);
    }
    for (pid_t pid : left)
      if (servers::listening_processes(8766).contains(pid)) ::kill(pid, SIGKILL);
  }};
  ASSERT_TRUE(pump_until([&] { return fs::exists(running) || first_ended(); }, std::chrono::seconds(480)))
      << "the first program's notebook server never ran";
  ASSERT_TRUE(fs::exists(running)) << "the first program ended with status " << status;
  left = servers::listening_processes(8766);
  ASSERT_FALSE(left.empty());

  ::kill(first, SIGTERM);
  ASSERT_TRUE(pump_until(first_ended, std::chrono::seconds(60)));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(servers::listening_processes(8766), left) << "the notebook server did not outlive its program";

  ASSERT_TRUE(open_servers_panel());
  ASSERT_NO_FATAL_FAILURE(start_from_panel("notebook", std::chrono::seconds(300)));
  auto now = servers::listening_processes(8766);
  ASSERT_FALSE(now.empty());
  for (pid_t pid : left) EXPECT_FALSE(now.contains(pid)) << "the left server " << pid << " still listens";
  ASSERT_TRUE(click(view_, "[data-server=notebook] button", "Stop"));
  ASSERT_TRUE(pump_until([&] { return row_state_is("notebook", "stopped"); }, std::chrono::seconds(30)))
      << row("notebook").dump();
  EXPECT_TRUE(servers::listening_processes(8766).empty());
}

// Whether the process is gone or reaped: not a zombie left behind.
bool reaped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto end = text.rfind(')');
  return !stat.is_open() || text.empty() || end == std::string::npos || text.substr(end + 2, 1) != "Z";
}

TEST_F(LocalServers, TheServersPanelShowsAProcessingServerThatEndedOnItsOwn) {
  ASSERT_TRUE(open_servers_panel());
  ASSERT_NO_FATAL_FAILURE(start_from_panel("processing", std::chrono::seconds(180)));
  auto listeners = servers::listening_processes(servers::kSidecarPort);
  ASSERT_FALSE(listeners.empty());
  // The recorded child leads the process group of the server it runs.
  pid_t child = ::getpgid(*listeners.begin());
  ASSERT_GT(child, 0);

  // The server ends on its own, as after a crash or a shutdown asked by another client.
  auto stopped = while_the_page_runs([] {
    httplib::Client server("127.0.0.1", servers::kSidecarPort);
    return server.Post("/shutdown", {{"x-quillmor-token", servers::sidecar_session_token()}}, "", "application/json");
  });
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(pump_until([&] { return row_state_is("processing", "failed"); }, std::chrono::seconds(30)))
      << row("processing").dump();
  EXPECT_NE(row("processing")["text"].get<std::string>().find("Quillmor sidecar ended: exit status: 0"),
            std::string::npos) << row("processing").dump();
  EXPECT_TRUE(reaped(child));
  EXPECT_FALSE(servers::sidecar_health_ok("http://127.0.0.1:8765"));

  // It starts again from the panel.
  ASSERT_TRUE(click(view_, "[data-server=processing] button", "Start"));
  ASSERT_TRUE(pump_until([&] { return row_state_is("processing", "running"); }, std::chrono::seconds(180)))
      << row("processing").dump();
}

using e2e::snapshot;
using e2e::Surface;

PageJson processing_phase(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('[data-testid=processing-panel]')?.dataset.phase ?? null;");
}

PageJson panel_text(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('[data-testid=processing-panel]')?.textContent ?? null;");
}

// What `what` answers of the raster tools form `f`; null when there is none.
PageJson raster_form(WebKitWebView* view, const std::string& what) {
  return run_js(view, "const f = document.querySelector('[data-testid=raster-form]'); return f ? " + what + " : null;");
}

// Chooses the raster tool `id` in the raster tools form.
bool choose_raster_tool(WebKitWebView* view, const std::string& id) {
  return run_js(view, "const select = document.querySelector('[data-testid=raster-form] select'); if (!select) return false;"
                      " select.value = " + PageJson(id).dump() + ";"
                      " select.dispatchEvent(new Event('change', {bubbles: true})); return true;") == true;
}

// How many pixels of the map have `rgb`, within a tolerance. `area` gives, in
// page pixels, the map canvas and the panels and controls drawn over it,
// whose pixels do not count.
int pixels_of(cairo_surface_t* surface, const PageJson& area, std::array<int, 3> rgb) {
  double scale = cairo_image_surface_get_width(surface) / area["width"].get<double>();
  struct Rect {
    double left, top, right, bottom;
  };
  auto device = [&](const PageJson& r) {
    return Rect{r["left"].get<double>() * scale, r["top"].get<double>() * scale, r["right"].get<double>() * scale,
                r["bottom"].get<double>() * scale};
  };
  Rect map = device(area["map"]);
  std::vector<Rect> over;
  for (const auto& r : area["over"]) over.push_back(device(r));
  auto inside = [](const Rect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; };
  int count = 0;
  for (int y = 0; y < cairo_image_surface_get_height(surface); ++y) {
    auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface) +
                                                       y * cairo_image_surface_get_stride(surface));
    for (int x = 0; x < cairo_image_surface_get_width(surface); ++x) {
      if (!inside(map, x, y)) continue;
      bool covered = false;
      for (const auto& r : over) covered = covered || inside(r, x, y);
      if (covered) continue;
      std::uint32_t argb = row[x];
      int r = (argb >> 16) & 0xff, g = (argb >> 8) & 0xff, b = argb & 0xff;
      if (std::abs(r - rgb[0]) <= 6 && std::abs(g - rgb[1]) <= 6 && std::abs(b - rgb[2]) <= 6) ++count;
    }
  }
  return count;
}

// The map canvas and the panels and controls over it, in page pixels, for pixels_of.
PageJson map_area(WebKitWebView* view) {
  return run_js(view, R"(
    const rect = (e) => { const r = e.getBoundingClientRect();
                          return {left: r.left, top: r.top, right: r.right, bottom: r.bottom}; };
    return {width: innerWidth, map: rect(document.querySelector('.map canvas')),
            over: [...document.querySelectorAll('.layer-panel, .servers-panel, .processing-panel, .maplibregl-ctrl')]
                      .map(rect)};)");
}

TEST_F(LocalServers, AMartinLayerAddedFromTheDialogIsDrawnOnTheMap) {
  // Martin's release, served over HTTPS under the test authority.
  static auto* release = [] {
    auto* server = new servers::testing::ReleaseServer();
    server->serve(servers::testing::martin_archive_path(), 200,
                  servers::testing::make_tar_gz({{"martin-x86_64-unknown-linux-gnu/martin",
                                                  servers::testing::fake_martin_script(), AE_IFREG, "", 0755}}));
    server->start();
    return server;
  }();
  release->inject(*(*e2e::started_shell())->app());

  run_js(view_, "document.querySelector('.servers-panel button[aria-label=\"Close the Servers panel\"]')?.click(); return true;");
  Surface before = snapshot(view_);
  ASSERT_TRUE(before);

  ASSERT_TRUE(click(view_, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view_, "dialog [role=tab]", "PostgreSQL"); }));
  ASSERT_TRUE(pump_until([&] {
    return run_js(view_, R"(
      const input = document.querySelector('[data-testid=martin-form] input[type=password]');
      if (!input) return false;
      input.value = 'postgresql://quillmor:s3cret@127.0.0.1:5432/gis';
      input.dispatchEvent(new Event('input', {bubbles: true}));
      return true;)") == true;
  }));
  auto status = [&] {
    return run_js(view_, "return document.querySelector('[data-testid=martin-status]')?.textContent ?? "
                         "document.querySelector('dialog [role=alert]')?.textContent ?? null;");
  };
  ASSERT_TRUE(click(view_, "dialog button", "Connect"));
  ASSERT_TRUE(pump_until([&] { return status() == "Found 1 source."; }, std::chrono::seconds(60))) << status().dump();
  auto running = run_js(view_, "return document.querySelector('.martin-running span')?.textContent ?? null;");
  ASSERT_TRUE(running.is_string());
  EXPECT_TRUE(running.get<std::string>().starts_with("Martin is running on port ")) << running.dump();
  EXPECT_EQ(run_js(view_, "return [...document.querySelectorAll('dialog select:not([data-testid=saved-connection]) option')]"
                         ".map((o) => o.value);"),
            PageJson{"public.places"});

  ASSERT_TRUE(click(view_, "dialog button", "Add layer"));
  ASSERT_TRUE(pump_until([&] { return e2e::layer_names(view_) == PageJson{"Places"}; }))
      << e2e::layer_names(view_).dump() << status().dump();

  // The layer's colour, as its swatch shows it.
  auto swatch = run_js(view_, "const c = getComputedStyle(document.querySelector('.layer-swatch')).backgroundColor;"
                              " return c.match(/\\d+/g).map(Number);");
  ASSERT_TRUE(swatch.is_array() && swatch.size() >= 3) << swatch.dump();
  std::array<int, 3> colour{swatch[0], swatch[1], swatch[2]};
  // The layer panel now lists the layer: its rectangle is left out of both counts.
  PageJson area = map_area(view_);
  int without = pixels_of(before.get(), area, colour);

  // The triangle's outline (some 170 pixels across and 190 high once the
  // map is fitted to the layer) and the points are drawn in that colour from
  // Martin's tiles. A snapshot of the map's canvas may miss tiles drawn
  // since the last frame: look again until it shows them.
  Surface after;
  int with = 0;
  bool drawn = pump_until([&] {
    after = snapshot(view_);
    with = after ? pixels_of(after.get(), area, colour) : 0;
    return with > without + 400;
  }, std::chrono::seconds(30));
  ASSERT_TRUE(after);
  RecordProperty("layer_pixels", with);
  RecordProperty("layer_pixels_before", without);
  const char* folder = std::getenv("QUILLMOR_TEST_OUTPUT");
  fs::path png = (folder && *folder ? fs::path(folder) : fs::current_path()) / "martin_layer.png";
  cairo_surface_write_to_png(after.get(), png.c_str());
  EXPECT_TRUE(drawn) << "screenshot " << png << ": " << with << " pixels of the layer's colour, " << without
                     << " before";

  // The layer keeps its server after the dialog closed; the Servers panel stops it.
  ASSERT_TRUE(open_servers_panel());
  ASSERT_TRUE(pump_until([&] { return row_state_is("martin", "running"); })) << row("martin").dump();
  auto address = run_js(view_, "return document.querySelector('[data-server=martin] code')?.textContent ?? null;");
  ASSERT_TRUE(address.is_string()) << row("martin").dump();
  std::string base = address;
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  ASSERT_TRUE(click(view_, "[data-server=martin] button", "Stop"));
  ASSERT_TRUE(pump_until([&] { return row_state_is("martin", "stopped"); })) << row("martin").dump();
  auto probe = servers::readiness_probe_client();
  ASSERT_TRUE(probe);
  EXPECT_FALSE(servers::probe_ok(*probe, base + "/health"));
}

// Adds tests/fixtures/local-data/places.geojson through Add data, as a person
// picks it, then opens the Processing panel and starts the server from it.
// Answers the scripted dialogs for what the test picks next.
std::shared_ptr<shell::ScriptedDialogs> places_and_a_started_processing_panel(WebKitWebView* view) {
  auto dialogs = std::make_shared<shell::ScriptedDialogs>();
  (*e2e::started_shell())->app()->use_dialogs(dialogs);
  dialogs->answer_pick(std::vector<std::string>{
      (fs::path(QUILLMOR_SOURCE_DIR) / "tests" / "fixtures" / "local-data" / "places.geojson").string()});
  run_js(view, "document.querySelector('.servers-panel button[aria-label=\"Close the Servers panel\"]')?.click(); return true;");
  EXPECT_TRUE(click(view, ".toolbar button", "Add data"));
  EXPECT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "Vector file"); }));
  EXPECT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose files…"); }));
  // A later test adds the file again: its layer is then numbered, "places (2)".
  EXPECT_TRUE(pump_until([&] {
    auto name = e2e::layer_names(view)[0];
    return name.is_string() && name.get<std::string>().starts_with("places");
  })) << e2e::layer_names(view).dump();

  // The panel offers to start the server, then lists what it can run.
  if (processing_phase(view).is_null()) {
    EXPECT_TRUE(click(view, ".toolbar button", "Processing"));
  }
  EXPECT_TRUE(pump_until([&] { return processing_phase(view) == "stopped"; }, std::chrono::seconds(30)))
      << processing_phase(view).dump();
  EXPECT_TRUE(click(view, "[data-testid=processing-panel] button", "Start server"));
  EXPECT_TRUE(pump_until([&] { return processing_phase(view) == "ready"; }, std::chrono::seconds(180)))
      << processing_phase(view).dump() << panel_text(view).dump();
  return dialogs;
}

// Pixels of the map in the top layer's colour, once there are more than
// `enough` (or the wait ends); the screenshot is kept as `png`.
int top_layer_pixels(WebKitWebView* view, const std::string& png, int enough) {
  auto swatch = run_js(view, "const c = getComputedStyle(document.querySelector('.layer-swatch')).backgroundColor;"
                             " return c.match(/\\d+/g).map(Number);");
  EXPECT_TRUE(swatch.is_array() && swatch.size() >= 3) << swatch.dump();
  if (!swatch.is_array() || swatch.size() < 3) return 0;
  std::array<int, 3> colour{swatch[0], swatch[1], swatch[2]};
  Surface after;
  int with = 0;
  pump_until([&] {
    after = snapshot(view);
    with = after ? pixels_of(after.get(), map_area(view), colour) : 0;
    return with > enough;
  }, std::chrono::seconds(30));
  EXPECT_TRUE(after);
  const char* folder = std::getenv("QUILLMOR_TEST_OUTPUT");
  fs::path file = (folder && *folder ? fs::path(folder) : fs::current_path()) / png;
  if (after) cairo_surface_write_to_png(after.get(), file.c_str());
  return with;
}

void stop_from_processing_panel(WebKitWebView* view) {
  ASSERT_TRUE(click(view, "[data-testid=processing-panel] button", "Stop server"));
  ASSERT_TRUE(pump_until([&] { return processing_phase(view) == "stopped"; }, std::chrono::seconds(30)))
      << processing_phase(view).dump();
  EXPECT_EQ(run_js(view, "return document.querySelector('[data-testid=processing-panel] [role=status]')?.textContent;"),
            "Quillmor sidecar is stopped.");
  EXPECT_FALSE(servers::sidecar_health_ok("http://127.0.0.1:8765"));
}

TEST_F(LocalServers, AGeoJsonLayerBufferedFromTheProcessingPanelIsDrawnOnTheMap) {
  places_and_a_started_processing_panel(view_);
  ASSERT_EQ(processing_phase(view_), "ready");
  auto families = run_js(view_, "return [...document.querySelectorAll('.processing-families li')]"
                                ".map((li) => [li.querySelector('strong').textContent, li.dataset.available]);");
  EXPECT_EQ(families[0], (PageJson{"Vector tools", "true"})) << families.dump();
  EXPECT_EQ(families[1], (PageJson{"Conversions", "true"})) << families.dump();
  EXPECT_EQ(run_js(view_, "return [...document.querySelectorAll('.processing-form select')][0].value;"), "vector:buffer");

  // Buffer the places by 400 km.
  ASSERT_TRUE(run_js(view_, R"(
    const input = document.querySelector('.processing-form input[type=number]');
    input.value = '400000';
    input.dispatchEvent(new Event('input', {bubbles: true}));
    return true;)") == true);
  ASSERT_TRUE(click(view_, ".processing-form button", "Run"));
  ASSERT_TRUE(pump_until([&] { return e2e::layer_names(view_)[0] == "Buffer of places"; }, std::chrono::seconds(60)))
      << e2e::layer_names(view_).dump() << panel_text(view_).dump();
  EXPECT_EQ(run_js(view_, "return document.querySelector('[data-testid=processing-panel] [role=status]')?.textContent;"),
            "Added a layer of 3 features.");

  // The buffers are drawn in the new layer's colour: the outlines of the two
  // circles and of the swollen triangle.
  int with = top_layer_pixels(view_, "processing_buffer.png", 200);
  RecordProperty("buffer_pixels", with);
  EXPECT_GT(with, 200) << "screenshot processing_buffer.png: " << with << " pixels of the buffer layer's colour";

  // "Stop server" ends it.
  stop_from_processing_panel(view_);
}

TEST_F(LocalServers, ALayerConvertedToGeoPackageFromTheProcessingPanelIsSavedAndDrawnOnTheMap) {
  auto dialogs = places_and_a_started_processing_panel(view_);
  ASSERT_EQ(processing_phase(view_), "ready");
  // GeoPackage of the places layer, saved where the person chooses.
  char folder[] = "/tmp/quillmor-e2e-convert-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  fs::path saved = fs::path(folder) / "places-copy.gpkg";
  dialogs->answer_save(std::optional<std::string>(saved.string()));
  auto form = [&](const std::string& what) {
    return run_js(view_, "const f = document.querySelector('[data-testid=conversion-form]'); return " + what + ";");
  };
  const std::string source = e2e::layer_names(view_)[0].get<std::string>();
  EXPECT_EQ(form("[...f.querySelectorAll('select')].map((s) => s.selectedOptions[0].textContent)"),
            (PageJson{"GeoPackage", source}));
  ASSERT_TRUE(click(view_, "[data-testid=conversion-form] button", "Save as…"));
  ASSERT_TRUE(pump_until([&] { return form("f.querySelector('[data-testid=conversion-output]').textContent") == "places-copy.gpkg"; }))
      << form("f.textContent").dump();
  ASSERT_TRUE(click(view_, "[data-testid=conversion-form] button", "Convert"));
  ASSERT_TRUE(pump_until([&] { return e2e::layer_names(view_)[0] == source + " (GeoPackage)"; }, std::chrono::seconds(60)))
      << e2e::layer_names(view_).dump() << form("f.textContent").dump();
  EXPECT_EQ(form("f.querySelector('[data-testid=conversion-notice]')?.textContent"),
            "Converted 3 features to GeoPackage. Saved to " + saved.string() + ".");

  // The saved file is a GeoPackage (an SQLite database).
  std::ifstream file(saved, std::ios::binary);
  std::string head(15, '\0');
  file.read(head.data(), 15);
  EXPECT_EQ(head, "SQLite format 3");

  // The converted layer is drawn in its colour over the original.
  int with = top_layer_pixels(view_, "processing_convert.png", 30);
  RecordProperty("converted_pixels", with);
  EXPECT_GT(with, 30) << "screenshot processing_convert.png: " << with << " pixels of the converted layer's colour";
  stop_from_processing_panel(view_);
  fs::remove_all(folder);
}

// The feature count ogrinfo gives for a layer of `file` inside a window of
// longitude and latitude; -1 when it cannot tell. ogrinfo answers a window
// inside the layer's extent from the spatial index beside the file, if any.
// What a command of the shell writes out; nothing when it fails.
std::optional<std::string> output_of(const std::string& command) {
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (size_t got = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, got);
  if (::pclose(out) != 0) return std::nullopt;
  return text;
}

int features_in_window(const fs::path& file, const std::string& layer, const std::string& window) {
  auto given = output_of("ogrinfo -ro -so -spat " + window + " '" + file.string() + "' " + layer);
  if (!given) return -1;
  const std::string& text = *given;
  auto at = text.find("Feature Count: ");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 15);
}

TEST_F(LocalServers, AShapefileConvertedOverAnIndexedOneIsFoundByASpatialQuery) {
  auto dialogs = places_and_a_started_processing_panel(view_);
  ASSERT_EQ(processing_phase(view_), "ready");
  // An older set where the points go, far from them, with the spatial index
  // GDAL makes for it.
  char folder[] = "/tmp/quillmor-e2e-convert-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  fs::path old = fs::path(folder) / "old.geojson", points = fs::path(folder) / "places_points.shp";
  std::ofstream(old) << R"({"type":"FeatureCollection","features":[)"
                        R"({"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[140,-30]}},)"
                        R"({"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[141,-31]}}]})";
  ASSERT_EQ(e2e::run_program({"/usr/bin/ogr2ogr", points.string(), old.string()}), 0);
  ASSERT_EQ(e2e::run_program({"/usr/bin/ogrinfo", points.string(), "-sql", "CREATE SPATIAL INDEX ON places_points"}), 0);
  ASSERT_TRUE(fs::exists(fs::path(folder) / "places_points.qix"));

  // Shapefile of the places layer (one file per kind of geometry), saved over it.
  dialogs->answer_save(std::optional<std::string>((fs::path(folder) / "places.shp").string()));
  auto form = [&](const std::string& what) {
    return run_js(view_, "const f = document.querySelector('[data-testid=conversion-form]'); return " + what + ";");
  };
  ASSERT_TRUE(form("(() => { const s = f.querySelector('select'); s.value = 'shp';"
                   " s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()") == true);
  ASSERT_TRUE(pump_until([&] { return form("f.querySelector('select').selectedOptions[0].textContent") == "Shapefile"; }));
  ASSERT_TRUE(click(view_, "[data-testid=conversion-form] button", "Save as…"));
  ASSERT_TRUE(pump_until([&] { return form("f.querySelector('[data-testid=conversion-output]').textContent") == "places.shp"; }))
      << form("f.textContent").dump();
  ASSERT_TRUE(click(view_, "[data-testid=conversion-form] button", "Convert"));
  ASSERT_TRUE(pump_until([&] {
    auto notice = form("f.querySelector('[data-testid=conversion-notice]')?.textContent");
    return notice.is_string() && notice.get<std::string>().starts_with("Converted 3 features to Shapefile.");
  }, std::chrono::seconds(60))) << form("f.textContent").dump();

  // Lisbon and Cape Town are in the new file; a window around Lisbon finds Lisbon.
  EXPECT_EQ(features_in_window(points, "places_points", "-180 -90 180 90"), 2);
  EXPECT_EQ(features_in_window(points, "places_points", "-10 38 -9 39"), 1);
  EXPECT_FALSE(fs::exists(fs::path(folder) / "places_points.qix"));
  stop_from_processing_panel(view_);
  fs::remove_all(folder);
}

// A GeoPackage whose writer was killed with 90 committed rows still only in
// the write-ahead log beside it: Add data reads all 100 rows; a plugin moves
// the first point and the person saves the layer's edits to its file from
// the layer list. The processing server writes them into the database
// itself: SQLite then opens it sound, with the moved point, every row, and
// the file's permission bits.
TEST_F(LocalServers, EditsSavedToAGeoPackageLeftWithItsLogKeepItSound) {
  char made[] = "/tmp/quillmor-e2e-gpkg-XXXXXX";
  ASSERT_TRUE(::mkdtemp(made));
  const fs::path folder = made, package = folder / "roads.gpkg";
  const fs::path writer = fs::path(QUILLMOR_SOURCE_DIR) / "backend" / "quillmor_server" / "tests" / "package_writer.py";
  ASSERT_TRUE(output_of("cd '" + writer.parent_path().string() + "' && /usr/bin/python3 -c "
                        "'import package_writer, sys; package_writer.make_base(sys.argv[1], False)' '" + package.string() + "'"));
  EXPECT_FALSE(output_of("/usr/bin/python3 '" + writer.string() + "' wal '" + package.string() + "'")) << "killed";
  ASSERT_TRUE(fs::exists(folder / "roads.gpkg-wal"));
  fs::permissions(package, fs::perms::owner_read | fs::perms::owner_write);

  fs::create_directories(folder / "plugins" / "feature-editor");
  std::ofstream(folder / "plugins" / "feature-editor" / "plugin.json") << e2e::plugin_manifest("feature-editor", "Feature editor");
  std::ofstream(folder / "plugins" / "feature-editor" / "main.js")
      << e2e::plugin_module("feature-editor", "Feature editor", "window.__featureEditor = host;");
  ASSERT_TRUE(e2e::reload_after(view_, "localStorage.setItem('quillmor.desktopSettings', JSON.stringify({"
                                       "additionalPluginDirectories: [" + PageJson((folder / "plugins").string()).dump() +
                                       "], pluginActive: {'feature-editor': true}}));"));
  ASSERT_TRUE(pump_until([&] { return run_js(view_, "return !!window.__featureEditor;") == true; }, std::chrono::seconds(20)));
  auto dialogs = std::make_shared<shell::ScriptedDialogs>();
  (*e2e::started_shell())->app()->use_dialogs(dialogs);
  dialogs->answer_pick(std::vector<std::string>{package.string()});
  ASSERT_TRUE(click(view_, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view_, "dialog [role=tab]", "Vector file"); }));
  ASSERT_TRUE(pump_until([&] { return click(view_, "dialog button", "Choose files…"); }));
  const std::string roads = "const host = window.__featureEditor;"
                            " const id = host.layers.list().find((l) => l.name === 'roads')?.id;";
  ASSERT_TRUE(pump_until([&] { return run_js(view_, roads + " return id ? host.layers.features(id).features.length : null;")
                                          .is_number(); }, std::chrono::seconds(60)))
      << e2e::layer_rows(view_).dump();
  EXPECT_EQ(run_js(view_, roads + " return host.layers.features(id).features.length;"), 100);

  ASSERT_TRUE(run_js(view_, roads + " const read = host.layers.features(id); const [first, ...rest] = read.features;"
                                    " host.layers.setFeatures(id, {...read, features: [{...first, geometry: {type: 'Point',"
                                    " coordinates: [11.5, 60.25]}}, ...rest]}); return true;") == true);
  const auto row = [&](const std::string& what) {
    return run_js(view_, "const row = [...document.querySelectorAll('.layer-row')].find((r) =>"
                         " r.querySelector('.layer-name')?.textContent === 'roads'); if (!row) return null; " + what);
  };
  ASSERT_TRUE(pump_until([&] { return row("const b = [...row.querySelectorAll('button')].find((b) =>"
                                          " b.textContent.trim() === 'Save edits to source'); b?.click(); return !!b;") == true; },
                         std::chrono::seconds(60)));
  // The save's own answer: while it writes, the file's watch may also say something on the row.
  const std::string status = "return row.querySelector('.layer-save .layer-status')?.textContent ?? null;";
  ASSERT_TRUE(pump_until([&] { return !row(status).is_null(); }, std::chrono::seconds(180))) << e2e::layer_rows(view_).dump();
  EXPECT_EQ(row(status), "Saved 100 feature(s) to the source file.");
  // The file changed under the layer's edits while the save wrote them; once saved, no notice says it was not taken.
  EXPECT_TRUE(pump_until([&] { return row("return row.querySelector('[data-testid=layer-source-problem]')"
                                          "?.textContent ?? null;").is_null(); }))
      << e2e::layer_rows(view_).dump();

  auto checked = output_of("sqlite3 '" + package.string() + "' 'PRAGMA integrity_check' 'SELECT count(*) FROM roads'");
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, "ok\n100\n");
  auto moved = output_of("ogrinfo -ro -q '" + package.string() + "' roads -where 'fid = 1'");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->find("POINT (11.5 60.25)"), std::string::npos) << *moved;
  EXPECT_EQ(fs::status(package).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  e2e::reload_after(view_, "localStorage.removeItem('quillmor.desktopSettings');");
  fs::remove_all(folder);
}

TEST_F(LocalServers, ADatabaseThatWouldReadOrDeleteOtherFilesIsRefusedWhenConverted) {
  // A SpatiaLite database with a table that SQLite reads from a credentials
  // file in a hidden folder, its module named after a comment.
  char folder[] = "/tmp/quillmor-e2e-refused-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const fs::path hidden = fs::path(folder) / ".aws";
  const fs::path database = fs::path(folder) / "keys.sqlite";
  fs::create_directory(hidden);
  std::ofstream(hidden / "credentials.csv") << "name,key\nreader,KEY-secret\n";
  ASSERT_EQ(e2e::run_program({"/usr/bin/ogr2ogr", "-f", "SQLite", "-dsco", "SPATIALITE=YES", database.string(),
                              (fs::path(QUILLMOR_SOURCE_DIR) / "tests" / "fixtures" / "local-data" / "places.geojson").string()}),
            0);
  ASSERT_EQ(e2e::run_program({"/usr/bin/ogrinfo", database.string(), "-sql",
                              "CREATE VIRTUAL TABLE keys USING/**/VirtualText('" + (hidden / "credentials.csv").string() +
                                  "', 'UTF-8', 1, POINT, DOUBLEQUOTE, ',')"}),
            0);

  // Converted to GeoPackage as a file on this computer: the job fails with the reason and saves nothing.
  auto dialogs = places_and_a_started_processing_panel(view_);
  ASSERT_EQ(processing_phase(view_), "ready");
  auto form = [&](const std::string& what) {
    return run_js(view_, "const f = document.querySelector('[data-testid=conversion-form]'); return " + what + ";");
  };
  ASSERT_TRUE(form("(() => { const s = f.querySelectorAll('select')[1]; s.value = 'file';"
                   " s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()") == true);
  // Picks `input`, saves to `output` in the same folder and converts: the form says `refused`, and nothing is saved.
  auto refused_when_converted = [&](const fs::path& input, const std::string& output, const std::string& refused) {
    dialogs->answer_pick(std::vector<std::string>{input.string()});
    ASSERT_TRUE(click(view_, "[data-testid=conversion-form] button", "Choose file…"));
    ASSERT_TRUE(pump_until([&] { return form("f.querySelector('[data-testid=conversion-input]').textContent") ==
                                        input.filename().string(); }))
        << form("f.textContent").dump();
    dialogs->answer_save(std::optional<std::string>((fs::path(folder) / output).string()));
    ASSERT_TRUE(click(view_, "[data-testid=conversion-form] button", "Save as…"));
    ASSERT_TRUE(pump_until([&] { return form("f.querySelector('[data-testid=conversion-output]').textContent") == output; }))
        << form("f.textContent").dump();
    ASSERT_TRUE(click(view_, "[data-testid=conversion-form] button", "Convert"));
    EXPECT_TRUE(pump_until([&] { return form("f.querySelector('[role=alert]')?.textContent") == refused; },
                           std::chrono::seconds(60))) << form("f.textContent").dump();
    EXPECT_FALSE(fs::exists(fs::path(folder) / output));
  };
  refused_when_converted(database, "keys.gpkg", "keys.sqlite has a table that reads other files, which the server does not open.");

  // A GeoPackage whose killed writer left a journal that ends in the name of another file, as the journal
  // of a write to several databases does: SQLite would delete that file once the journal is played back.
  const fs::path roads = fs::path(folder) / "roads.gpkg", thesis = fs::path(folder) / "thesis.txt";
  std::ofstream(thesis) << "my thesis\n";
  const fs::path writer = fs::path(QUILLMOR_SOURCE_DIR) / "backend" / "quillmor_server" / "tests" / "package_writer.py";
  ASSERT_TRUE(output_of("cd '" + writer.parent_path().string() + "' && /usr/bin/python3 -c "
                        "'import package_writer, sys; package_writer.make_base(sys.argv[1])' '" + roads.string() + "'"));
  EXPECT_FALSE(output_of("/usr/bin/python3 '" + writer.string() + "' journal '" + roads.string() + "'")) << "killed";
  ASSERT_TRUE(output_of("/usr/bin/python3 -c 'import struct, sys; name = sys.argv[2].encode();"
                        " open(sys.argv[1], \"ab\").write(struct.pack(\">I\", 262145) + name"
                        " + struct.pack(\">II\", len(name), sum(name)) + bytes.fromhex(\"d9d505f920a163d7\"))' '" +
                        roads.string() + "-journal' '" + thesis.string() + "'"));
  // Converted, it is refused with what to do, and the file it names is kept.
  refused_when_converted(roads, "roads-copy.gpkg",
                         "roads.gpkg-journal is left by an unfinished write to several databases at once, which the server"
                         " does not finish. Open roads.gpkg with the program that wrote it, then try again.");
  EXPECT_EQ(test_support::read_text(thesis), "my thesis\n");
  stop_from_processing_panel(view_);
  fs::remove_all(folder);
}

TEST_F(LocalServers, ARasterToolRunFromTheProcessingPanelIsDrawnOnTheMap) {
  auto dialogs = places_and_a_started_processing_panel(view_);
  ASSERT_EQ(processing_phase(view_), "ready");
  // Hillshade of the fixture raster (one colour over -40..40 degrees).
  dialogs->answer_pick(std::vector<std::string>{
      (fs::path(QUILLMOR_SOURCE_DIR) / "tests" / "fixtures" / "local-data" / "raster.tif").string()});
  auto form = [&](const std::string& what) { return raster_form(view_, what); };
  ASSERT_TRUE(form("true") == true) << panel_text(view_).dump();
  ASSERT_TRUE(choose_raster_tool(view_, "raster:hillshade"));
  ASSERT_TRUE(click(view_, "[data-testid=raster-form] button", "Choose raster…"));
  ASSERT_TRUE(pump_until([&] { return form("f.querySelector('[data-testid=raster-input]').textContent") == "raster.tif"; }))
      << form("f.textContent").dump();
  ASSERT_TRUE(click(view_, "[data-testid=raster-form] button", "Run raster tool"));
  ASSERT_TRUE(pump_until([&] { return e2e::layer_names(view_)[0] == "Hillshade of raster"; }, std::chrono::seconds(60)))
      << e2e::layer_names(view_).dump() << form("f.textContent").dump();
  EXPECT_EQ(form("f.querySelector('[data-testid=raster-notice]')?.textContent"), "Added Hillshade of raster (256 × 256 pixels).");
  // Flat ground lit from 45 degrees: an even grey image where the raster lies.
  auto layer = run_js(view_, "return [...document.querySelectorAll('.layer-row')][0].querySelector('.layer-swatch').className;");
  EXPECT_EQ(layer, "layer-swatch own-colours");

  // Saved with the project, the result added to the map only is named as one the project will not bring back.
  char folder[] = "/tmp/quillmor-e2e-shaded-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  fs::path project = fs::path(folder) / "Shaded.quillmor";
  dialogs->answer_save(std::optional<std::string>(project.string()));
  ASSERT_TRUE(click(view_, ".toolbar button", "Save as…"));
  PageJson warnings;
  EXPECT_TRUE(pump_until([&] {
    warnings = run_js(view_, "return [...document.querySelectorAll('.toast-warning')].map((t) => t.textContent);");
    return warnings.dump().find("1 layer will not come back") != std::string::npos;
  })) << warnings.dump();
  EXPECT_NE(warnings.dump().find("Hillshade of raster"), std::string::npos) << warnings.dump();
  fs::remove_all(folder);
  stop_from_processing_panel(view_);
}

TEST_F(LocalServers, ARasterIsShadedWithItsWorldFileAndAnErdasFileWhoseSpillFileIsHiddenIsRefused) {
  char made[] = "/tmp/quillmor-e2e-sidecars-XXXXXX";
  ASSERT_TRUE(::mkdtemp(made));
  const test_support::RemovedAtEnd folder{made};
  const std::string raster = (fs::path(QUILLMOR_SOURCE_DIR) / "tests" / "fixtures" / "local-data" / "raster.tif").string();
  // A PNG placed by its world file, its coordinate system in GDAL's metadata beside it.
  const fs::path png = folder.path / "image.png";
  ASSERT_EQ(e2e::run_program({"/usr/bin/gdal_translate", "-q", "-of", "PNG", "-co", "WORLDFILE=YES", raster, png.string()}), 0);
  fs::rename(folder.path / "image.wld", folder.path / "image.pgw");
  // An ERDAS file whose spill file is named by a path that climbs into a hidden folder.
  const fs::path hidden = folder.path / ".secret";
  fs::create_directory(hidden);
  const std::string stem(200, 'e');
  const fs::path erdas = folder.path / (stem + ".img");
  for (const auto& made_file : {hidden / "hidden.img", erdas})
    ASSERT_EQ(e2e::run_program({"/usr/bin/gdal_translate", "-q", "-of", "HFA", "-co", "USE_SPILL=YES", raster,
                                made_file.string()}), 0);
  fs::remove(folder.path / (stem + ".ige"));
  std::string climbing;
  for (int i = 0; i < 40; ++i) climbing += "../";
  climbing += (hidden / "hidden.ige").string().substr(1);
  std::string bytes = test_support::read_text(erdas);
  const std::string own = stem + ".ige";
  const auto at = bytes.find(own);
  ASSERT_NE(at, std::string::npos);
  ASSERT_LE(climbing.size(), own.size());
  bytes.replace(at, own.size(), climbing + std::string(own.size() - climbing.size(), '\0'));
  std::ofstream(erdas, std::ios::binary | std::ios::trunc) << bytes;

  auto dialogs = places_and_a_started_processing_panel(view_);
  ASSERT_EQ(processing_phase(view_), "ready");
  auto form = [&](const std::string& what) { return raster_form(view_, what); };
  ASSERT_TRUE(form("true") == true) << panel_text(view_).dump();
  ASSERT_TRUE(choose_raster_tool(view_, "raster:hillshade"));
  auto shade = [&](const fs::path& picked, const std::string& outcome) {
    dialogs->answer_pick(std::vector<std::string>{picked.string()});
    EXPECT_TRUE(click(view_, "[data-testid=raster-form] button", "Choose raster…"));
    EXPECT_TRUE(pump_until([&] { return form("f.querySelector('[data-testid=raster-input]').textContent") == picked.filename().string(); }))
        << form("f.textContent").dump();
    EXPECT_TRUE(click(view_, "[data-testid=raster-form] button", "Run raster tool"));
    return pump_until([&] { return form(outcome).is_string(); }, std::chrono::seconds(60));
  };

  // The PNG's result is placed on the map (a result the map cannot place is only reported).
  ASSERT_TRUE(shade(png, "f.querySelector('[data-testid=raster-notice]')?.textContent")) << form("f.textContent").dump();
  EXPECT_EQ(form("f.querySelector('[data-testid=raster-notice]')?.textContent"), "Added Hillshade of image (256 × 256 pixels).");
  EXPECT_EQ(e2e::layer_names(view_)[0], "Hillshade of image");
  // The world file puts the result over -40..40 degrees: over the ocean at
  // 30 W 30 N, which stays the ocean's colour at 45 W 10 N.
  const std::vector<std::pair<double, double>> atlantic = {{-30, 30}, {-45, 10}};
  const e2e::Rgb ocean{0xcf, 0xe3, 0xea};
  EXPECT_TRUE(e2e::zoom_out_to_show(view_, atlantic));
  e2e::Rgb inside{}, outside{};
  EXPECT_TRUE(pump_until([&] {
    PageJson at = e2e::map_points(view_, atlantic);
    Surface shown = snapshot(view_);
    if (!shown || !at.contains("points")) return false;
    inside = e2e::pixel_at(shown.get(), at["width"].get<double>(), at["points"][0]);
    outside = e2e::pixel_at(shown.get(), at["width"].get<double>(), at["points"][1]);
    return e2e::near(outside, ocean, 6) && !e2e::near(inside, ocean, 30);
  }, std::chrono::seconds(30))) << e2e::describe(inside) << " " << e2e::describe(outside);
  // The ERDAS file is refused and nothing of the hidden file reaches the map.
  ASSERT_TRUE(shade(erdas, "f.querySelector('[role=alert]')?.textContent")) << form("f.textContent").dump();
  EXPECT_EQ(form("f.querySelector('[role=alert]')?.textContent"), stem + ".img reads other files, which the server does not open.");
  EXPECT_EQ(e2e::layer_names(view_)[0], "Hillshade of image");
  stop_from_processing_panel(view_);
}

TEST_F(LocalServers, AnImageSegmentedFromTheProcessingPanelGivesALayerOfSegments) {
  auto dialogs = places_and_a_started_processing_panel(view_);
  ASSERT_EQ(processing_phase(view_), "ready");
  // The fixture raster is one colour: Felzenszwalb finds one segment.
  dialogs->answer_pick(std::vector<std::string>{
      (fs::path(QUILLMOR_SOURCE_DIR) / "tests" / "fixtures" / "local-data" / "raster.tif").string()});
  auto form = [&](const std::string& what) {
    return run_js(view_, "const f = document.querySelector('[data-testid=segmentation-form]'); return f ? " + what + " : null;");
  };
  ASSERT_TRUE(form("true") == true) << panel_text(view_).dump();
  ASSERT_TRUE(run_js(view_, R"(
    const select = document.querySelector('[data-testid=segmentation-form] select');
    select.value = 'felzenszwalb';
    select.dispatchEvent(new Event('change', {bubbles: true}));
    return true;)") == true);
  ASSERT_TRUE(click(view_, "[data-testid=segmentation-form] button", "Choose image…"));
  ASSERT_TRUE(pump_until([&] { return form("f.querySelector('[data-testid=segmentation-input]').textContent") == "raster.tif"; }))
      << form("f.textContent").dump();
  ASSERT_TRUE(click(view_, "[data-testid=segmentation-form] button", "Segment"));
  ASSERT_TRUE(pump_until([&] { return e2e::layer_names(view_)[0] == "Segments of raster"; }, std::chrono::seconds(60)))
      << e2e::layer_names(view_).dump() << form("f.textContent").dump();
  EXPECT_EQ(form("f.querySelector('[data-testid=segmentation-notice]')?.textContent"), "Found 1 segment.");
  stop_from_processing_panel(view_);
}

TEST_F(LocalServers, AClipWithALineOverlayTellsThePersonWhatIsWrongWithTheOverlay) {
  auto dialogs = places_and_a_started_processing_panel(view_);
  ASSERT_EQ(processing_phase(view_), "ready");
  // A layer of one road, added as the places were.
  char folder[] = "/tmp/quillmor-e2e-clip-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  fs::path roads = fs::path(folder) / "roads.geojson";
  std::ofstream(roads) << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"road"},)"
                          R"("geometry":{"type":"LineString","coordinates":[[0,0],[25,10]]}}]})";
  dialogs->answer_pick(std::vector<std::string>{roads.string()});
  ASSERT_TRUE(click(view_, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view_, "dialog [role=tab]", "Vector file"); }));
  ASSERT_TRUE(pump_until([&] { return click(view_, "dialog button", "Choose files…"); }));
  ASSERT_TRUE(pump_until([&] { return e2e::layer_names(view_)[0] == "roads"; })) << e2e::layer_names(view_).dump();
  if (processing_phase(view_).is_null()) {
    ASSERT_TRUE(click(view_, ".toolbar button", "Processing"));
  }
  ASSERT_TRUE(pump_until([&] {
    return run_js(view_, "return !!document.querySelector('.processing-form select');") == true;
  }, std::chrono::seconds(60))) << panel_text(view_).dump();

  // Clip the places to the road: the panel says what the overlay lacks.
  const std::string choose = R"(
    const set = (select, pick) => {
      select.value = [...select.options].find(pick).value;
      select.dispatchEvent(new Event('change', {bubbles: true}));
    };)";
  ASSERT_TRUE(run_js(view_, choose + R"(
    set(document.querySelector('.processing-form select'), (o) => o.value === 'vector:clip');
    return true;)") == true);
  ASSERT_TRUE(pump_until([&] {
    return run_js(view_, "return document.querySelector('.processing-form').querySelectorAll('select').length;") == 3;
  })) << run_js(view_, "return [...document.querySelectorAll('.processing-form select')].map((s) => s.value);").dump();
  ASSERT_TRUE(run_js(view_, choose + R"(
    const [, input, overlay] = document.querySelector('.processing-form').querySelectorAll('select');
    set(input, (o) => o.textContent.startsWith('places'));
    set(overlay, (o) => o.textContent === 'roads');
    return true;)") == true);
  ASSERT_TRUE(click(view_, ".processing-form button", "Run"));
  auto alert = [&] {
    return run_js(view_, "return document.querySelector('[data-testid=processing-panel] [role=alert]')?.textContent ?? null;");
  };
  ASSERT_TRUE(pump_until([&] { return alert().is_string(); }, std::chrono::seconds(60))) << panel_text(view_).dump();
  EXPECT_EQ(alert(), "Clip needs an overlay layer of polygons; the overlay layer holds only lines.");
  EXPECT_EQ(e2e::layer_names(view_)[0], "roads");  // no layer was added
  const char* output = std::getenv("QUILLMOR_TEST_OUTPUT");
  fs::path shot = (output && *output ? fs::path(output) : fs::current_path()) / "processing_clip_error.png";
  if (Surface after = snapshot(view_)) cairo_surface_write_to_png(after.get(), shot.c_str());
  stop_from_processing_panel(view_);
  fs::remove_all(folder);
}

// A plugin's activation that, once each layer named in `names` is read, gives
// its first feature the geometry `geometry` (JavaScript, of `first`) and its
// second the name `name`.
std::string edit_first_two(const PageJson& names, const std::string& geometry, const std::string& name) {
  return "void (async () => { const names = " + names.dump() + R"(, edited = new Set();
    for (let i = 0; i < 1200 && edited.size < names.length; i += 1) {
      for (const layer of host.layers.list()) {
        if (!names.includes(layer.name) || edited.has(layer.name)) continue;
        const data = host.layers.features(layer.id);
        const [first, second, ...rest] = data.features;
        host.layers.setFeatures(layer.id, { ...data, features: [
          { ...first, geometry: )" + geometry + R"( },
          { ...second, properties: { ...second.properties, name: )" + PageJson(name).dump() + R"( } }, ...rest] });
        edited.add(layer.name);
      }
      await new Promise((next) => setTimeout(next, 100));
    }
  })();)";
}

// Turns on a plugin (in `folder`/plugins) whose module runs `activate` with
// its host, then adds the `picked` files from the Add data dialog.
void add_files_with_plugin(WebKitWebView* view, const fs::path& folder, const std::string& id, const std::string& activate,
                           const std::vector<std::string>& picked) {
  fs::create_directories(folder / "plugins" / id);
  std::ofstream(folder / "plugins" / id / "plugin.json") << e2e::plugin_manifest(id, id);
  std::ofstream(folder / "plugins" / id / "main.js") << e2e::plugin_module(id, id, activate);
  ASSERT_TRUE(e2e::reload_after(view, "localStorage.setItem('quillmor.desktopSettings', JSON.stringify({"
                                      "additionalPluginDirectories: [" + PageJson((folder / "plugins").string()).dump() +
                                      "], pluginActive: {" + PageJson(id).dump() + ": true}}));"));
  auto dialogs = std::make_shared<shell::ScriptedDialogs>();
  (*e2e::started_shell())->app()->use_dialogs(dialogs);
  dialogs->answer_pick(picked);
  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "Vector file"); }));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose files…"); }));
}

// What `what` answers with `row` the layer row named `name`; null when there is none.
PageJson on_layer_row(WebKitWebView* view, const std::string& name, const std::string& what) {
  return run_js(view, "const row = [...document.querySelectorAll('.layer-row')].find((r) =>"
                      " r.querySelector('.layer-name')?.textContent === " + PageJson(name).dump() + ");"
                      " if (!row) return null; " + what);
}

// Saves the layer's edits from its row, as a person does; the save's own answer.
PageJson save_from_row(WebKitWebView* view, const std::string& name) {
  const std::string save = "const b = [...row.querySelectorAll('button')].find((b) => b.textContent.trim() ==="
                           " 'Save edits to source'); b?.click(); return !!b;";
  // While it writes, the file's watch may also say something on the row.
  const std::string status = "return row.querySelector('.layer-save .layer-status')?.textContent ?? null;";
  if (!pump_until([&] { return on_layer_row(view, name, save) == true; }, std::chrono::seconds(60))) return nullptr;
  pump_until([&] { return !on_layer_row(view, name, status).is_null(); }, std::chrono::seconds(180));
  return on_layer_row(view, name, status);
}

// CSV tables in the three usual shapes, added from Add data; a plugin moves
// the first point of each and renames the second feature, and the person
// saves each layer's edits to its file from the layer list. The processing
// server writes each table in its own shape: the same columns in the same
// order, the new position in the coordinate columns, the .csvt still true;
// the lines of features nobody touched stay byte for byte as they were.
TEST_F(LocalServers, EditsSavedToACsvTableKeepItsCoordinateColumns) {
  struct Table {
    std::string name, text, types, saved;
    int count = 2;
    bool gdal_reads = true;
  };
  const std::vector<Table> tables = {
      {"harbour", "name,lon,lat,pop\nOslo,10.75,59.91,700000\nBergen,5.32,60.39,285000\n", "",
       "name,lon,lat,pop\nOslo,11.5,60.25,700000\nBergen West,5.32,60.39,285000\n"},
      {"quays", "id,WKT,name\n1,\"POINT (10.75 59.91)\",Oslo\n2,\"POINT (5.32 60.39)\",Bergen\n", "",
       "id,WKT,name\n1,\"POINT (11.5 60.25)\",Oslo\n2,\"POINT (5.32 60.39)\",Bergen West\n"},
      {"moorings", "name,X,Y,pop\nOslo,10.75,59.91,700000\nBergen,5.32,60.39,285000\n",
       "\"String\",\"Real\",\"Real\",\"Integer\"", "name,X,Y,pop\nOslo,11.5,60.25,700000\nBergen West,5.32,60.39,285000\n"},
      // Decimal commas, a blank line, CR and mixed line ends, a quoted cell, cells
      // that are not numbers, a short last line without a line end.
      {"fjords", "name;lon;lat;pop\r\nOslo;10,75;59,91;700000\r\n\r\nBergen;5,32;60,39;285000\rTroms\u00f8;18,96;69,65;007\n"
                 "\"N/A\";N/A;N/A\nBod\u00f8;14,4", "",
       "name;lon;lat;pop\r\nOslo;11,5;60,25;700000\r\n\r\nBergen West;5,32;60,39;285000\rTroms\u00f8;18,96;69,65;007\n"
       "\"N/A\";N/A;N/A\nBod\u00f8;14,4", 5},
      // Cells apart by "|", which the page reads and GDAL does not.
      {"piers", "name|lon|lat\nOslo|10.75|59.91\nBergen|5.32|60.39\n", "",
       "name|lon|lat\nOslo|11.5|60.25\nBergen West|5.32|60.39\n", 2, false},
  };
  char made[] = "/tmp/quillmor-e2e-csv-XXXXXX";
  ASSERT_TRUE(::mkdtemp(made));
  const fs::path folder = made;
  std::vector<std::string> picked;
  PageJson names = PageJson::array();
  for (const auto& table : tables) {
    std::ofstream(folder / (table.name + ".csv")) << table.text;
    if (!table.types.empty()) std::ofstream(folder / (table.name + ".csvt")) << table.types;
    picked.push_back((folder / (table.name + ".csv")).string());
    names.push_back(table.name);
  }
  const std::string activate = edit_first_two(names, "{ type: 'Point', coordinates: [11.5, 60.25] }", "Bergen West");
  ASSERT_NO_FATAL_FAILURE(add_files_with_plugin(view_, folder, "table-editor", activate, picked));

  // The row of each edited layer offers to save it; the person does.
  const auto row = [&](const std::string& name, const std::string& what) { return on_layer_row(view_, name, what); };
  for (const auto& table : tables) {
    SCOPED_TRACE(table.name);
    EXPECT_EQ(save_from_row(view_, table.name), "Saved " + std::to_string(table.count) + " feature(s) to the source file.")
        << e2e::layer_rows(view_).dump();
  }

  for (const auto& table : tables) {
    SCOPED_TRACE(table.name);
    const fs::path file = folder / (table.name + ".csv");
    EXPECT_EQ(test_support::read_text(file), table.saved);
    if (!table.types.empty()) EXPECT_EQ(test_support::read_text(folder / (table.name + ".csvt")), table.types);
    if (!table.gdal_reads) continue;
    // GDAL reads the moved point where it was moved to.
    auto read = output_of("ogrinfo -ro -q -oo X_POSSIBLE_NAMES=lon,X -oo Y_POSSIBLE_NAMES=lat,Y '" + file.string() +
                          "' -where \"name = 'Oslo'\" " + table.name);
    ASSERT_TRUE(read);
    EXPECT_NE(read->find("POINT (11.5 60.25)"), std::string::npos) << *read;
  }
  // Nothing is left to save, and no row says its file cannot be read.
  for (const auto& table : tables)
    EXPECT_EQ(row(table.name, "return [...row.querySelectorAll('button')].some((b) => b.textContent.trim() ==="
                              " 'Save edits to source');"),
              false);
  for (const auto& layer : e2e::layer_rows(view_)) EXPECT_EQ(layer["problem"], nullptr) << layer.dump();
  e2e::reload_after(view_, "localStorage.removeItem('quillmor.desktopSettings');");
  fs::remove_all(folder);
}

// A GeoPackage whose lines carry M values and photos in a BLOB column, with a
// table of inspections beside them, and a GeoJSON file that spells its reals
// as 1.0 and mixes an integer beyond 2^53 with text in one member: a plugin
// moves the first feature of each and renames the second, and the person
// saves each layer from its row. Only those two features change: every
// photo, M value, the other table, and the untouched GeoJSON feature's text
// stay as they were.
TEST_F(LocalServers, EditsSavedToAGeoPackageAndAGeoJsonFileChangeOnlyTheEditedFeatures) {
  char made[] = "/tmp/quillmor-e2e-kept-XXXXXX";
  ASSERT_TRUE(::mkdtemp(made));
  const fs::path folder = made, package = folder / "photos.gpkg", document = folder / "spelled.geojson";
  ASSERT_TRUE(output_of("/usr/bin/python3 -c '" R"py(
import sys
from osgeo import gdal, ogr, osr
gdal.UseExceptions()
dataset = gdal.GetDriverByName("GPKG").Create(sys.argv[1], 0, 0, 0, gdal.GDT_Unknown)
wgs84 = osr.SpatialReference()
wgs84.ImportFromEPSG(4326)
roads = dataset.CreateLayer("roads", wgs84, ogr.wkbLineStringM)
roads.CreateField(ogr.FieldDefn("name", ogr.OFTString))
roads.CreateField(ogr.FieldDefn("photo", ogr.OFTBinary))
for number in range(4):
    feature = ogr.Feature(roads.GetLayerDefn())
    feature.SetField("name", f"road {number}")
    feature.SetFieldBinaryFromHexString("photo", f"FFD8FF{number:02X}")
    feature.SetGeometry(ogr.CreateGeometryFromWkt(f"LINESTRING M ({number} 60 1.5,{number + 1} 61 2.5)"))
    roads.CreateFeature(feature)
inspections = dataset.CreateLayer("inspections", None, ogr.wkbNone)
inspections.CreateField(ogr.FieldDefn("note", ogr.OFTString))
note = ogr.Feature(inspections.GetLayerDefn())
note.SetField("note", "kerb cracked")
inspections.CreateFeature(note)
)py" "' '" + package.string() + "'"));
  const std::vector<std::string> spelled = {
      R"({"type":"Feature","properties":{"name":"Oslo","depth":1.0,"code":"A-1"},"geometry":{"type":"Point","coordinates":[10.75,59.91]}})",
      R"({"type":"Feature","properties":{"name":"Bergen","depth":2.0,"code":null},"geometry":{"type":"Point","coordinates":[5.32,60.39]}})",
      R"({"type":"Feature","properties":{"name":"Troms","depth":3.0,"code":9007199254740993},"geometry":{"type":"Point","coordinates":[18.96,69.65]}})"};
  std::ofstream(document) << "{\"type\":\"FeatureCollection\",\"name\":\"spelled\",\"features\":[\n"
                          << spelled[0] << ",\n" << spelled[1] << ",\n" << spelled[2] << "\n]}\n";

  const std::string activate = edit_first_two(
      PageJson::array({"roads", "spelled"}),
      "{ ...first.geometry, coordinates: (function moved(c) {"
      " return typeof c[0] === 'number' ? [c[0] + 0.5, ...c.slice(1)] : c.map(moved); })(first.geometry.coordinates) }",
      "renamed");
  ASSERT_NO_FATAL_FAILURE(add_files_with_plugin(view_, folder, "kept-editor", activate, {package.string(), document.string()}));
  for (const auto& [name, count] : {std::pair{"roads", 4}, {"spelled", 3}})
    EXPECT_EQ(save_from_row(view_, name), "Saved " + std::to_string(count) + " feature(s) to the source file.")
        << name << " " << e2e::layer_rows(view_).dump();

  auto stored = output_of("sqlite3 '" + package.string() + "' 'PRAGMA integrity_check'"
                          " 'SELECT fid, name, hex(photo) FROM roads ORDER BY fid' 'SELECT note FROM inspections'");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "ok\n1|road 0|FFD8FF00\n2|renamed|FFD8FF01\n3|road 2|FFD8FF02\n4|road 3|FFD8FF03\nkerb cracked\n");
  auto lines = output_of("ogrinfo -ro -q '" + package.string() + "' roads");
  ASSERT_TRUE(lines);
  for (const char* kept : {"LINESTRING M (0.5 60.0 1.5,1.5 61.0 2.5)", "LINESTRING M (1 60 1.5,2 61 2.5)",
                           "LINESTRING M (2 60 1.5,3 61 2.5)", "LINESTRING M (3 60 1.5,4 61 2.5)"})
    EXPECT_NE(lines->find(kept), std::string::npos) << kept << "\n" << *lines;
  const std::string text = test_support::read_text(document);
  EXPECT_EQ(text.find(spelled[0]), std::string::npos) << text;
  EXPECT_EQ(text.find(spelled[1]), std::string::npos) << text;
  EXPECT_NE(text.find(spelled[2]), std::string::npos) << text;
  // GDAL still reads the depths as reals.
  auto schema = output_of("ogrinfo -ro -so '" + document.string() + "' spelled");
  ASSERT_TRUE(schema);
  EXPECT_NE(schema->find("depth: Real"), std::string::npos) << *schema;
  // Neither row keeps a notice: not of the saves' own writing, nor of a read that ran while a save held the file.
  const std::string problem = "return row.querySelector('[data-testid=layer-source-problem]')?.textContent ?? null;";
  for (const char* name : {"roads", "spelled"})
    EXPECT_TRUE(pump_until([&] { return on_layer_row(view_, name, problem).is_null(); }, std::chrono::seconds(60)))
        << name << " " << on_layer_row(view_, name, problem).dump();
  e2e::reload_after(view_, "localStorage.removeItem('quillmor.desktopSettings');");
  fs::remove_all(folder);
}

// Two CSV tables added from Add data and edited through a plugin. Another
// program adds a row to the first after the page read it: the layer says so,
// and the person's save is refused with what to do, the other program's row
// kept. The second is saved twice in a row, the second time before the file
// is read again: the first save's line (its extra cell) and the quoted cell
// nobody edited stay as written.
TEST_F(LocalServers, ACsvTableChangedByAnotherProgramIsNotSavedOverAndASecondSaveKeepsTheFirst) {
  char made[] = "/tmp/quillmor-e2e-csv-XXXXXX";
  ASSERT_TRUE(::mkdtemp(made));
  const fs::path folder = made;
  const std::string outside = "id,lon,lat,name\n1,7.1,46.1,a\n2,7.2,46.2,b\n";
  std::ofstream(folder / "outside.csv") << outside;
  std::ofstream(folder / "ledger.csv") << "id,lon,lat,name\n1,7.1,46.1,a\n2,7.2,46.2,b,EXTRA\n3,7.3,46.3,\"quoted\"\n";
  ASSERT_NO_FATAL_FAILURE(add_files_with_plugin(view_, folder, "table-editor", "window.__tableEditor = host;",
                                                {(folder / "outside.csv").string(), (folder / "ledger.csv").string()}));

  // A plugin renames one feature of a layer, as a new object.
  const auto rename = [&](const std::string& layer, int index, const std::string& name) {
    return run_js(view_, "const host = window.__tableEditor; const layer = host?.layers.list().find((l) => l.name === " +
                             PageJson(layer).dump() + "); if (!layer) return false; const data = host.layers.features(layer.id);"
                             " host.layers.setFeatures(layer.id, { ...data, features: data.features.map((f, i) => i === " +
                             std::to_string(index) + " ? { ...f, properties: { ...f.properties, name: " + PageJson(name).dump() +
                             " } } : f) }); return true;") == true;
  };
  const auto row = [&](const std::string& name, const std::string& what) { return on_layer_row(view_, name, what); };
  const std::string status = "return row.querySelector('.layer-save .layer-status')?.textContent ?? null;";
  const std::string problem = "return row.querySelector('[data-testid=layer-source-problem]')?.textContent ?? null;";

  ASSERT_TRUE(pump_until([&] { return rename("outside", 0, "mine"); }, std::chrono::seconds(60))) << e2e::layer_rows(view_).dump();
  std::ofstream(folder / "outside.csv", std::ios::app) << "3,7.3,46.3,theirs\n";
  ASSERT_TRUE(pump_until([&] { return row("outside", problem).is_string(); }, std::chrono::seconds(60)));
  EXPECT_EQ(row("outside", problem), "The source file changed, but this layer has unsaved edits, so it was not reloaded.");
  EXPECT_EQ(save_from_row(view_, "outside"),
            "The file changed on disk after this layer read it (another program wrote to it), so nothing was saved. "
            "Remove the layer and add its file again to read it as it is now, then make the edits again.");
  EXPECT_EQ(test_support::read_text(folder / "outside.csv"), outside + "3,7.3,46.3,theirs\n");

  ASSERT_TRUE(rename("ledger", 1, "U1"));
  EXPECT_EQ(save_from_row(view_, "ledger"), "Saved 3 feature(s) to the source file.");
  // At once, before the file's change is read again.
  ASSERT_TRUE(rename("ledger", 0, "U0"));
  save_from_row(view_, "ledger");  // the row still shows the first save's answer
  const std::string twice = "id,lon,lat,name\n1,7.1,46.1,U0\n2,7.2,46.2,U1,EXTRA\n3,7.3,46.3,\"quoted\"\n";
  EXPECT_TRUE(pump_until([&] { return test_support::read_text(folder / "ledger.csv") == twice; }, std::chrono::seconds(180)))
      << test_support::read_text(folder / "ledger.csv");
  EXPECT_TRUE(pump_until([&] { return row("ledger", status) == "Saved 3 feature(s) to the source file."; }));
  // The saves' own writing leaves no notice.
  EXPECT_EQ(row("ledger", problem), nullptr);
  e2e::reload_after(view_, "localStorage.removeItem('quillmor.desktopSettings');");
  fs::remove_all(folder);
}

// Another program already listening on the notebook port: the start from
// the panel fails with a message that names it, and that program is never
// sent the notebook token (nor the page pointed at it).
TEST_F(LocalServers, ANotebookStartRefusesAnotherProgramOnItsPort) {
  httplib::Server foreign;
  std::atomic<bool> token_seen = false;
  std::atomic<int> requests = 0;
  foreign.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    ++requests;
    if (request.has_header("Authorization") || request.target.find("token=") != std::string::npos) token_seen = true;
    response.set_content("{}", "application/json");
  });
  foreign.set_socket_options([](int socket) {
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  bool bound = false;
  for (int i = 0; i < 100 && !(bound = foreign.bind_to_port("127.0.0.1", 8766)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(bound);
  std::thread serving([&] { foreign.listen_after_bind(); });

  ASSERT_TRUE(open_servers_panel());
  ASSERT_TRUE(pump_until([&] { return row_state_is("notebook", "stopped"); })) << row("notebook").dump();
  ASSERT_TRUE(click(view_, "[data-server=notebook] button", "Start"));
  bool failed = pump_until([&] { return row_state_is("notebook", "failed"); }, std::chrono::seconds(60));
  fs::path shot = e2e::output_folder() / "notebook_port_taken.png";
  if (Surface after = snapshot(view_)) cairo_surface_write_to_png(after.get(), shot.c_str());
  foreign.stop();
  serving.join();
  ASSERT_TRUE(failed) << row("notebook").dump();
  EXPECT_NE(row("notebook")["text"].get<std::string>().find("Another program holds port 8766, so the notebook server "
                                                             "cannot start."),
            std::string::npos)
      << row("notebook").dump();
  EXPECT_FALSE(token_seen) << requests << " requests";
}

}  // namespace
}  // namespace quillmor
