#pragma once
// The command table: the 53 own IPC commands by name, each with its argument
// reader, its way of running (synchronous or asynchronous) and its answer.
#include <span>
#include <string_view>

#include "shell/command.h"

namespace quillmor::app {

enum class Run { Sync, Async };

struct CommandEntry {
  std::string_view name;
  Run run;
  void (*invoke)(shell::CommandCall& call);
};

// All commands, sorted by name.
std::span<const CommandEntry> command_entries();

// Takes the call and answers true when its name is a command (exact bytes:
// no trimming, no case folding); false leaves the call untouched.
bool invoke_handler(shell::CommandCall& call);

}  // namespace quillmor::app
