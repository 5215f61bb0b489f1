/*
 * Collects links whose scheme the plugin answers for, first from the launch arguments at setup and
 * later from Opened run events, and keeps the last non-empty batch as the current links. One Links
 * object, shared through a shared pointer by the setup hook, the event hook and get_current, holds
 * that state under its mutex. Events match nothing until setup has filled the scheme list.
 */
#include "plugins/deep_link_plugin.h"

#include <memory>
#include <mutex>

#include "commands/command_wrappers.h"
#include "core/text.h"

namespace quillmor::plugins {

namespace {
struct Links {
  std::mutex mutex;
  std::vector<std::string> arguments;
  std::vector<std::string> schemes;
  // Empty until some batch matches; get_current answers null while it is empty.
  std::optional<std::vector<std::string>> current;
};

std::vector<std::string> configured_schemes(const shell::App& app) {
  // "geo" is always accepted; configured schemes are lowercased so they compare with each URL's
  // lowercased scheme.
  std::vector<std::string> schemes{"geo"};
  auto settings = app.context().plugin_settings.find("deep-link");
  if (settings == app.context().plugin_settings.end()) return schemes;
  const auto& desktop = settings->second.value("desktop", core::Json::object());
  for (const auto& scheme : desktop.value("schemes", core::Json::array()))
    if (scheme.is_string()) schemes.push_back(core::ascii_lower(scheme.get<std::string>()));
  return schemes;
}

std::vector<std::string> deep_links(const Links& links, const std::vector<std::string>& candidates) {
  std::vector<std::string> found;
  for (const auto& url : candidates) {
    auto colon = url.find(':');
    // No colon, or one at the very start, means no scheme: "geo" alone or ":x" is skipped.
    if (colon == std::string::npos || colon == 0) continue;
    // Only the text before the first colon counts: "GEO:48.2,16.3" gives "geo" and is kept whole,
    // case included.
    auto scheme = core::ascii_lower(url.substr(0, colon));
    if (std::ranges::find(links.schemes, scheme) != links.schemes.end()) found.push_back(url);
  }
  return found;
}
}  // namespace

shell::Plugin deep_link_plugin(std::vector<std::string> launch_arguments) {
  auto links = std::make_shared<Links>();
  links->arguments = std::move(launch_arguments);
  shell::Plugin plugin{.name = "deep-link"};
  plugin.setup = [links](shell::App& app) -> std::expected<void, std::string> {
    std::lock_guard lock(links->mutex);
    links->schemes = configured_schemes(app);
    // The first argument is the program itself and is dropped; an empty list stays empty.
    std::vector<std::string> after_program(links->arguments.begin() + (links->arguments.empty() ? 0 : 1),
                                           links->arguments.end());
    if (auto found = deep_links(*links, after_program); !found.empty()) links->current = std::move(found);
    return {};
  };
  plugin.on_event = [links](shell::App& app, const shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::Opened) return;
    std::vector<std::string> found;
    {
      std::lock_guard lock(links->mutex);
      found = deep_links(*links, event.urls);
      // A batch with no matching link leaves the current links as they were and announces nothing.
      if (found.empty()) return;
      links->current = found;
    }
    (void)app.emit(kNewUrlEvent, core::Json(found));
  };
  plugin.commands = {{"plugin:deep-link|get_current", [links](shell::CommandCall& call) {
                        commands::invoke_sync(call, [links](commands::ArgReader&) -> commands::Outcome {
                          std::lock_guard lock(links->mutex);
                          if (!links->current) return core::Json(nullptr);
                          return core::Json(*links->current);
                        });
                      }}};
  return plugin;
}

}  // namespace quillmor::plugins
