#pragma once
// The real program's GTK shell, started once for the whole test process:
// GTK and WebKit hold one application per process, so the tests share it.
#include <expected>
#include <string>

#include "app/startup.h"
#include "shell/gtk/gtk_app.h"

namespace quillmor::e2e {

// The started shell, or why it could not start.
inline std::expected<shell::gtk::GtkBuilder*, std::string> started_shell() {
  static const std::expected<shell::gtk::GtkBuilder*, std::string> started =
      []() -> std::expected<shell::gtk::GtkBuilder*, std::string> {
    // Kept to the end of the process: the application outlives every test.
    auto* builder = new shell::gtk::GtkBuilder({"e2e_tests"}, false);
    app::configure(*builder, {});
    if (auto built = builder->build(config::build_app_context(assets::embedded_asset_table())); !built)
      return std::unexpected(built.error());
    if (auto running = builder->start(); !running) return std::unexpected(running.error());
    return builder;
  }();
  return started;
}

}  // namespace quillmor::e2e
