/*
 * Implements the App interface over GtkApplication and WebKitGTK. GtkApp keeps the open windows,
 * the event listeners and one shared user-content manager, and sends events and channel messages
 * to pages by evaluating script that calls the bridge's runCallback; one mutex guards the window
 * list and the dialogs. GtkBuilder creates the GtkApp with a dispatch function that routes page
 * calls, runs plugin setups, and on startup registers the schemes, compiles the file: block and
 * runs the setup hook, keeping any failure for start() to report. run() enters the GLib loop; a
 * second launch forwards its arguments, which reach the first instance as an Opened event.
 */
#include "shell/gtk/gtk_app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "shell/app_dirs.h"
#include "shell/gtk/file_load_block.h"
#include "shell/gtk/gtk_dialogs.h"
#include "shell/gtk/main_thread.h"
#include "shell/bridge_script.h"
#include "shell/gtk/schemes.h"
#include "shell/gtk/webview_window.h"

namespace quillmor::shell::gtk {

namespace {
// A dropped call gets its own line at most five times per ten seconds; the rest are counted into
// one summary line.
constexpr std::size_t kDroppedLinesPerInterval = 5;
constexpr std::chrono::seconds kDroppedLogInterval{10};

// The && guard turns the call into nothing, rather than a script error, in a document where the
// bridge global is absent.
std::string callback_script(std::uint64_t handler, const Json& payload) {
  return "window.__QUILLMOR_INTERNALS__ && window.__QUILLMOR_INTERNALS__.runCallback(" + std::to_string(handler) +
         ", " + core::to_compact_json(payload) + ");";
}

// One per-call channel: messages numbered from 0, then an end marker with
// the number the next message would have had, sent when the command lets go.
class WebviewChannel : public ChannelSink {
 public:
  // Holds the window weakly so an open channel does not keep a closed window alive.
  WebviewChannel(std::weak_ptr<GtkWebviewWindow> window, std::uint64_t id) : window_(std::move(window)), id_(id) {}
  ~WebviewChannel() override {
    // The end marker's index is the count of messages sent: after messages 0, 1 and 2 it carries
    // index 3; it is skipped when the window is already gone.
    if (auto window = window_.lock()) window->evaluate(callback_script(id_, Json{{"index", next_}, {"end", true}}));
  }

  std::expected<void, std::string> send(std::string json_text) override {
    auto window = window_.lock();
    if (!window || window->closed()) return std::unexpected(std::string("the web view is gone"));
    // The lock keeps numbering and evaluation in one order, so messages sent from different
    // threads are evaluated with increasing indices; json_text must already be valid JSON, as it
    // is inserted into the script unchanged.
    std::lock_guard lock(mutex_);
    // The message text is already JSON; splice it in rather than re-parse it.
    window->evaluate("window.__QUILLMOR_INTERNALS__ && window.__QUILLMOR_INTERNALS__.runCallback(" +
                     std::to_string(id_) + ", {\"index\":" + std::to_string(next_++) + ",\"message\":" + json_text +
                     "});");
    return {};
  }

