#include "shell/framework.h"

#include "shell/core_plugins.h"

namespace quillmor::shell {

void AppBuilder::plugin(Plugin plugin) {
  journal_.push_back("plugin " + plugin.name);
  plugins_.push_back(std::move(plugin));
}

void AppBuilder::invoke_handler(InvokeHandler handler) {
  journal_.push_back("hook invoke_handler");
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

bool is_own_origin(std::string_view origin) { return origin == config::kAppOrigin; }

void route_call(const InvokeHandler& table, const std::function<bool(std::string_view)>& own_origin,
                CommandCall call) {
  auto refuse = [&] { call.resolver.resolve(CommandReply::of_error("Command " + call.command + " not allowed by ACL")); };
  if (call.command.starts_with("plugin:")) {
    if (!plugin_command_admitted(call.command, call.webview.label, call.webview.origin)) return refuse();
    if (handle_core_plugin_command(call)) return;
  } else {
    // Own commands have no grant, so a page from elsewhere may call none.
    if (!own_origin(call.webview.origin)) return refuse();
    if (table && table(call)) return;
  }
  call.resolver.resolve(CommandReply::of_error("Command " + call.command + " not found"));
}

}  // namespace quillmor::shell
