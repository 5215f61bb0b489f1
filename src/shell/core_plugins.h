#pragma once
// The framework's event commands that the page's bridge relies on:
// "plugin:event|listen", "unlisten", "emit" and "emit_to".
#include "shell/command.h"

namespace quillmor::shell {

// Runs a framework event command; false when it is not one.
bool handle_core_plugin_command(CommandCall& call);

}  // namespace quillmor::shell
