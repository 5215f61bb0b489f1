// Start-up and IPC speed in the real web view (run under a display, e.g.
// xvfb-run): the time from process start to the interface's first render,
// then a small command's round trip through the IPC scheme against a plain
// fetch of a small asset from the app scheme, measured in the page: the same
// page, the same await loop, one request and one small answer each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.h"
#include "bench_stats.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/webview_window.h"
#include "support/page_driver.h"

using namespace quillmor;
using test_support::PageJson;

namespace {
const auto kProcessStart = std::chrono::steady_clock::now();

// Runs `calls` sequential runs of `call` (an async expression) in the page and
// answers the mean time per call in milliseconds. A batch is long (a thousand
// calls or more) because the page's clock only ticks every 0.1 ms.
double per_call_ms(WebKitWebView* view, const std::string& call, int calls) {
  auto measured = test_support::run_js(view, "const t = performance.now();"
                                             "for (let i = 0; i < " + std::to_string(calls) + "; ++i) await (" + call + ");"
                                             "return (performance.now() - t) / " + std::to_string(calls) + ";");
  if (!measured.is_number()) {
    std::fprintf(stderr, "measurement failed: %s\n", measured.dump().c_str());
    std::exit(1);
  }
  return measured.get<double>();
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

  constexpr int kBatches = 9;
  constexpr int kCalls = 1000;
  const std::string ipc_call = "window.__QUILLMOR_INTERNALS__.invoke('take_pending_project_paths')";
  const std::string fetch_call = "fetch('/quillmor-runtime-config.js').then(r => r.arrayBuffer())";
  // Let the map finish loading its data, and warm both paths, before measuring.
  test_support::pump_until([] { return false; }, std::chrono::seconds(2));
  per_call_ms(view, ipc_call, 200);
  per_call_ms(view, fetch_call, 200);
  // The sides take turns, batch by batch, so that both meet the same load.
  std::vector<double> ipc, fetch, ratio;
  for (int b = 0; b < kBatches; ++b) {
    double ipc_ms = 0, fetch_ms = 0;
    if (b % 2 == 0) {
      ipc_ms = per_call_ms(view, ipc_call, kCalls);
      fetch_ms = per_call_ms(view, fetch_call, kCalls);
    } else {
      fetch_ms = per_call_ms(view, fetch_call, kCalls);
      ipc_ms = per_call_ms(view, ipc_call, kCalls);
    }
    ipc.push_back(ipc_ms);
    fetch.push_back(fetch_ms);
    ratio.push_back(ipc_ms / fetch_ms);
  }
  std::printf("per call, median [lowest–highest] of %d batches of %d calls a side:\n", kBatches, kCalls);
  std::printf("IPC round trip (take_pending_project_paths): %s ms\n", bench::format_spread(ipc, "%.3f").c_str());
  std::printf("plain asset fetch (/quillmor-runtime-config.js): %s ms\n", bench::format_spread(fetch, "%.3f").c_str());
  std::printf("IPC / fetch ratio: %s\n", bench::format_spread(ratio).c_str());
  return 0;
}
