#pragma once
// The application handle: what commands and hooks reach of the running
// application through the calling web view.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.h"
#include "shell/asset_scope.h"
#include "shell/command.h"
#include "shell/dialogs.h"
#include "shell/pending_writes.h"
#include "shell/state.h"

namespace quillmor::shell {

// Sent to a window's page when the user asks to close the window while that
// page listens to it: the window then stays until the page destroys it.
inline constexpr std::string_view kCloseRequestedEvent = "quillmor://close-requested";

// One window of the application that holds a web view under its own label.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual std::expected<std::string, std::string> title() const = 0;
  // Asks the window to close, as its close button does.
  virtual std::expected<void, std::string> close() = 0;
  // Ends the window at once, whatever its page holds.
  virtual std::expected<void, std::string> destroy() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
};

// A page's request to open a new window (window.open), as the engine reports it.
struct NewWindowRequest {
  std::string url;
  std::shared_ptr<void> opener;  // the engine's opening web view; the new one shares its configuration
};

class App;
// Answers a new-window request with the window to use, or null to refuse it.
using NewWindowHandler = std::function<std::shared_ptr<Window>(App&, const NewWindowRequest&)>;

struct WindowBuild {
  config::WindowSettings settings;
  NewWindowHandler on_new_window;            // none: window-open requests are refused
  const NewWindowRequest* opened_for = nullptr;  // set when the window serves a page's request
  bool title_follows_document = false;       // the window title tracks the page's title
};

// The application's folders, named by its identifier.
enum class AppDir { Config, Data, LocalData, Cache, Log, Resource };

// The application handle: what commands and hooks reach of the running app.
class App {
 public:
  virtual ~App() = default;
  virtual StateRegistry& states() = 0;
  // The scope of the local-file scheme "asset:" (empty at start).
  virtual AssetScope& asset_scope() = 0;
  // The file-system plugin's scope: what page code may reach through it and
  // what counts as chosen by the user.
  virtual AssetScope& fs_scope() = 0;
  virtual Dialogs& dialogs() = 0;
  // The writes of the user's files that pages asked for and that have not ended.
  virtual PendingWrites& pending_writes() = 0;
  // The compiled configuration the application was built from.
  virtual const config::AppContext& context() const = 0;
  virtual std::expected<std::filesystem::path, std::string> dir(AppDir which) const = 0;
  // Sends a named event with a payload to every page of the application.
  virtual std::expected<void, std::string> emit(std::string_view event, const Json& payload) = 0;
  // Sends a named event to the page of one web view only.
  virtual std::expected<void, std::string> emit_to(std::string_view webview_label, std::string_view event,
                                                   const Json& payload) = 0;
  // Whether the page of `webview_label` listens to `event`.
  virtual bool has_listener(std::string_view webview_label, std::string_view event) const = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // The sink of channel `id` created by the page in web view `webview_label`.
  virtual std::shared_ptr<ChannelSink> channel(std::string_view webview_label, std::uint64_t id) = 0;
  // Builds a web-view window (the main window at setup, popups on request).
  virtual std::expected<std::shared_ptr<Window>, std::string> build_window(const WindowBuild& build) = 0;
  // Pages may listen to named events; `handler` is the page's callback id.
  virtual std::uint32_t listen(std::string_view webview_label, std::string event, std::uint64_t handler) = 0;
  virtual void unlisten(std::string_view event, std::uint32_t event_id) = 0;
  // Opens a URL with the user's default application for it.
  virtual std::expected<void, std::string> open_uri(std::string_view uri) = 0;
};

}  // namespace quillmor::shell
