// A person's tour of a 20-layer project (200 points and a square a layer) in
// the real shell, counting how often the page's web process crashes on the
// way (run under a display, e.g. xvfb-run; bench/project-tour.sh runs it many
// times under load). The project is opened as the file manager hands it over;
// each round drags the map, zooms it with the wheel, hides and shows two
// layers, changes one layer's opacity and saves with Ctrl+S, all through the
// display (xdotool) as the pointer and keyboard would. A crash is followed by the shell's reload of
// the page, which reopens the project; the tour then goes on. The last line
// gives the crashes and the saves whose edit never reached the file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/harness.h"
#include "app/project_files.h"
#include "e2e/interface_actions.h"
#include "e2e/layered_project.h"
#include "e2e/run_program.h"
#include "e2e/started_shell.h"
#include "support/files.h"
#include "support/page_driver.h"

using namespace quillmor;
using namespace std::chrono_literals;
using test_support::PageJson, test_support::pump_until, test_support::run_js;
namespace fs = std::filesystem;

namespace {

constexpr int kLayers = 20;
const std::string kName = "Tour";

int crashes = 0;

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) {
    ++crashes;
    std::printf("the page's web process crashed (%d so far)\n", crashes);
    std::fflush(stdout);
  }
}

// Gives each layer of `project` 200 points and a square of its own, in its
// file and saved in the project alike, so every layer is drawn when the
// project opens.
void fill_layers(const fs::path& project) {
  PageJson saved = PageJson::parse(test_support::read_text(project));
  int i = 0;
  for (auto& layer : saved["layers"]) {
    PageJson features = PageJson::array();
    for (int k = 0; k < 200; ++k)
      features.push_back({{"type", "Feature"},
                          {"properties", {{"n", k}}},
                          {"geometry", {{"type", "Point"},
                                        {"coordinates", {-170 + (k * 37 + i * 11) % 340, -70 + (k * 53 + i * 7) % 140}}}}});
    const double lon = -160 + i * 16, lat = -40 + (i % 5) * 20;
    PageJson ring = PageJson::array({{lon, lat}, {lon + 8, lat}, {lon + 8, lat + 8}, {lon, lat + 8}, {lon, lat}});
    features.push_back({{"type", "Feature"},
                        {"properties", {{"n", -1}}},
                        {"geometry", {{"type", "Polygon"}, {"coordinates", PageJson::array({ring})}}}});
    layer["data"] = {{"type", "FeatureCollection"}, {"features", features}};
    std::ofstream(project.parent_path() / layer["sourceRelativePath"].get<std::string>()) << layer["data"];
    ++i;
  }
  std::ofstream(project) << saved;
}

bool project_shown(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('.map')?.dataset.mapState === 'ready' &&"
                      " document.querySelector('[data-testid=project-name]')?.firstChild?.textContent === " +
                          PageJson(kName).dump() + " && document.querySelectorAll('.layer-list .layer-row').length === " +
                          std::to_string(kLayers) + ";") == true;
}

// Waits for the project in the interface; after a crash the reloaded page
// reopens it, and it is handed over again when it does not.
bool project_back(WebKitWebView* view, const fs::path& project) {
  if (pump_until([&] { return project_shown(view); }, 120s)) return true;
  app::handle_run_event(*(*e2e::started_shell())->app(), {shell::RunEvent::Kind::Opened, {"file://" + project.string()}});
  return pump_until([&] {
    e2e::click(view, ".unsaved-prompt button", "Discard");
    return project_shown(view);
  }, 120s);
}

// The centre of the map on the screen.
std::pair<int, int> map_centre(WebKitWebView* view) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &x, &y);
  PageJson rect = run_js(view, "const r = document.querySelector('.map canvas').getBoundingClientRect();"
                               " return [r.left + r.width / 2, r.top + r.height / 2];");
  if (!rect.is_array()) return {x + 640, y + 400};
  return {x + static_cast<int>(rect[0].get<double>()), y + static_cast<int>(rect[1].get<double>())};
}

int xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return e2e::run_program(args, 30s);
}

void settle(WebKitWebView* view) {
  pump_until([&] { return run_js(view, "return document.querySelector('.map')?.dataset.mapIdle;") == "true"; }, 10s);
}

// One round of the tour; false when its save never reached the file.
bool round_of_tour(WebKitWebView* view, const fs::path& project, int round) {
  auto [cx, cy] = map_centre(view);
  auto at = [](int v) { return std::to_string(v); };
  int dx = (round % 2 ? 1 : -1) * 120, dy = (round % 3 - 1) * 80;
  std::vector<std::string> drag = {"mousemove", at(cx), at(cy), "mousedown", "1"};
  for (int step = 1; step <= 6; ++step)
    drag.insert(drag.end(), {"sleep", "0.04", "mousemove", at(cx + dx * step / 6), at(cy + dy * step / 6)});
  drag.insert(drag.end(), {"mouseup", "1"});
  xdotool(drag);
  settle(view);
  xdotool({"mousemove", at(cx), at(cy), "click", "--repeat", "3", "--delay", "120", "4"});
  settle(view);
  xdotool({"click", "--repeat", "3", "--delay", "120", "5"});
  settle(view);

  for (int layer : {round % kLayers, (round * 7 + 3) % kLayers})
    for (int pass = 0; pass < 2; ++pass) {
      run_js(view, "document.querySelector(\"input[aria-label='Show Layer " + std::to_string(layer) +
                       "']\")?.click(); return true;");
      settle(view);
    }

  // An edit, saved with Ctrl+S while the pointer rests on the map.
  const int layer = (round * 3 + 1) % kLayers;
  const int percent = 10 + (round * 13) % 80;
  run_js(view, "const range = document.querySelector(\"input[aria-label='Opacity of Layer " + std::to_string(layer) +
                   "']\"); if (!range) return false; range.value = '" + std::to_string(percent) +
                   "'; range.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  pump_until([&] { return run_js(view, "return document.title.startsWith('•');") == true; }, 10s);
  xdotool({"mousemove", at(cx), at(cy), "key", "ctrl+s"});
  char expected[32];
  std::snprintf(expected, sizeof expected, "\"opacity\": %g", percent / 100.0);
  const std::string name = "\"name\": \"Layer " + std::to_string(layer) + "\"";
  return pump_until([&] {
    std::string text = test_support::read_text(project);
    auto at_layer = text.find(name);
    if (at_layer == std::string::npos) return false;
    auto next = text.find("\"name\"", at_layer + name.size());
    return text.substr(at_layer, next - at_layer).find(expected) != std::string::npos;
  }, 60s);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 8;
  fs::path root = fs::canonical(app::Harness::temporary_root());
  auto ready = e2e::scripted_interface();
  if (!ready) {
    std::fprintf(stderr, "the interface did not start: %s\n", ready.error().c_str());
    return 1;
  }
  WebKitWebView* view = ready->view;
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), nullptr);
  fs::path project = e2e::write_layered_project(root / "tour", kName, kLayers);
  fill_layers(project);
  // A save that asks for a place is answered with the project's own.
  ready->dialogs->answer_save(std::optional<std::string>(project.string()));
  app::handle_run_event(*(*e2e::started_shell())->app(), {shell::RunEvent::Kind::Opened, {"file://" + project.string()}});

  int lost = 0, done = 0;
  for (int round = 0; round < rounds; ++round) {
    if (!project_back(view, project)) {
      std::printf("round %d: the project did not come back\n", round);
      break;
    }
    int before = crashes;
    bool saved = round_of_tour(view, project, round);
    if (!saved) ++lost;
    ++done;
    std::printf("round %d: %s%s\n", round, saved ? "saved" : "edit not in the file",
                crashes > before ? " (crashed)" : "");
    std::fflush(stdout);
  }
  fs::remove_all(root);
  std::printf("tour: %d of %d rounds, %d crashes, %d saves lost\n", done, rounds, crashes, lost);
  return done == rounds ? 0 : 2;
}