 private:
  std::weak_ptr<GtkWebviewWindow> window_;
  std::uint64_t id_;
  std::mutex mutex_;
  std::uint64_t next_ = 0;
};
}  // namespace

GtkApp::GtkApp(std::shared_ptr<StateRegistry> states, config::AppContext context, Dispatch dispatch,
               PageLoadHook page_load)
    : states_(std::move(states)),
      context_(std::move(context)),
      dispatch_(std::move(dispatch)),
      page_load_(std::move(page_load)),
      // A page can make calls without the key as fast as it likes: a few
      // lines per interval, then their number.
      dropped_log_(kDroppedLinesPerInterval, kDroppedLogInterval, [](std::uint64_t held_back) {
        // Receives the number held back, giving for example "IPC: dropped 12 more calls without a
        // line each (at most 5 lines per 10 s)".
        return "IPC: dropped " + std::to_string(held_back) + " more calls without a line each (at most " +
               std::to_string(kDroppedLinesPerInterval) + " lines per " + std::to_string(kDroppedLogInterval.count()) +
               " s)";
      }) {}

// Releases the references held on the recovery script and on the manager created by
// content_manager().
GtkApp::~GtkApp() {
  if (recovery_mark_) webkit_user_script_unref(recovery_mark_);
  if (content_manager_) g_object_unref(content_manager_);
}

std::expected<std::filesystem::path, std::string> GtkApp::dir(AppDir which) const {
  return resolve_app_dir(which, context_.identifier);
}

Dialogs& GtkApp::dialogs() {
  std::lock_guard lock(mutex_);
  // Created on first use; the parent is looked up as the "main" window each time a dialog needs
  // one, so it is null once that window is closed.
  if (!dialogs_)
    dialogs_ = std::make_shared<GtkDialogs>([this]() -> GtkWindow* {
      auto main = find("main");
      return main ? main->gtk_window() : nullptr;
    });
  return *dialogs_;
}

void GtkApp::use_dialogs(std::shared_ptr<Dialogs> dialogs) {
  std::lock_guard lock(mutex_);
  dialogs_ = std::move(dialogs);
}

void GtkApp::emit_where(std::string_view event, const Json& payload,
                        const std::optional<std::string_view>& webview_label) {
  for (const auto& listener : listeners_.for_event(event)) {
    // With a label, only that web view's listeners are called; a listener whose window is gone or
    // closed is skipped without error.
    if (webview_label && listener.webview_label != *webview_label) continue;
    if (auto target = find(listener.webview_label))
      target->evaluate(callback_script(listener.handler,
                                       Json{{"event", std::string(event)}, {"id", listener.id}, {"payload", payload}}));
  }
}

// Delivery is best effort, so emit and emit_to always report success.
std::expected<void, std::string> GtkApp::emit(std::string_view event, const Json& payload) {
  emit_where(event, payload, std::nullopt);
  return {};
}

std::expected<void, std::string> GtkApp::emit_to(std::string_view webview_label, std::string_view event,
                                                 const Json& payload) {
  emit_where(event, payload, webview_label);
  return {};
}

bool GtkApp::has_listener(std::string_view webview_label, std::string_view event) const {
  return listeners_.has(webview_label, event);
}

// The first open window with the label wins; closed windows stay in windows_ until the next
// registration prunes them.
std::shared_ptr<GtkWebviewWindow> GtkApp::find(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_)
    if (!window->closed() && window->label() == label) return window;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> GtkApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> open;
  for (const auto& window : windows_)
    if (!window->closed()) open.push_back(window);
  return open;
}

std::shared_ptr<Window> GtkApp::window(std::string_view label) { return find(label); }

std::shared_ptr<ChannelSink> GtkApp::channel(std::string_view webview_label, std::uint64_t id) {
  // With no open window of that label the weak pointer is empty: every send fails and no end
  // marker is sent.
  return std::make_shared<WebviewChannel>(find(webview_label), id);
}

std::expected<std::shared_ptr<Window>, std::string> GtkApp::build_window(const WindowBuild& build) {
  // The duplicate check runs before moving to the main thread, where creation and registration
  // then happen.
  if (find(build.settings.label)) return std::unexpected("a window labelled " + build.settings.label + " already exists");
  return call_on_main([&]() -> std::expected<std::shared_ptr<Window>, std::string> {
    // A popup is created related to its opener's view, so the two share a web process.
    WebKitWebView* related = build.opened_for ? static_cast<WebKitWebView*>(build.opened_for->opener.get()) : nullptr;
    auto window = GtkWebviewWindow::create(*this, build, related);
    if (!window) return std::unexpected(window.error());
    register_window(*window);
    return *window;
  });
}

std::uint32_t GtkApp::listen(std::string_view webview_label, std::string event, std::uint64_t handler) {
  return listeners_.add(webview_label, std::move(event), handler);
}

void GtkApp::unlisten(std::string_view event, std::uint32_t event_id) { listeners_.remove(event, event_id); }

std::expected<void, std::string> GtkApp::open_uri(std::string_view uri) {
  // Copied into a string so c_str gives a terminated address for the main-thread lambda.
  std::string target(uri);
  return call_on_main([&]() -> std::expected<void, std::string> {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) return {};
    std::string message = error ? error->message : "no application opens this URL";
    if (error) g_error_free(error);
    return std::unexpected(message);
  });
}

namespace {
// Scripts for the top frames of the application's own pages only.
std::string own_pages_pattern() { return std::string(config::kAppOrigin) + "/*"; }
}  // namespace

