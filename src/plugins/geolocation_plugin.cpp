#include "plugins/geolocation_plugin.h"

#include "commands/command_wrappers.h"

namespace quillmor::plugins {

namespace {
bool handle(shell::CommandCall& call) {
  std::string_view name = std::string_view(call.command).substr(std::string_view("plugin:geolocation|").size());
  commands::Outcome answer;
  if (name == "check_permissions" || name == "request_permissions")
    answer = core::Json{{"location", "denied"}, {"coarseLocation", "denied"}};
  else if (name == "clear_watch") answer = core::Json(nullptr);
  else if (name == "get_current_position" || name == "watch_position")
    answer = std::unexpected(std::string("Location is not available on this platform."));
  else return false;
  commands::invoke_sync(call, [&](commands::ArgReader&) { return answer; });
  return true;
}
}  // namespace

shell::Plugin geolocation_plugin() { return shell::Plugin{.name = "geolocation", .setup = nullptr, .commands = handle}; }

}  // namespace quillmor::plugins
