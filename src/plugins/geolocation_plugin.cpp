/*
 * Builds the geolocation plugin, whose five commands each answer an outcome fixed when the plugin
 * is built. No command reads its arguments or consults the system.
 */
#include "plugins/geolocation_plugin.h"

#include "commands/command_wrappers.h"

namespace quillmor::plugins {

namespace {
// Every command answers the same fixed outcome.
std::function<void(shell::CommandCall&)> answering(commands::Outcome answer) {
  // The outcome is moved into the closure once, and every call returns a copy of it.
  return [answer = std::move(answer)](shell::CommandCall& call) {
    commands::invoke_sync(call, [&](commands::ArgReader&) { return answer; });
  };
}
}  // namespace

shell::Plugin geolocation_plugin() {
  const commands::Outcome denied = core::Json{{"location", "denied"}, {"coarseLocation", "denied"}};
  // An error outcome, so get_current_position and watch_position fail on each call instead of
  // answering.
  const commands::Outcome unavailable = std::unexpected(std::string("Location is not available on this platform."));
  return shell::Plugin{.name = "geolocation",
                       .setup = nullptr,
                       .commands = {{"plugin:geolocation|check_permissions", answering(denied)},
                                    {"plugin:geolocation|request_permissions", answering(denied)},
                                    {"plugin:geolocation|clear_watch", answering(core::Json(nullptr))},
                                    {"plugin:geolocation|get_current_position", answering(unavailable)},
                                    {"plugin:geolocation|watch_position", answering(unavailable)}}};
}

}  // namespace quillmor::plugins
