#pragma once
// The web-view application framework as the program sees it: a builder on
// which start-up registers managed states, plugins and hooks in a fixed order,
// which then builds the application and runs its event loop; and the routing
// of one IPC call to a plugin or to the command table.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.h"
#include "shell/app.h"
#include "shell/plugin_commands.h"
#include "shell/state.h"

namespace quillmor::shell {

// The command table: takes the call (and its resolver) and answers true when
// the name is one of its commands; false leaves the call untouched.
using InvokeHandler = std::function<bool(CommandCall&)>;
// Runs when a new page of the application is committed in a web view (not
// when a load merely starts: a refused navigation leaves the page in place).
using PageLoadHook = std::function<void(App&, std::string_view webview_label)>;
// Runs once when the event loop is ready.
using SetupHook = std::function<std::expected<void, std::string>(App&)>;

// Events the event loop reports to the run-event handler. Only Opened carries
// data: the URLs of files and links that the system asked the app to open.
struct RunEvent {
  enum class Kind { Opened, Ready, ExitRequested, Exit, Other } kind = Kind::Other;
  std::vector<std::string> urls;
};
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

struct Plugin {
  std::string name;
  // Runs while the application is built, in registration order.
  std::function<std::expected<void, std::string>(App&)> setup = {};
  // Its commands, each under "plugin:<name>|<command>"; an admitted call
  // runs the entry of its name.
  PluginCommands commands = {};
  // Sees every run event before the application's handler.
  RunEventHandler on_event = {};
  // Runs in the application's own pages before their scripts.
  std::string page_script = {};
};

// Where admitted calls go: plugin commands to their plugin (or to the
// framework's core commands), own commands to the command table.
struct Routes {
  InvokeHandler table;
  std::vector<std::pair<std::string, PluginCommands>> plugins;
  PluginCommands core;
};

class AppBuilder {
 public:
  virtual ~AppBuilder() = default;

  template <ManagedState T>
  void manage(std::shared_ptr<T> value) {
    states_->manage(std::move(value));
    journal_.push_back("state " + std::string(T::type_name));
  }
  void plugin(Plugin plugin);
  void invoke_handler(InvokeHandler handler);
  void on_page_load(PageLoadHook hook);
  void setup(SetupHook hook);
  // The framework's core plugin commands (window, path, resources, …).
  void core_commands(PluginCommands commands) { core_commands_ = std::move(commands); }

  // What was registered, in order ("state …", "plugin …", "hook …").
  const std::vector<std::string>& journal() const { return journal_; }

  // Builds the application; plugins are set up here, in registration order.
  virtual std::expected<std::shared_ptr<App>, std::string> build(config::AppContext context) = 0;
  // Runs the event loop on the calling (main) thread until the app ends;
  // answers the loop's exit status.
  virtual int run(RunEventHandler handler) = 0;

 protected:
  Routes routes() const;
  // Hands a run event to every plugin, then to `handler`.
  void deliver(App& app, const RunEvent& event, const RunEventHandler& handler) const;
  std::vector<std::string> page_scripts() const;

  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_handler_;
  PageLoadHook page_load_;
  SetupHook setup_;
  PluginCommands core_commands_;
  std::vector<std::string> journal_;
};

// Routes one call as the framework does: admission through the compiled
// access-control tables ("Command {} not allowed by ACL"), then plugin
// commands to their plugin (a granted command this platform lacks answers
// that it is not available here), own commands to the command table, and an
// unknown own name answered as not found. Every error answer repeats the
// call's input only in part (repeated_input.h).
void route_call(const Routes& routes, CommandCall call);

// The application's own origin (pages served from its asset scheme).
bool is_own_origin(std::string_view origin);

}  // namespace quillmor::shell
