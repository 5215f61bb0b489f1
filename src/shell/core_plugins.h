#pragma once
// The framework's own plugin commands that the page's bridge relies on:
// "plugin:event|listen" and "plugin:event|unlisten".
#include "shell/command.h"

namespace quillmor::shell {

// Whether a plugin command may be called from this web view and origin.
// Only the main window showing the application's own pages may call plugin
// commands, and only those granted to it.
bool plugin_command_admitted(std::string_view command, std::string_view webview_label, std::string_view origin);

// Runs a framework plugin command; false when it is not one.
bool handle_core_plugin_command(CommandCall& call);

}  // namespace quillmor::shell
