#include "shell/gtk/webview_window.h"

#include <algorithm>
#include <cstdio>

#include "assets/asset_server.h"
#include "shell/file_drop.h"
#include "shell/gtk/file_address_grant.h"
#include "shell/gtk/gtk_app.h"
#include "core/text.h"
#include "shell/bridge_script.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/software_gl.h"
#include "shell/page_origin.h"

namespace quillmor::shell::gtk {

namespace {
std::string page_url(const std::string& page) {
  if (page.find("://") != std::string::npos || page.starts_with("about:")) return page;
  return std::string(config::kAppOrigin) + "/" + (page.starts_with('/') ? page.substr(1) : page);
}
}  // namespace

std::expected<std::shared_ptr<GtkWebviewWindow>, std::string> GtkWebviewWindow::create(GtkApp& app,
                                                                                      const WindowBuild& build,
                                                                                      WebKitWebView* related) {
  const auto& settings = build.settings;
  std::shared_ptr<GtkWebviewWindow> window(new GtkWebviewWindow(app, settings.label));
  window->on_new_window_ = build.on_new_window;
  window->title_follows_document_ = build.title_follows_document;
  window->drops_to_page_ = settings.drag_drop_enabled;

  if (related) {
    // Shares the opener's content manager: the engine runs a page's popups
    // with its opener's scripts whatever manager the view is given.
    window->view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(related));
    window->opened_for_page_ = true;
    if (auto opener = app.window_of(related)) window->opened_by_ = opener->label();
  } else {
    window->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", app.content_manager(),
                                                 nullptr));
    // A window the application builds for one of its own pages stays on
    // them: a page elsewhere (a popup through window.opener, a framed page
    // through window.top) cannot take it to another origin.
    window->keeps_app_origin_ = is_app_page(page_url(settings.url));
    if (window->keeps_app_origin_) {
      window->start_url_ = page_url(settings.url);
      window->start_key_ = assets::served_asset_key(*app.context().assets, config::kAppOrigin, window->start_url_);
    }
  }
  g_object_ref_sink(window->view_);
  WebKitSettings* web_settings = webkit_web_view_get_settings(window->view_);
  webkit_settings_set_enable_javascript(web_settings, settings.javascript_enabled);
  webkit_settings_set_enable_developer_extras(web_settings, TRUE);
  // The application's pages are of a local scheme (see register_schemes),
  // which the engine would otherwise hold apart from their own origin like
  // separate files: a worker from the page's own blob would be refused. No
  // file: document is ever shown (see on_decide_policy).
  webkit_settings_set_allow_file_access_from_file_urls(web_settings, TRUE);
  // Where GL is drawn in software only, the page is drawn without
  // accelerated compositing (see software_gl.h); its WebGL still draws.
  static const bool software_gl = only_software_gl(read_gl_machine());
  if (software_gl)
    webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  window->window_ = GTK_WINDOW(gtk_application_window_new(
      GTK_APPLICATION(g_application_get_default())));
  gtk_window_set_title(window->window_, settings.title.c_str());
  gtk_window_set_default_size(window->window_, static_cast<int>(settings.width), static_cast<int>(settings.height));
  gtk_window_set_resizable(window->window_, settings.resizable);
  gtk_window_set_decorated(window->window_, settings.decorations);
  gtk_container_add(GTK_CONTAINER(window->window_), GTK_WIDGET(window->view_));
  window->connect_signals();

  if (related) {
    // The engine loads the requested page into this view; the window shows
    // once the page asks to be shown, with the geometry it asked for.
    gtk_widget_show(GTK_WIDGET(window->view_));
  } else {
    if (window->keeps_app_origin_) window->load_app_page(window->start_url_);
    else webkit_web_view_load_uri(window->view_, page_url(settings.url).c_str());
    if (settings.visible) gtk_widget_show_all(GTK_WIDGET(window->window_));
  }
  return window;
}

GtkWebviewWindow::~GtkWebviewWindow() {
  if (file_drag_) g_object_unref(file_drag_);
  if (file_grant_) g_object_unref(file_grant_);
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
}

namespace {
GtkWebviewWindow* self_of(gpointer data) { return static_cast<GtkWebviewWindow*>(data); }
}  // namespace

