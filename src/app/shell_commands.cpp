// The command table's entries for application shell: project files handed to the application.
#include "app/command_table.h"
#include "app/project_files.h"

namespace quillmor::app {

namespace {

void invoke_take_pending_project_paths(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto state = a.state<PendingProjectPaths>("state");
    if (a.failed()) return argument_failure(a);
    return take_pending_project_paths(*state);
  });
}

constexpr CommandEntry kEntries[] = {
    {"take_pending_project_paths", Run::Sync, invoke_take_pending_project_paths},
};

}  // namespace

std::span<const CommandEntry> shell_commands() { return kEntries; }

}  // namespace quillmor::app
