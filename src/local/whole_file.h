#pragma once
// Reading a whole file into memory, with the operating system's error number
// on failure (for core::os_error_text).
#include <expected>
#include <string>

#include "core/bytes.h"

namespace quillmor::local {

std::expected<core::Bytes, int> read_whole_file(const std::string& path);

// The whole of an open file, read from where it stands to its end.
std::expected<core::Bytes, int> read_whole_fd(int fd);

// Refusal of read_regular_file: the path names a FIFO, device, folder, ….
inline constexpr int kNotRegularFile = -1;

// read_whole_file for a regular file only. What is not one is refused
// before any read (kNotRegularFile): a FIFO would block the caller for ever
// and a device such as /dev/zero would fill memory.
std::expected<core::Bytes, int> read_regular_file(const std::string& path);

// The error text of the readers above: the operating system's, or "not a
// regular file".
std::string read_error_text(int error);

}  // namespace quillmor::local
