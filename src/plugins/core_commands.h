#pragma once
// The framework's core commands the page calls besides events:
//   window: destroy {label?} (the calling window by default), get_all_windows -> [labels]
//   path: resolve_directory {directory: "APPLOCALDATA"|"TEMP"|…, path?}, join {paths},
//         normalize {path}, resolve {paths}, dirname {path}, extname {path},
//         basename {path, ext?}, is_absolute {path}
//   resources: close {rid}
// Other core commands answer false (the framework then says the platform
// lacks them).
#include "shell/command.h"

namespace quillmor::plugins {

bool handle_core_command(shell::CommandCall& call);

}  // namespace quillmor::plugins
