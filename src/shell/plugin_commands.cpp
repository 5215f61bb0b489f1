/*
 * Sorts the entries by key once at construction so that operator() can find a call's command by
 * binary search; keys() lists them in that sorted order.
 */
#include "shell/plugin_commands.h"

#include <algorithm>

namespace quillmor::shell {

PluginCommands::PluginCommands(std::vector<PluginCommand> entries) : entries_(std::move(entries)) {
  std::ranges::sort(entries_, {}, &PluginCommand::key);
}

bool PluginCommands::operator()(CommandCall& call) const {
  // lower_bound gives the first key not below the command; the equality check rejects a mere
  // neighbour.
  auto it = std::ranges::lower_bound(entries_, std::string_view(call.command), {}, &PluginCommand::key);
  if (it == entries_.end() || it->key != call.command) return false;
  it->invoke(call);
  return true;
}

std::vector<std::string_view> PluginCommands::keys() const {
  std::vector<std::string_view> keys;
  for (const auto& entry : entries_) keys.push_back(entry.key);
  return keys;
}

}  // namespace quillmor::shell