WebKitUserContentManager* GtkApp::content_manager() {
  // Built once and shared by every view, so page scripts must be set before the first call;
  // scripts set later are not added.
  if (content_manager_) return content_manager_;
  content_manager_ = webkit_user_content_manager_new();
  // Only top frames of the application's own pages get the bridge and its
  // key, and the relay to the script-message handler in the bridge's world.
  std::string own_pages = own_pages_pattern();
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  auto add = [&](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_manager_, script);
    webkit_user_script_unref(script);
  };
  // Order matters: the relay goes into the bridge's own world, then the bridge with the invoke
  // key, then plugin scripts, which therefore run after the bridge at document start.
  std::string world(kBridgeWorld);
  add(bridge_relay_script(), world.c_str());
  add(bridge_script(key_.text(), "main"), nullptr);
  for (const auto& plugin_script : page_scripts_) add(plugin_script, nullptr);
  connect_script_messages(*this, content_manager_);
  return content_manager_;
}

void GtkApp::register_window(std::shared_ptr<GtkWebviewWindow> window) {
  std::lock_guard lock(mutex_);
  // Closed windows are pruned only here, at the next registration.
  std::erase_if(windows_, [](const auto& w) { return w->closed(); });
  windows_.push_back(std::move(window));
}

std::shared_ptr<GtkWebviewWindow> GtkApp::window_of(WebKitWebView* view) {
  std::lock_guard lock(mutex_);
  // Unlike find, closed windows match too.
  for (const auto& window : windows_)
    if (window->web_view() == view) return window;
  return nullptr;
}

void GtkApp::page_gone(std::string_view webview_label) { listeners_.remove_webview(webview_label); }

void GtkApp::set_recovery_mark(std::string_view reason) {
  // The previous mark is removed first, so at most one mark script is ever installed.
  if (recovery_mark_) {
    webkit_user_content_manager_remove_script(content_manager(), recovery_mark_);
    webkit_user_script_unref(recovery_mark_);
    recovery_mark_ = nullptr;
  }
  if (reason.empty()) return;
  std::string own_pages = own_pages_pattern();
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  // Both strings are written as JSON string literals, which are valid JavaScript too; the property
  // is read-only and non-configurable, so page scripts can neither change nor delete it.
  std::string source = "Object.defineProperty(window, " + core::Json(std::string(kRecoveredGlobal)).dump() +
                       ", {value: " + core::Json(std::string(reason)).dump() +
                       ", writable: false, configurable: false, enumerable: false});";
  recovery_mark_ = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  // User scripts apply to documents that start loading afterwards, so the mark reaches the next
  // application page, not the one already shown.
  webkit_user_content_manager_add_script(content_manager(), recovery_mark_);
}

bool GtkApp::close_popups_of(std::string_view webview_label) {
  std::vector<std::shared_ptr<GtkWebviewWindow>> popups;
  {
    // Popups are collected under the lock and handled after it is released, because the recursive
    // call takes the same non-recursive mutex again.
    std::lock_guard lock(mutex_);
    for (const auto& window : windows_)
      if (!window->closed() && window->opened_by() == webview_label) popups.push_back(window);
  }
  for (const auto& popup : popups) {
    // Depth first: a popup's own popups are closed before it.
    close_popups_of(popup->label());
    popup->destroy_now();
  }
  return !popups.empty();
}

void GtkApp::page_committed(std::string_view webview_label, bool own_page) {
  // The page's callbacks are gone with the old document.
  page_gone(webview_label);
  if (own_page && page_load_) page_load_(*this, webview_label);
}

void GtkApp::note_dropped(std::string_view transport, std::string_view why) {
  dropped_log_.write("IPC: dropped " + std::string(transport) + " that " + std::string(why));
}

void GtkApp::drop_request(WebKitURISchemeRequest* request, std::string_view why) {
  note_dropped("a call", why);
  // Refused at once: an unanswered request would keep its body in memory.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

std::expected<std::shared_ptr<App>, std::string> GtkBuilder::build(config::AppContext context) {
  std::string id(context.identifier);
  app_ = std::make_shared<GtkApp>(
      states_, std::move(context),
      [routes = routes(), this](CommandCall call) {
        // The lambda keeps the builder pointer and stamps each call with the current app_, so the
        // builder must outlive every dispatch.
        call.webview.app = app_;
        route_call(routes, std::move(call));
      },
      page_load_);
  // Page scripts are set before plugin setups and before startup builds the content manager; the
  // first failing plugin setup aborts the build with its name.
  app_->set_page_scripts(page_scripts());
  for (const auto& plugin : plugins_) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(*app_); !done)
      return std::unexpected("plugin " + plugin.name + " failed to set up: " + done.error());
  }
  // Command lines always go to on_command_line; without single-instance mode NON_UNIQUE keeps each
  // launch separate.
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (single_instance_ ? 0 : G_APPLICATION_NON_UNIQUE));
  application_ = gtk_application_new(id.c_str(), flags);
  g_signal_connect(application_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
  return app_;
}

