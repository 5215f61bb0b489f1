#include "shell/framework.h"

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
  // No plugin command and no own command from a remote page has a grant
  // until the access-control tables are resolved.
  if (call.command.starts_with("plugin:") || !own_origin(call.webview.origin)) {
    call.resolver.resolve(CommandReply::of_error("Command " + call.command + " not allowed by ACL"));
    return;
  }
  if (table && table(call)) return;
  call.resolver.resolve(CommandReply::of_error("Command " + call.command + " not found"));
}

}  // namespace quillmor::shell
