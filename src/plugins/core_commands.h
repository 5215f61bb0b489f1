#pragma once
// The framework's core commands the page calls besides events:
//   window: destroy {label?} (the calling window by default), get_all_windows -> [labels]
//   path: resolve_directory {directory: "APPLOCALDATA"|"TEMP"|…, path?}, join {paths},
//         normalize {path}, resolve {paths}, dirname {path}, extname {path},
//         basename {path, ext?}, is_absolute {path}
//   resources: close {rid}
// Other core commands are not in the table (the framework then says the
// platform lacks them).
#include "shell/plugin_commands.h"

namespace quillmor::plugins {

const shell::PluginCommands& core_commands();

}  // namespace quillmor::plugins
