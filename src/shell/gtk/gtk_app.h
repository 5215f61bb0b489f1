#pragma once
// The web-view framework on GTK 3 and WebKitGTK: the application with its
// windows, the app, IPC and local-file URL schemes, the bridge script, events
// and channels to the pages, and the single-instance run loop.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/asset_scope.h"
#include "shell/event_listeners.h"
#include "shell/framework.h"
#include "shell/invoke_key.h"
#include "shell/rate_limited_log.h"

namespace quillmor::shell::gtk {

class GtkWebviewWindow;

class GtkApp : public App {
 public:
  using Dispatch = std::function<void(CommandCall)>;
  GtkApp(std::shared_ptr<StateRegistry> states, config::AppContext context, Dispatch dispatch,
         PageLoadHook page_load);
  ~GtkApp() override;

  StateRegistry& states() override { return *states_; }
  const config::AppContext& context() const override { return context_; }
  std::expected<std::filesystem::path, std::string> dir(AppDir which) const override;
  std::expected<void, std::string> emit(std::string_view event, const Json& payload) override;
  std::expected<void, std::string> emit_to(std::string_view webview_label, std::string_view event,
                                           const Json& payload) override;
  bool has_listener(std::string_view webview_label, std::string_view event) const override;
  std::vector<std::shared_ptr<Window>> windows() override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::shared_ptr<ChannelSink> channel(std::string_view webview_label, std::uint64_t id) override;
  std::expected<std::shared_ptr<Window>, std::string> build_window(const WindowBuild& build) override;
  std::uint32_t listen(std::string_view webview_label, std::string event, std::uint64_t handler) override;
  void unlisten(std::string_view event, std::uint32_t event_id) override;
  std::expected<void, std::string> open_uri(std::string_view uri) override;

  AssetScope& asset_scope() override { return asset_scope_; }
  AssetScope& fs_scope() override { return fs_scope_; }
  Dialogs& dialogs() override;
  PendingWrites& pending_writes() override { return pending_writes_; }
  // Puts other dialogs in place of the native ones (tests answer from a script).
  void use_dialogs(std::shared_ptr<Dialogs> dialogs);
  const InvokeKey& invoke_key() const { return key_; }
  // Plugin scripts that run in the application's own pages after the bridge.
  void set_page_scripts(std::vector<std::string> scripts) { page_scripts_ = std::move(scripts); }

  // Used by the windows and the URL schemes (main thread).
  WebKitUserContentManager* content_manager();
  void register_window(std::shared_ptr<GtkWebviewWindow> window);
  std::shared_ptr<GtkWebviewWindow> window_of(WebKitWebView* view);
  std::shared_ptr<GtkWebviewWindow> window_labelled(std::string_view label) { return find(label); }
  // A new document was committed in the web view; `own_page`: it is one of
  // the application's pages (only then does the page-load hook run).
  void page_committed(std::string_view webview_label, bool own_page);
  // The web view's page is gone with its process: so are its listeners.
  void page_gone(std::string_view webview_label);
  // Hands the next application page that starts the mark of a reload after
  // its web process ended ("crashed", "memory", "ended"), as a global set
  // before its own scripts run; an empty reason takes the mark away.
  void set_recovery_mark(std::string_view reason);
  // Closes every popup that the web view's page opened, and theirs in turn;
  // false when there was none.
  bool close_popups_of(std::string_view webview_label);
  void dispatch(CommandCall call) { dispatch_(std::move(call)); }
  // Refuses a request without the key at once, keeping nothing of it.
  void drop_request(WebKitURISchemeRequest* request, std::string_view why);
  // Writes the line for a dropped call, as many as the rate limit lets through.
  void note_dropped(std::string_view transport, std::string_view why);

 private:
  std::shared_ptr<GtkWebviewWindow> find(std::string_view label);
  void emit_where(std::string_view event, const Json& payload, const std::optional<std::string_view>& webview_label);

  std::shared_ptr<StateRegistry> states_;
  config::AppContext context_;
  Dispatch dispatch_;
  PageLoadHook page_load_;
  InvokeKey key_;
  AssetScope asset_scope_;
  AssetScope fs_scope_;
  EventListeners listeners_;
  WebKitUserContentManager* content_manager_ = nullptr;
  WebKitUserScript* recovery_mark_ = nullptr;
  RateLimitedLog dropped_log_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<GtkWebviewWindow>> windows_;
  std::vector<std::string> page_scripts_;
  std::shared_ptr<Dialogs> dialogs_;
  PendingWrites pending_writes_;
};

class GtkBuilder : public AppBuilder {
 public:
  // `single_instance`: a second launch hands its arguments to the running one
  // (needs a session bus; without one the program runs on its own).
  // `args` is the command line, handed to the running instance on a second launch.
  explicit GtkBuilder(std::vector<std::string> args, bool single_instance = true)
      : args_(std::move(args)), single_instance_(single_instance) {}

  std::expected<std::shared_ptr<App>, std::string> build(config::AppContext context) override;
  int run(RunEventHandler handler) override;

  // Registers the application and runs its set-up (schemes, setup hook)
  // without entering the loop; for tests, which then drive the main context.
  std::expected<void, std::string> start();
  std::shared_ptr<GtkApp> app() const { return app_; }
  GtkApplication* application() const { return application_; }
  void set_run_event_handler(RunEventHandler handler) { run_event_ = std::move(handler); }

 private:
  static void on_startup(GApplication* application, gpointer self);
  static int on_command_line(GApplication* application, GApplicationCommandLine* line, gpointer self);

  std::vector<std::string> args_;
  bool single_instance_;
  std::shared_ptr<GtkApp> app_;
  GtkApplication* application_ = nullptr;
  RunEventHandler run_event_;
  std::string setup_failure_;
};

}  // namespace quillmor::shell::gtk
