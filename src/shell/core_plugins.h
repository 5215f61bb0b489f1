#pragma once
// The framework's event commands that the page's bridge relies on:
// "plugin:event|listen", "unlisten", "emit" and "emit_to".
#include "shell/plugin_commands.h"

namespace quillmor::shell {

const PluginCommands& core_plugin_commands();

}  // namespace quillmor::shell