void GtkBuilder::on_startup(GApplication*, gpointer self) {
  auto* builder = static_cast<GtkBuilder*>(self);
  mark_main_thread();
  register_schemes(*builder->app_);
  // Before any view exists: no document of any view may load a file: address.
  if (auto blocked = block_file_loads(builder->app_->content_manager()); !blocked) {
    builder->setup_failure_ = blocked.error();
    // A failure here only records its message and skips the icon and the setup hook; start()
    // reports it after registration.
    return;
  }
  // Every window shows the compiled icon; its pixels stay in read-only data.
  auto icon = builder->app_->context().app_icon_image;
  // The image is used only when it holds exactly side × side RGBA bytes: with a side of 256 that
  // is 262144 bytes, and any other size leaves the default icon.
  if (icon.size() == config::kAppIconSize * config::kAppIconSize * 4) {
    // No destroy function is given, so the pixbuf borrows the pixels without copying them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::kAppIconSize,
                                                 config::kAppIconSize, config::kAppIconSize * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  if (builder->setup_) {
    // The setup hook's failure is stored the same way, for start() to return.
    if (auto done = builder->setup_(*builder->app_); !done) builder->setup_failure_ = done.error();
  }
}

int GtkBuilder::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self) {
  auto* builder = static_cast<GtkBuilder*>(self);
  // The first launch's own arguments were read at start-up; a later launch
  // hands its files and links over as an opened-URLs event.
  if (!g_application_command_line_get_is_remote(line)) return 0;
  RunEvent event{RunEvent::Kind::Opened, {}};
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  // Index 0 is the program name and is skipped.
  for (gint i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (g_uri_peek_scheme(argument.c_str()) != nullptr) {
      event.urls.push_back(argument);
      continue;
    }
    GFile* file = g_file_new_for_commandline_arg_and_cwd(argument.c_str(), cwd);
    gchar* uri = g_file_get_uri(file);
    event.urls.emplace_back(uri);
    g_free(uri);
    g_object_unref(file);
  }
  g_strfreev(argv);
  builder->deliver(*builder->app_, event, builder->run_event_);
  return 0;
}

std::expected<void, std::string> GtkBuilder::start() {
  GError* error = nullptr;
  // In the primary instance registration emits startup, so on_startup has run by the time this
  // returns.
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    // Only single-instance mode falls back: it warns and registers again as a separate, non-unique
    // instance.
    if (!single_instance_) return std::unexpected(message);
    std::fprintf(stderr, "Quillmor Desktop: no single-instance service (%s); running on its own\n", message.c_str());
    g_application_set_flags(G_APPLICATION(application_),
                            static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
    if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
      message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return std::unexpected(message);
    }
  }
  // Checked after registration because only on_startup sets setup_failure_.
  if (!setup_failure_.empty()) return std::unexpected(setup_failure_);
  return {};
}

int GtkBuilder::run(RunEventHandler handler) {
  run_event_ = std::move(handler);
  if (auto started = start(); !started) {
    std::fprintf(stderr, "Failed to setup app: %s\n", started.error().c_str());
    // std::_Exit skips destructors and atexit handlers, so output is flushed first; 101 is the
    // status for a failed set-up.
    std::fflush(nullptr);
    std::_Exit(101);
  }
  // On a second launch the application is remote: running it forwards this
  // command line to the first instance and answers its status.
  if (!g_application_get_is_remote(G_APPLICATION(application_)))
    deliver(*app_, RunEvent{RunEvent::Kind::Ready, {}}, run_event_);
  // The pointers point into the args_ strings, and argv ends with the null entry that
  // g_application_run expects.
  std::vector<char*> argv;
  for (auto& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(application_), static_cast<int>(args_.size()), argv.data());
}

}  // namespace quillmor::shell::gtk
