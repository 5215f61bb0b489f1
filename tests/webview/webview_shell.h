#pragma once
// The web-view shell that every test of this program shares (GTK and WebKit
// hold one application per process): the real command table plus a few test
// commands, the fixture page in the main window.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "app/command_table.h"
#include "app/startup.h"
#include "commands/command_wrappers.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/webview_window.h"
#include "support/page_driver.h"

namespace quillmor::shell::gtk::test_shell {

// Calls of "test_count" so far: a command that may only run when admitted.
inline std::atomic<int> g_counted_calls{0};

// The main process's resident memory and its high-water mark, in bytes.
inline std::size_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  return 0;
}
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Returns what malloc holds unused to the system and starts a fresh peak:
// the resident bytes a measured step starts from.
inline std::size_t resident_with_fresh_peak() {
  malloc_trim(0);
  reset_peak_resident();
  return status_bytes("VmRSS:");
}

// What the last "test_large_bytes" answer added to the peak while it was
// handed to the engine (the engine reads it later, on the main loop).
inline std::atomic<std::size_t> g_large_answer_growth{0};
inline constexpr std::size_t kLargeAnswerBytes = 16u << 20;

// Extra commands the tests call besides the real table.
inline bool test_commands(CommandCall& call) {
  if (call.command == "test_bytes") {
    call.resolver.resolve(CommandReply::of_bytes({1, 2, 3, 250}));
  } else if (call.command == "test_count") {
    call.resolver.resolve(CommandReply::of_json_text(std::to_string(++g_counted_calls)));
  } else if (call.command == "test_large_bytes") {
    core::Bytes large(kLargeAnswerBytes, 7);
    reset_peak_resident();
    const std::size_t before = status_bytes("VmRSS:");
    call.resolver.resolve(CommandReply::of_bytes(std::move(large)));
    g_large_answer_growth = status_bytes("VmHWM:") - before;
  } else if (call.command == "test_channel") {
    // Sends five numbered messages from a runtime task, then answers.
    commands::invoke_async(call, "", [](commands::ArgReader& a, commands::AsyncContext&) -> runtime::Task<commands::Outcome> {
      auto channel = a.channel("onEvent");
      if (a.failed()) co_return commands::argument_failure(a);
      for (int n = 0; n < 5; ++n) (void)channel.send(core::Json{{"n", n}});
      co_return core::Json(nullptr);
    });
  } else {
    return app::invoke_handler(call);
  }
  return true;
}

inline std::shared_ptr<GtkWebviewWindow> main_window(GtkBuilder& builder) {
  return std::dynamic_pointer_cast<GtkWebviewWindow>(builder.app()->window("main"));
}

// Waits until the main window's fixture page has loaded with its bridge.
inline bool wait_for_fixture_page(GtkBuilder& builder) {
  return test_support::pump_until([&] {
    auto window = main_window(builder);
    return window && test_support::run_js(window->web_view(), "return window.__fixtureReady === true;") ==
                         test_support::PageJson(true);
  });
}

// The shell, started on first use and kept to the end of the process.
inline GtkBuilder& webview_shell() {
  static GtkBuilder* builder = [] {
    auto* started = new GtkBuilder({"webview_tests"}, false);
    app::configure(*started, {});
    started->invoke_handler(test_commands);
    auto built = started->build(config::build_app_context(assets::embedded_asset_table()));
    EXPECT_TRUE(built.has_value()) << built.error();
    auto running = started->start();
    EXPECT_TRUE(running.has_value()) << running.error();
    EXPECT_TRUE(wait_for_fixture_page(*started));
    return started;
  }();
  return *builder;
}

}  // namespace quillmor::shell::gtk::test_shell
