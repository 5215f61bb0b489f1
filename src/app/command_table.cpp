/*
 * Joins each subsystem's command entries into one table sorted by name, builds it once on first
 * use, and dispatches a call by binary search on its exact command name.
 */
#include "app/command_table.h"

#include <algorithm>
#include <vector>

namespace quillmor::app {

namespace {
std::vector<CommandEntry> joined_table() {
  std::vector<CommandEntry> table;
  for (auto area : {shell_commands(), net_commands(), local_commands(), server_commands(), cloud_commands()})
    table.insert(table.end(), area.begin(), area.end());
  std::ranges::sort(table, {}, &CommandEntry::name);
  return table;
}

const std::vector<CommandEntry>& table() {
  // A function-local static, so the join and the sort run once, on the first lookup or listing,
  // and every later call shares the same vector.
  static const std::vector<CommandEntry> joined = joined_table();
  return joined;
}
}  // namespace

std::span<const CommandEntry> command_entries() { return table(); }

bool invoke_handler(shell::CommandCall& call) {
  const auto& entries = table();
  auto it = std::ranges::lower_bound(entries, std::string_view(call.command), {}, &CommandEntry::name);
  if (it == entries.end() || it->name != call.command) return false;
  it->invoke(call);
  return true;
}

}  // namespace quillmor::app
