#pragma once
// Files of the kernel's pseudo file systems (/proc, /sys and the like) look
// like regular files but hold the state of the system and of its programs
// (a program's environment, its memory map, device settings), never a
// user's data: a link to one, named like a data file, must not hand that
// state to the page. Judged on the opened descriptor, so that what was
// opened is what is judged.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmor::core {

// The name of the pseudo file system that holds the open file `fd` ("proc",
// "sysfs", ...); none for a file system that holds files' own data. The
// errno when the descriptor cannot be asked.
std::expected<std::optional<std::string_view>, int> pseudo_file_system_of(int fd);

// "the file belongs to the system's proc file system, not to the user's data".
std::string pseudo_file_text(std::string_view file_system);

}  // namespace quillmor::core
