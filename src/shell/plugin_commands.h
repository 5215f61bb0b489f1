#pragma once
// A plugin's commands as a table, the way the command table holds the own
// commands: one entry per command under its full key
// ("plugin:<plugin>|<command>"), looked up by the call's exact command text.
#include <functional>
#include <string_view>
#include <vector>

#include "shell/command.h"

namespace quillmor::shell {

struct PluginCommand {
  std::string_view key;
  // Takes the call and answers it (now or later).
  std::function<void(CommandCall&)> invoke;
};

class PluginCommands {
 public:
  PluginCommands() = default;
  PluginCommands(std::initializer_list<PluginCommand> entries) : PluginCommands(std::vector(entries)) {}
  explicit PluginCommands(std::vector<PluginCommand> entries);

  // Runs the entry named by the call; false (the call untouched) when none is.
  bool operator()(CommandCall& call) const;
  bool empty() const { return entries_.empty(); }
  // The keys, sorted.
  std::vector<std::string_view> keys() const;

 private:
  std::vector<PluginCommand> entries_;  // sorted by key
};

}  // namespace quillmor::shell
