#pragma once
// Reading a whole file into memory, with the operating system's error number
// on failure (for core::os_error_text).
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "core/bytes.h"
#include "core/file_descriptor.h"
#include "core/local_file_limit.h"

namespace quillmor::local {

using core::kMaxLocalFileBytes;
using core::size_limit_text;

std::expected<core::Bytes, int> read_whole_file(const std::string& path);

// The whole of an open file, read from where it stands to its end. More
// than `limit` bytes fail with EFBIG, read no further than one byte past it.
std::expected<core::Bytes, int> read_whole_fd(int fd,
                                              std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// Why read_regular_file did not answer the file's bytes.
struct LocalReadFailure {
  enum class Kind { System, NotRegular, TooLarge, Pseudo };
  Kind kind = Kind::System;
  int error = 0;           // System: the errno
  std::uint64_t size = 0;  // TooLarge: the file's size
  std::uint64_t limit = 0;  // TooLarge: the limit it is over
  std::string refusal{};  // Pseudo: why the file is no user's data (core::system_file_refusal)

  // The operating system's text, "not a regular file", "the file is N
  // bytes, more than the 1 GiB limit", or "the file belongs to the system's
  // proc file system, ...".
  std::string text() const;

  // Whether the file itself is refused (for its size or what it is), as
  // opposed to the system failing to read it.
  bool refused() const { return kind == Kind::TooLarge || kind == Kind::Pseudo; }
};

// A regular file opened for reading, and what fstat told of it.
struct RegularFile {
  core::FileDescriptor fd;
  struct stat info {};
  std::uint64_t size() const { return static_cast<std::uint64_t>(info.st_size); }
};

// Judges a descriptor opened without waiting (O_NONBLOCK) by what fstat
// tells of it: what is not a regular file is refused (NotRegular), and so
// is a file of a pseudo file system such as /proc or /sys, or one that no
// folder holds (Pseudo; see core::system_file_refusal).
std::expected<RegularFile, LocalReadFailure> regular_file_of(core::FileDescriptor fd);

// Opens `path` for reading without waiting (O_NONBLOCK: opening a FIFO would
// wait for a writer) and judges the opened descriptor, never an earlier look
// at the path: what is not a regular file is refused (NotRegular).
std::expected<RegularFile, LocalReadFailure> open_regular_file(const std::string& path);

// The whole of an opened regular file, at most `limit` bytes: a larger file
// is refused before a byte is read (TooLarge, with its size), and one that
// grows while it is read is cut off one byte past the limit.
std::expected<core::Bytes, LocalReadFailure> read_regular_file(const RegularFile& file,
                                                                std::uint64_t limit = kMaxLocalFileBytes);

// Both for `path`: a FIFO would block the caller for ever and a device such
// as /dev/zero would fill memory, so only a regular file is read, and no
// larger one than `limit`.
std::expected<core::Bytes, LocalReadFailure> read_regular_file(const std::string& path,
                                                                std::uint64_t limit = kMaxLocalFileBytes);

// The message of a file refused for its size or kind, or for `why`:
// "Refusing to read \"{path}\": {why}".
std::string read_refusal(std::string_view path, const LocalReadFailure& failure);
std::string read_refusal(std::string_view path, std::string_view why);

}  // namespace quillmor::local
