#pragma once
// The dialog plugin "dialog": native open, save and message dialogs.
//   open {options: {title?, filters?: [{name, extensions}], multiple?,
//         directory?, recursive?, defaultPath?}} -> null | path | [paths]
//   save {options: {title?, filters?, defaultPath?}} -> null | path
//   message {message, title?, kind?: "info"|"warning"|"error",
//            buttons?: "Ok"|"OkCancel"|"YesNo"} -> the button: "Ok", "Cancel", "Yes" or "No"
// What the user picks joins the file-system plugin's scope and the
// local-file scheme's scope (folders with their contents, everything below
// them when `recursive`); a path chosen to save to joins the file-system scope.
// Its page script turns window.alert and window.confirm into message dialogs.
#include "shell/framework.h"

namespace quillmor::plugins {

shell::Plugin dialog_plugin();

}  // namespace quillmor::plugins
