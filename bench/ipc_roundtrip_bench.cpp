// Start-up and IPC speed in the real web view (run under a display, e.g.
// xvfb-run): the time from process start to the interface's first render,
// then a small command's round trip through the IPC scheme against a plain
// fetch of a small asset from the app scheme, measured in the page.
#include <chrono>
#include <cstdio>

#include "app/startup.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/webview_window.h"
#include "support/page_driver.h"

using namespace quillmor;
using test_support::PageJson;

namespace {
const auto kProcessStart = std::chrono::steady_clock::now();

// Times `batches` batches of 10 sequential runs of `call` (an async
// expression) in the page; answers the per-call [p50, p95] over the batches in
// milliseconds. Batches, because the page's clock is coarse.
PageJson percentiles(WebKitWebView* view, const std::string& call, int batches) {
  return test_support::run_js(view, "const times = [];"
                                    "for (let b = 0; b < " + std::to_string(batches) + "; ++b) {"
                                    "  const t = performance.now();"
                                    "  for (let i = 0; i < 10; ++i) await (" + call + ");"
                                    "  times.push((performance.now() - t) / 10);"
                                    "}"
                                    "times.sort((a, b) => a - b);"
                                    "return [times[Math.floor(times.length * 0.5)], times[Math.floor(times.length * 0.95)]];");
}
}  // namespace

int main() {
  shell::gtk::GtkBuilder builder({"ipc_roundtrip_bench"}, false);
  app::configure(builder, {});
  if (!builder.build(config::build_app_context(assets::embedded_asset_table())) || !builder.start()) {
    std::fputs("could not start the application\n", stderr);
    return 1;
  }
  auto main = std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>(builder.app()->window("main"));
  WebKitWebView* view = main->web_view();
  // The interface has rendered once the start-up placeholder is gone.
  bool rendered = test_support::pump_until(
      [&] {
        return test_support::run_js(view,
                                    "const root = document.getElementById('root');"
                                    "return location.origin === 'quillmor://localhost' && !!root &&"
                                    "  !root.textContent.includes('Loading Quillmor');") == PageJson(true);
      },
      std::chrono::seconds(60));
  auto first_render = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kProcessStart);
  if (!rendered) {
    std::fputs("the interface did not render\n", stderr);
    return 1;
  }
  std::printf("process start to first render: %.0f ms\n", first_render.count());

  constexpr int kBatches = 100;
  // Let the map finish loading its data, and warm both paths, before measuring.
  test_support::pump_until([] { return false; }, std::chrono::seconds(2));
  percentiles(view, "window.__QUILLMOR_INTERNALS__.invoke('take_pending_project_paths')", 10);
  percentiles(view, "fetch('/quillmor-runtime-config.js').then(r => r.arrayBuffer())", 10);
  auto ipc = percentiles(view, "window.__QUILLMOR_INTERNALS__.invoke('take_pending_project_paths')", kBatches);
  auto fetch = percentiles(view, "fetch('/quillmor-runtime-config.js').then(r => r.arrayBuffer())", kBatches);
  if (!ipc.is_array() || !fetch.is_array()) {
    std::fprintf(stderr, "measurement failed: %s %s\n", ipc.dump().c_str(), fetch.dump().c_str());
    return 1;
  }
  std::printf("IPC round trip (take_pending_project_paths): p50 %.3f ms, p95 %.3f ms\n", ipc[0].get<double>(),
              ipc[1].get<double>());
  std::printf("plain asset fetch (/quillmor-runtime-config.js): p50 %.3f ms, p95 %.3f ms\n", fetch[0].get<double>(),
              fetch[1].get<double>());
  std::printf("IPC / fetch p50 ratio: %.2f\n", ipc[0].get<double>() / fetch[0].get<double>());
  return 0;
}
