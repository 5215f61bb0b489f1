#pragma once
// One GTK window holding one WebKit web view under the window's label.
#include <atomic>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app.h"
#include "shell/page_recovery.h"

namespace quillmor::shell::gtk {

class GtkApp;

class GtkWebviewWindow : public Window, public std::enable_shared_from_this<GtkWebviewWindow> {
 public:
  // Builds the window on the main thread. `related` is the web view whose
  // page asked for this window (it then shares that view's configuration and
  // the engine loads the requested page into it).
  static std::expected<std::shared_ptr<GtkWebviewWindow>, std::string> create(GtkApp& app, const WindowBuild& build,
                                                                             WebKitWebView* related);
  ~GtkWebviewWindow() override;

  std::string label() const override { return label_; }
  std::expected<std::string, std::string> title() const override;
  std::expected<void, std::string> close() override;
  std::expected<void, std::string> destroy() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> set_focus() override;

  // Runs a script in the page (main thread, later); the result is ignored.
  void evaluate(std::string script);
  bool closed() const { return closed_; }
  // Main thread: whether the document last committed in the view is one the
  // application's scheme served (not what the view is loading meanwhile).
  bool shows_app_page() const { return shows_app_page_; }
  // The label of the web view whose page opened this popup (empty otherwise).
  const std::string& opened_by() const { return opened_by_; }
  // Main thread: loads one of the application's pages into this window; the
  // only way besides a reload of the page itself to give the main window a
  // new document.
  void load_app_page(const std::string& url);
  // Main thread: destroys the window at once.
  void destroy_now();
  WebKitWebView* web_view() const { return view_; }
  GtkWindow* gtk_window() const { return window_; }

 private:
  GtkWebviewWindow(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}
  void connect_signals();
  // Runs `action` on the main thread unless the window is closed.
  template <class Fn>
  auto while_open(Fn action) const -> std::invoke_result_t<Fn&>;
  // Runs `act` on the window on the main thread, unless it is closed.
  std::expected<void, std::string> on_window(void (*act)(GtkWindow*));
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_ready_to_show(WebKitWebView* view, gpointer self);
  static void on_close(WebKitWebView* view, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_title(GObject* object, GParamSpec* spec, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  // Files dragged in from outside the application (see shell/file_drop.h).
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer self);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    GtkSelectionData* data, guint info, guint time, gpointer self);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
  bool page_is_own() const;
  // Whether a document of the application's own about to replace the main
  // window's page comes from a load the window may take: one the shell
  // started, or a reload of the page.
  bool takes_load(const std::string& uri);
  void forget_reload(const std::string& uri);
  // Reacts to a committed document that is not an application page.
  void show_app_again();
  void end_file_drag();

  GtkApp& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  NewWindowHandler on_new_window_;
  bool title_follows_document_ = false;
  bool keeps_app_origin_ = false;
  // The application page the window opened with (none for popups), and what
  // happens when the page's process ends.
  std::string start_url_;
  // The asset the start page is served from: the only one the window shows.
  std::string start_key_;
  PageRecoveryPolicy recovery_;
  bool shows_app_page_ = false;
  // Whether a page asked for this window (a popup), and whose page it was.
  bool opened_for_page_ = false;
  std::string opened_by_;
  // The load the shell started in this window, and the pages whose reload
  // was asked for (by the page itself: a frame or popup of another origin
  // cannot reload it), until their documents come.
  std::string shell_load_;
  std::vector<std::string> reloads_;
  bool drops_to_page_ = true;
  // The hidden view that keeps the page's web process through a redirect to
  // a file: address (see file_address_grant.h).
  WebKitWebView* file_grant_ = nullptr;
  // The file drag in progress over the view (referenced), and where it stands.
  GdkDragContext* file_drag_ = nullptr;
  bool file_drag_entered_ = false;
  bool file_drag_dropping_ = false;
  std::vector<std::string> file_drag_paths_;
  std::atomic<bool> closed_{false};
};

}  // namespace quillmor::shell::gtk
