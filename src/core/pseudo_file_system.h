#pragma once
// Files of the kernel's pseudo file systems (/proc, /sys and the like) look
// like regular files but hold the state of the system and of its programs
// (a program's environment, its memory map, device settings), never a
// user's data: a link to one, named like a data file, must not hand that
// state to the page; nor must a link to a descriptor of a running program.
// Judged on the opened descriptor, so that what was opened is what is judged.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmor::core {

// Why the open file `fd` is refused as no user's data: a file of a pseudo
// file system ("the file belongs to the system's proc file system, not to
// the user's data"), or a file that no folder holds, which only a descriptor
// link (/proc/self/fd/N) reaches: a program's memory (a memfd such as the
// web engine's shared memory) or a deleted file. None for a file of a folder;
// the errno when the descriptor cannot be asked.
std::expected<std::optional<std::string>, int> system_file_refusal(int fd);

}  // namespace quillmor::core
