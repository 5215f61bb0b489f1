/*
 * Records builder registrations in a journal, and assembles routes, run-event delivery and page
 * scripts from the registered plugins. route_call admits each call through the app's compiled
 * access-control tables and adds the granted scope ids to the call. It then tries plugin handlers,
 * the core event commands, the framework's core commands and finally the command table, answering
 * an error when none takes the call.
 */
#include "shell/framework.h"

#include "config/access_control.h"
#include "shell/core_plugins.h"
#include "shell/repeated_input.h"

namespace quillmor::shell {

void AppBuilder::plugin(Plugin plugin) {
  journal_.push_back("plugin " + plugin.name);
  plugins_.push_back(std::move(plugin));
}

void AppBuilder::invoke_handler(InvokeHandler handler) {
  journal_.push_back("hook invoke_handler");
  // A later registration replaces an earlier one, while the journal keeps both entries.
  invoke_handler_ = std::move(handler);
}

void AppBuilder::on_page_load(PageLoadHook hook) {
  journal_.push_back("hook page_load");
  page_load_ = std::move(hook);
}

void AppBuilder::setup(SetupHook hook) {
  journal_.push_back("hook setup");
  setup_ = std::move(hook);
}

Routes AppBuilder::routes() const {
  Routes routes{invoke_handler_, {}, core_commands_};
  for (const auto& plugin : plugins_)
    if (!plugin.commands.empty()) routes.plugins.emplace_back(plugin.name, plugin.commands);
  return routes;
}

void AppBuilder::deliver(App& app, const RunEvent& event, const RunEventHandler& handler) const {
  // Plugins see the event in registration order, before the application's handler.
  for (const auto& plugin : plugins_)
    if (plugin.on_event) plugin.on_event(app, event);
  if (handler) handler(app, event);
}

std::vector<std::string> AppBuilder::page_scripts() const {
  std::vector<std::string> scripts;
  for (const auto& plugin : plugins_)
    if (!plugin.page_script.empty()) scripts.push_back(plugin.page_script);
  return scripts;
}

bool is_own_origin(std::string_view origin) { return origin == config::kAppOrigin; }

namespace {
// The plugin named by "plugin:<name>|<command>".
std::string_view plugin_name(std::string_view command) {
  // Skips the 7 characters of "plugin:". For example, "plugin:event|listen" gives "event", and a
  // name with no '|' gives the whole rest.
  auto rest = command.substr(7);
  return rest.substr(0, rest.find('|'));
}
}  // namespace

void route_call(const Routes& routes, CommandCall call) {
  // Trims repeated input first, so every error text built below quotes the shortened call.
  cut_repeated_input(call);
  // Each window holds one web view under the window's own label.
  config::CallSource source{call.webview.label, call.webview.label, is_own_origin(call.webview.origin),
                            call.webview.origin};
  const bool plugin_command = call.command.starts_with("plugin:");
  std::shared_ptr<const config::CompiledAccessControl> tables;
  if (call.webview.app) tables = call.webview.app->context().access_control;
  std::expected<std::vector<config::CommandGrant>, std::string> admitted =
      tables ? config::admit_call(*tables, call.command, source)
             : std::expected<std::vector<config::CommandGrant>, std::string>(std::vector<config::CommandGrant>{});
  // Without tables, only non-plugin calls from an own-origin page in the main window are let
  // through, and they carry no grants.
  if (!tables && (plugin_command || !source.local || source.webview_label != config::kMainWindowLabel))
    admitted = std::unexpected("Command " + call.command + " not allowed by ACL");
  if (!admitted) return call.resolver.resolve(CommandReply::of_error(admitted.error()));
  for (const auto& grant : *admitted)
    if (grant.scope_id) call.scope_ids.push_back(*grant.scope_id);

  if (plugin_command) {
    auto name = plugin_name(call.command);
    // A matching plugin whose handler answers false lets the search go on to later entries, then
    // to the core commands.
    for (const auto& [plugin, handler] : routes.plugins)
      if (plugin == name && handler(call)) return;
    // The framework's event commands are tried before the builder's core commands.
    if (core_plugin_commands()(call)) return;
    if (routes.core(call)) return;
    return call.resolver.resolve(CommandReply::of_error(call.command + " is not available on this platform."));
  }
  // An empty table counts the same as a table that does not know the name.
  if (routes.table && routes.table(call)) return;
  call.resolver.resolve(CommandReply::of_error("Command " + call.command + " not found"));
}

}  // namespace quillmor::shell
