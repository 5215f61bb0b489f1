#pragma once
// Start-up: collects the command-line project files, registers the managed
// states, plugins and hooks in their fixed order, builds the compiled
// configuration on a thread of its own, builds the application and hands the
// main thread to the framework's event loop.
#include <functional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "shell/framework.h"

namespace quillmor::app {

using ContextBuilder = std::function<config::AppContext(assets::EmbeddedAssetTable)>;

// Steps that make the builder ready: states 1–5, the eight plugins, states
// 6–11, then the command table, the page-load hook and the setup hook.
// `launch_arguments` (the command line) give the deep links of the launch.
void configure(shell::AppBuilder& builder, std::vector<std::string> pending_project_paths,
               std::vector<std::string> launch_arguments = {});

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
// Exits the process (101) when building it fails.
config::AppContext build_context_on_thread(const ContextBuilder& build);

// The whole start-up; never returns: the process ends with the loop's status.
[[noreturn]] void run(const std::vector<std::string>& args, shell::AppBuilder& builder,
                      const ContextBuilder& build_context = config::build_app_context);

// The page-load hook: a web view in which a new page of the application was
// committed may read its saved credentials once more.
void handle_page_load(shell::App& app, std::string_view webview_label);

// The setup hook: builds the one main window from the first configured window.
std::expected<void, std::string> setup_main_window(shell::App& app);

}  // namespace quillmor::app