void GtkWebviewWindow::on_destroy(GtkWidget*, gpointer data) { self_of(data)->closed_ = true; }

void GtkWebviewWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = self_of(data);
  // Only a committed document replaces the page: a load that starts and is
  // then refused (a navigation away from the application's pages) leaves the
  // page, its listeners and its used-up credential read as they were.
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The document may be in a new web process: a redirect to a file: in
    // any of its frames must not end that process (see file_address_grant.h).
    WebKitWebView* before = window->file_grant_;
    window->file_grant_ = grant_file_addresses(view);
    if (before) g_object_unref(before);
    const gchar* uri = webkit_web_view_get_uri(view);
    window->shows_app_page_ = uri && is_app_page(uri);
    window->app_.page_committed(window->label_, window->shows_app_page_);
    if (!window->shows_app_page_ && window->keeps_app_origin_) window->show_app_again();
  }
  // The mark of a reload after the page's process ended is for that one page.
  if (event == WEBKIT_LOAD_FINISHED && window->keeps_app_origin_) window->app_.set_recovery_mark("");
  // Tells the bridge's relay in this web view's top frame which web view it
  // is in (see bridge_script.h). Done when the page commits and again when it
  // has loaded, since the relay may not exist yet at the first.
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
    const gchar* uri = webkit_web_view_get_uri(view);
    if (!uri || !is_app_page(uri)) return;
    std::string script = bridge_relay_attach_script(window->label_);
    std::string world(kBridgeWorld);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(),
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

GtkWidget* GtkWebviewWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* window = self_of(data);
  if (!window->on_new_window_) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  NewWindowRequest new_window{webkit_uri_request_get_uri(request),
                              std::shared_ptr<void>(g_object_ref(view), g_object_unref)};
  auto created = window->on_new_window_(window->app_, new_window);
  auto* popup = dynamic_cast<GtkWebviewWindow*>(created.get());
  return popup ? GTK_WIDGET(popup->view_) : nullptr;
}

void GtkWebviewWindow::on_ready_to_show(WebKitWebView* view, gpointer data) {
  // The page that opened this window asked for its size and position.
  auto* window = self_of(data);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
  if (geometry.width > 0 && geometry.height > 0)
    gtk_window_set_default_size(window->window_, geometry.width, geometry.height);
  if (geometry.x != 0 || geometry.y != 0) gtk_window_move(window->window_, geometry.x, geometry.y);
  gtk_widget_show_all(GTK_WIDGET(window->window_));
}

namespace {
// Refuses a navigation of a window that stays on the application's pages.
gboolean refuse_navigation(WebKitPolicyDecision* decision, const std::string& label, const gchar* uri) {
  // The origin only: a URL may carry tokens.
  std::fprintf(stderr, "Refused to take the %s window to a page of %s\n", label.c_str(),
               page_origin(uri ? uri : "").c_str());
  webkit_policy_decision_ignore(decision);
  return TRUE;
}
}  // namespace

void GtkWebviewWindow::load_app_page(const std::string& url) {
  shell_load_ = url;
  webkit_web_view_load_uri(view_, url.c_str());
}

void GtkWebviewWindow::destroy_now() {
  if (!closed_) gtk_widget_destroy(GTK_WIDGET(window_));
}

bool GtkWebviewWindow::takes_load(const std::string& uri) {
  if (!shell_load_.empty() && uri == shell_load_) {
    shell_load_.clear();
    return true;
  }
  if (auto asked = std::ranges::find(reloads_, uri); asked != reloads_.end()) {
    reloads_.erase(asked);
    return true;
  }
  return false;
}

void GtkWebviewWindow::forget_reload(const std::string& uri) {
  if (auto asked = std::ranges::find(reloads_, uri); asked != reloads_.end()) reloads_.erase(asked);
}

void GtkWebviewWindow::show_app_again() {
  // Nothing but the application's page belongs in this window: whatever led
  // the engine to commit another document, the application comes back.
  std::fprintf(stderr, "Quillmor Desktop: the %s window was given a page that is not the application's; "
               "it shows the application again\n", label_.c_str());
  std::weak_ptr<GtkWebviewWindow> weak = weak_from_this();
  post_to_main([weak] {
    auto self = weak.lock();
    if (self && !self->closed_ && !self->shows_app_page_) self->load_app_page(self->start_url_);
  });
}

