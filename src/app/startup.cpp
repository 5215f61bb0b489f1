/*
 * Drives the whole start of the process. It turns the command line into pending project paths and
 * registers the managed states, plugins and hooks on the builder. It then builds the configuration
 * on a thread of its own with a large stack, and builds and runs the application. Every way out
 * goes through end_process, which flushes output and exits without tearing anything down.
 * configure must come before builder.build, because the setup hook it registers later allows the
 * pending paths and builds the main window. Each start-up failure prints one line to standard
 * error and exits with status 101.
 */
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <pthread.h>

#include "app/command_table.h"
#include "app/photo_scope_cleanup.h"
#include "app/project_files.h"
#include "cloud/aws_credentials.h"
#include "cloud/earth_engine_oauth.h"
#include "cloud/oauth_popups.h"
#include "cloud/sealed_webviews.h"
#include "cloud/secret_service/secret_service_store.h"
#include "cloud/secure_store.h"
#include "core/os_error.h"
#include "local/picked_images.h"
#include "net/arcgis_http.h"
#include "net/plugin_http.h"
#include "net/remote_download.h"
#include "plugins/core_commands.h"
#include "plugins/deep_link_plugin.h"
#include "plugins/dialog_plugin.h"
#include "plugins/fs_plugin.h"
#include "plugins/geolocation_plugin.h"
#include "plugins/http_plugin.h"
#include "plugins/opener_plugin.h"
#include "plugins/persisted_scope_plugin.h"
#include "postgis_tiles/postgis_tiles.h"
#include "servers/server_states.h"

namespace quillmor::app {

namespace {
// 8 × 1024 × 1024 = 8,388,608 bytes, the stack size asked for the context thread.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

[[noreturn]] void end_process(int status) {
  // Nothing is torn down: runtime workers and child servers are left as they are.
  std::fflush(nullptr);
  // _Exit runs no atexit handlers or static destructors, so the flush above is the only flush of
  // buffered output.
  std::_Exit(status);
}

// Prints the message, then exits with 101, the same status a failed context build uses.
[[noreturn]] void fatal_stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(101);
}

// Shared with the thread body: the builder goes in, and either a context or a failure text comes
// out; it lives on the caller's stack, which the join keeps valid.
struct ContextJob {
  const ContextBuilder* build;
  std::optional<config::AppContext> context;
  std::string failure;
};

void* context_thread_body(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  // Every exception is caught, because one escaping a thread's start routine would end the process
  // without the message printed later.
  try {
    job->context = (*job->build)(assets::embedded_asset_table());
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}
}  // namespace

void configure(shell::AppBuilder& builder, std::vector<std::string> pending_project_paths,
               std::vector<std::string> launch_arguments) {
  // The command-line paths become the queue of a managed state, from which
  // take_pending_project_paths later takes them.
  auto pending = std::make_shared<PendingProjectPaths>();
  pending->queue.assign(std::make_move_iterator(pending_project_paths.begin()),
                        std::make_move_iterator(pending_project_paths.end()));
  builder.manage(std::move(pending));
  builder.manage(std::make_shared<local::SelectedImagePaths>());
  builder.manage(std::make_shared<net::ArcGISRequests>());
  builder.manage(std::make_shared<net::PluginHttpRequests>());
  builder.manage(std::make_shared<net::RemoteDownloads>());

  // Plugins are set up in this order while the application is built; the
  // photo-scope clean-up must run before persisted-scope restores the scopes.
  builder.plugin(plugins::dialog_plugin());
  builder.plugin(plugins::fs_plugin());
  // Set up as a plugin so that it keeps its place between fs and persisted-scope.
  builder.plugin(shell::Plugin{.name = "photo-scope-cleanup", .setup = cleanup_photo_scope});
  builder.plugin(plugins::persisted_scope_plugin());
  builder.plugin(plugins::geolocation_plugin());
  builder.plugin(plugins::http_plugin());
  builder.plugin(plugins::opener_plugin());
  builder.plugin(plugins::deep_link_plugin(std::move(launch_arguments)));
  builder.core_commands(plugins::core_commands());

  // Saved credentials live in the desktop keyring under the application identifier.
  cloud::use_secret_store(cloud::secret_service_store(std::string(config::kIdentifier)));
  builder.manage(std::make_shared<cloud::EarthEngineOAuthState>());
  builder.manage(std::make_shared<cloud::AwsSsoLoginState>());
  builder.manage(std::make_shared<postgis_tiles::PostgisTilesState>());
  builder.manage(std::make_shared<servers::MartinServerState>());
  builder.manage(std::make_shared<servers::SidecarServerState>());
  builder.manage(std::make_shared<servers::JupyterServerState>());

  builder.invoke_handler(invoke_handler);
  builder.on_page_load(handle_page_load);
  // The command-line projects are in the file-system scope before the page can take them.
  builder.setup([](shell::App& app) {
    allow_pending_project_paths(app);
    return setup_main_window(app);
  });
}

config::AppContext build_context_on_thread(const ContextBuilder& build) {
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  // pthread_create returns the error number instead of setting errno, so created itself is handed
  // to os_error_text.
  int created = pthread_create(&thread, &attributes, context_thread_body, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal_stop("unable to create thread with 8MiB stack: " + core::os_error_text(created));
  pthread_join(thread, nullptr);
  // An empty context means the builder threw; the caught text is printed.
  if (!job.context) {
    std::fprintf(stderr, "the generated application configuration failed during creation: %s\n",
                 job.failure.c_str());
    end_process(101);
  }
  return std::move(*job.context);
}

void run(const std::vector<std::string>& args, shell::AppBuilder& builder, const ContextBuilder& build_context) {
  std::error_code error;
  // Relative project paths are resolved against the working directory, or against "." when it
  // cannot be read.
  std::filesystem::path base = std::filesystem::current_path(error);
  if (error) base = ".";
  auto project_paths = project_paths_from_args(args, base);

  // The whole command line is also passed as the launch arguments, for deep links.
  configure(builder, std::move(project_paths), args);
  auto context = build_context_on_thread(build_context);
  auto built = builder.build(std::move(context));
  if (!built) fatal_stop("error while building Quillmor Desktop: " + built.error());
  // The status builder.run returns becomes the process's exit status.
  end_process(builder.run(handle_run_event));
}

void handle_page_load(shell::App&, std::string_view webview_label) { cloud::forget_sealed_webview(webview_label); }

std::expected<void, std::string> setup_main_window(shell::App& app) {
  const auto& windows = app.context().windows;
  // With no window configured, the process ends with 101 instead of returning an error.
  if (windows.empty()) fatal_stop("Quillmor Desktop requires a main window config");
  shell::WindowBuild build;
  build.settings = windows.front();
  build.on_new_window = cloud::oauth_popup_new_window;
  // The page names the open project and its unsaved mark in its title.
  build.title_follows_document = true;
  auto window = app.build_window(build);
  if (!window) return std::unexpected(window.error());
  return {};
}

}  // namespace quillmor::app
