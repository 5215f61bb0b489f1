#pragma once
// Reading a small file whole (a certificate bundle, a configuration file, a
// token): only a regular file is read, opening never waits for a writer (a
// FIFO would hold the thread for ever), and no more than a limit is read (a
// device such as /dev/zero never ends). Nor is a pseudo file (a link to
// /proc/self/environ) or a program's memory read (pseudo_file_system.h).
#include <cstddef>
#include <expected>
#include <string>

namespace quillmor::core {

struct SmallFileFailure {
  enum class Kind { System, NotRegular, TooLarge, Pseudo };
  Kind kind = Kind::System;
  int error = 0;          // System: the errno (a folder reads as EISDIR)
  std::size_t limit = 0;  // TooLarge: the limit in bytes
  std::string refusal{};  // Pseudo: why the file is no user's data (system_file_refusal)

  // The system's text, "not a regular file", "the file is larger than N
  // MiB", or why a file of /proc or a program's memory is refused.
  std::string text() const;
};

std::expected<std::string, SmallFileFailure> read_small_file(const std::string& path, std::size_t limit);

}  // namespace quillmor::core
