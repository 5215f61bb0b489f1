#pragma once
// The file-system plugin "fs": the commands the page uses, each within the
// plugin's scope (see fs_scope.h). Arguments, by command:
//   read_file, read_text_file, exists, stat, read_dir, read_text_file_lines:
//       {path, options?: {baseDir?}}; read_file answers the raw bytes,
//       read_text_file a string, read_text_file_lines a handle id (rid).
//   read_text_file_lines_next {rid} -> {line: string | null, done: bool}
//   mkdir {path, options?: {recursive?, baseDir?}}; remove {path, options?: {recursive?}}
//   open {path, options?: {read?, write?, append?, truncate?, create?, createNew?}} -> rid
//   read {rid, len} -> raw bytes (empty at the end); seek {rid, offset, whence: 0|1|2} -> position
//   write {rid, data: [bytes]} -> count
//   write_file: raw body with headers "path" (percent-encoded) and "options"
//       (JSON), or {path, data: [bytes], options?}; write_text_file the same
//       with data a string. options: {append?, create?, baseDir?}.
//   watch {paths, options?: {recursive?, delayMs?}, onEvent: channel} -> rid; unwatch {rid}
// "baseDir" names a base folder ("APPLOCALDATA", "TEMP", …) for a relative path.
#include "shell/framework.h"

namespace quillmor::plugins {

shell::Plugin fs_plugin();

}  // namespace quillmor::plugins