gboolean GtkWebviewWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
  auto* window = self_of(data);
  // The engine's error page would replace the application's page with a
  // document of no origin at the failed address (a redirect into the app
  // scheme it refused, say): the page stays as it was instead.
  if (!window->keeps_app_origin_ || !window->shows_app_page_) return FALSE;
  std::fprintf(stderr, "Quillmor Desktop: the %s window keeps its page: a load of a page of %s failed\n",
               window->label_.c_str(), page_origin(uri ? uri : "").c_str());
  return TRUE;
}

gboolean GtkWebviewWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer data) {
  auto* window = self_of(data);
  // The window's page is never replaced by a local file, however the engine
  // was led there (a drop it saw, a link in a page).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && g_ascii_strncasecmp(uri, "file:", 5) == 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (!window->keeps_app_origin_) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only the top frame's document is held to the origin; frames inside the
    // page (a notebook, a sign-in frame) load what the page's policy allows.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const gchar* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      // A frame that reloaded its own document of the application used up
      // the reload it was recorded for.
      if (uri) window->forget_reload(uri);
      return FALSE;
    }
    if (!uri || !is_app_page(uri)) return refuse_navigation(decision, window->label_, uri);
    // A frame or a popup of another origin may set this window's location
    // (the engine lets it), but it neither reloads the interface nor hands
    // it an address of its choosing.
    if (!window->takes_load(uri)) {
      std::fprintf(stderr, "Refused a new page in the %s window that neither the shell nor a reload asked for\n",
                   window->label_.c_str());
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The window shows the interface's own document only: another page of
    // the application (the sign-in return page at an address the interface
    // pushed, say) would be an application page without the interface.
    if (assets::served_asset_key(*window->app_.context().assets, config::kAppOrigin, uri) != window->start_key_) {
      std::fprintf(stderr, "Refused a page of the application other than its interface in the %s window\n",
                   window->label_.c_str());
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The popups of the page being replaced share its origin and process:
    // none may outlive it and reach the next page. The web process learns
    // of their closing apart from this answer, and may act on the answer
    // first: the new document waits for a script's round trip through the
    // old one, which the web process runs only after the closings before it.
    if (!window->app_.close_popups_of(window->label_)) return FALSE;
    g_object_ref(decision);
    std::string world(kBridgeWorld);
    webkit_web_view_evaluate_javascript(
        window->view_, "0", -1, world.c_str(), nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer held) {
          // Whatever the script's end (the old document may be gone), the load goes on.
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
            g_object_unref(value);
          auto* waiting = WEBKIT_POLICY_DECISION(held);
          webkit_policy_decision_use(waiting);
          g_object_unref(waiting);
        },
        decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    // The engine does not say which frame a navigation is for. Only the
    // page's own script can reload the main frame's document, and a reload
    // loads the address the window shows: that reload's document is taken
    // (see takes_load). A frame's reload of the same address is forgotten
    // again when its frame's response comes.
    const gchar* shown = webkit_web_view_get_uri(window->view_);
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD && is_app_page(target) &&
        shown && target == shown) {
      constexpr std::size_t kKeptReloads = 8;
      if (window->reloads_.size() >= kKeptReloads) window->reloads_.erase(window->reloads_.begin());
      window->reloads_.emplace_back(target);
    }
    // An "about:" page has no response to judge, so it is refused here. The
    // engine does not say which frame a navigation is for, and about:srcdoc
    // in the top frame would replace the interface with an empty document:
    // it is refused in every frame too (the application's pages frame no
    // such page; a srcdoc frame inside a framed remote page stays empty).
    if (core::ascii_lower(target.substr(0, 6)) == "about:") return refuse_navigation(decision, window->label_, uri);
  }
  return FALSE;
}

void GtkWebviewWindow::on_close(WebKitWebView*, gpointer data) { gtk_window_close(self_of(data)->window_); }

void GtkWebviewWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                                 gpointer data) {
  auto* window = self_of(data);
  // The page's callbacks went with its process.
  window->app_.page_gone(window->label_);
  // A popup shares its opener's process, which its own page may have ended:
  // loaded again, that page would come back into the process the interface
  // is loaded again in. It closes instead; the person may open it again.
  if (window->opened_for_page_) {
    std::fprintf(stderr, "Quillmor Desktop: the %s window: its page process ended; the window is closed\n",
                 window->label_.c_str());
    std::weak_ptr<GtkWebviewWindow> weak = window->weak_from_this();
    post_to_main([weak] {
      if (auto self = weak.lock()) self->destroy_now();
    });
    return;
  }
  PageProcessEnd why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageProcessEnd::ExceededMemory
                       : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? PageProcessEnd::EndedByApplication
                                                                         : PageProcessEnd::Crashed;
  const gchar* uri = webkit_web_view_get_uri(view);
  auto recovery = window->recovery_.on_end(uri ? uri : "", window->start_url_, why, PageRecoveryPolicy::Clock::now());
  std::fprintf(stderr, "Quillmor Desktop: the %s window: %s\n", window->label_.c_str(), recovery.log_line.c_str());
  if (recovery.reload) {
    if (!window->keeps_app_origin_) {
      webkit_web_view_load_uri(view, recovery.url.c_str());
      return;
    }
    // A save the page asked for may still be writing its file: the page
    // comes back once every such write has ended, so that it opens what
    // was written rather than the file as it was before.
    std::weak_ptr<GtkWebviewWindow> weak = window->weak_from_this();
    // The page then says the save ended before it came back.
    if (!window->app_.pending_writes().idle()) recovery.mark += kWhileSaving;
    window->app_.pending_writes().when_idle([weak, url = recovery.url, mark = recovery.mark] {
      post_to_main([weak, url, mark] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        self->app_.set_recovery_mark(mark);
        self->load_app_page(url);
      });
    });
    return;
  }
  if (window->start_url_.empty()) return;
  std::weak_ptr<GtkWebviewWindow> weak = window->weak_from_this();
  post_to_main([weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    (void)self->app_.dialogs().message(
        {"Quillmor Desktop", std::string(kInterfaceGaveUpMessage), MessageDialog::Kind::Error, MessageDialog::Buttons::Ok});
  });
}

void GtkWebviewWindow::on_title(GObject*, GParamSpec*, gpointer data) {
  auto* window = self_of(data);
  if (!window->title_follows_document_) return;
  const gchar* title = webkit_web_view_get_title(window->view_);
  if (title && *title) gtk_window_set_title(window->window_, title);
}

gboolean GtkWebviewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // A page that listens for the close request decides: it destroys the
  // window itself once it is done (or never, when the user cancels).
  auto* window = self_of(data);
  if (!window->page_is_own() || !window->app_.has_listener(window->label_, kCloseRequestedEvent)) return FALSE;
  (void)window->app_.emit_to(window->label_, kCloseRequestedEvent, Json(nullptr));
  return TRUE;
}

bool GtkWebviewWindow::page_is_own() const {
  const gchar* uri = webkit_web_view_get_uri(view_);
  std::string_view origin = config::kAppOrigin;
  return uri && std::string_view(uri).starts_with(origin) &&
         (std::string_view(uri).size() == origin.size() || uri[origin.size()] == '/');
}

namespace {
GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag from outside the application that offers file URLs. Drags that
// start in the page itself stay the engine's.
bool is_outside_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
  return false;
}
}  // namespace

void GtkWebviewWindow::end_file_drag() {
  if (file_drag_) g_object_unref(file_drag_);
  file_drag_ = nullptr;
  file_drag_entered_ = false;
  file_drag_dropping_ = false;
  file_drag_paths_.clear();
}

