#pragma once
// The persisted-scope plugin "persisted-scope": at set-up it restores the
// file-system plugin's scope and the local-file scheme's scope from
// ".persisted-scope" and ".persisted-scope-asset" in the application data
// folder, and from then on saves a scope's run-time entries to its file
// (replaced atomically) whenever they change.
#include "shell/framework.h"

namespace quillmor::plugins {

shell::Plugin persisted_scope_plugin();

}  // namespace quillmor::plugins