gboolean GtkWebviewWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                          gpointer data) {
  auto* window = self_of(data);
  if (!is_outside_file_drag(context)) return FALSE;
  if (window->file_drag_ != context) {
    window->end_file_drag();
    window->file_drag_ = GDK_DRAG_CONTEXT(g_object_ref(context));
    // The paths arrive in drag-data-received and enter the page from there.
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (window->file_drag_entered_ && window->drops_to_page_ && window->page_is_own()) {
    deliver_file_drop(window->app_, window->label_, {FileDrop::Step::Over, {}, double(x), double(y)});
  }
  gdk_drag_status(context, window->drops_to_page_ ? GDK_ACTION_COPY : GdkDragAction(0), time);
  return TRUE;
}

gboolean GtkWebviewWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                        gpointer data) {
  auto* window = self_of(data);
  if (!is_outside_file_drag(context)) return FALSE;
  if (window->file_drag_ != context) {
    window->end_file_drag();
    window->file_drag_ = GDK_DRAG_CONTEXT(g_object_ref(context));
  }
  window->file_drag_dropping_ = true;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void GtkWebviewWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                             GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* window = self_of(data);
  // The engine never sees a file drag from outside, not even late answers.
  if (!is_outside_file_drag(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  if (window->file_drag_ != context) return;
  const guchar* bytes = gtk_selection_data_get_data(selection);
  gint length = gtk_selection_data_get_length(selection);
  auto paths = bytes && length > 0
                   ? dropped_paths(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)))
                   : std::vector<std::string>{};
  bool to_page = window->drops_to_page_ && window->page_is_own();
  if (window->file_drag_dropping_) {
    if (to_page && !paths.empty())
      deliver_file_drop(window->app_, window->label_, {FileDrop::Step::Drop, std::move(paths), double(x), double(y)});
    gtk_drag_finish(context, to_page, FALSE, time);
    window->end_file_drag();
    return;
  }
  window->file_drag_entered_ = true;
  window->file_drag_paths_ = paths;
  if (to_page)
    deliver_file_drop(window->app_, window->label_, {FileDrop::Step::Enter, std::move(paths), double(x), double(y)});
}

void GtkWebviewWindow::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* window = self_of(data);
  if (!is_outside_file_drag(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (window->file_drag_ != context) return;
  // The toolkit reports a leave just before every drop: only a leave that no
  // drop follows within this turn of the loop is one.
  std::weak_ptr<GtkWebviewWindow> weak = window->weak_from_this();
  post_to_main([weak, context] {
    auto self = weak.lock();
    if (!self || self->file_drag_ != context || self->file_drag_dropping_) return;
    bool entered = self->file_drag_entered_;
    self->end_file_drag();
    if (entered && self->drops_to_page_ && self->page_is_own())
      deliver_file_drop(self->app_, self->label_, {FileDrop::Step::Leave, {}, 0, 0});
  });
}

void GtkWebviewWindow::connect_signals() {
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "ready-to-show", G_CALLBACK(on_ready_to_show), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_close), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
}

template <class Fn>
auto GtkWebviewWindow::while_open(Fn action) const -> std::invoke_result_t<Fn&> {
  return call_on_main([&]() -> std::invoke_result_t<Fn&> {
    if (closed_) return std::unexpected(std::string("the window is closed"));
    return action();
  });
}

std::expected<std::string, std::string> GtkWebviewWindow::title() const {
  return while_open([this]() -> std::expected<std::string, std::string> {
    const gchar* text = gtk_window_get_title(window_);
    return std::string(text ? text : "");
  });
}

std::expected<void, std::string> GtkWebviewWindow::on_window(void (*act)(GtkWindow*)) {
  return while_open([this, act]() -> std::expected<void, std::string> {
    act(window_);
    return {};
  });
}

std::expected<void, std::string> GtkWebviewWindow::close() { return on_window(gtk_window_close); }

std::expected<void, std::string> GtkWebviewWindow::destroy() {
  return on_window([](GtkWindow* window) { gtk_widget_destroy(GTK_WIDGET(window)); });
}

std::expected<void, std::string> GtkWebviewWindow::unminimize() { return on_window(gtk_window_deiconify); }

std::expected<void, std::string> GtkWebviewWindow::show() {
  return on_window([](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
}

std::expected<void, std::string> GtkWebviewWindow::set_focus() { return on_window(gtk_window_present); }

void GtkWebviewWindow::evaluate(std::string script) {
  std::weak_ptr<GtkWebviewWindow> weak = weak_from_this();
  post_to_main([weak, script = std::move(script)] {
    auto window = weak.lock();
    if (!window || window->closed_) return;
    webkit_web_view_evaluate_javascript(window->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace quillmor::shell::gtk
