/*
 * Reads a whole source as UTF-8 text without reading more than a limit plus one byte, pulling
 * chunks through a caller-supplied reader into a buffer that grows by doubling. read_text_fd
 * adapts a file descriptor to that reader. open_for_reading and is_regular_fd let a caller open a
 * path without blocking and then confirm it is a regular file before reading.
 */
#include "local/limited_text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_error.h"
#include "core/text.h"

namespace quillmor::local {

std::expected<std::string, TextReadError> read_text(const ChunkReader& read, std::optional<std::size_t> limit) {
  constexpr std::size_t kFirstChunk = 64 * 1024;
  // Allowing one byte past the limit is how an oversized source is detected: with limit 10, at
  // most 11 bytes are read, and a size of 11 yields TooLarge.
  const std::size_t most = limit ? *limit + 1 : std::string().max_size();
  std::string text;
  std::size_t size = 0;
  while (size < most) {
    // Room grows by doubling, never past the most that may be read.
    if (size == text.size()) text.resize(std::min(most, std::max(kFirstChunk, text.size() * 2)));
    auto got = read(text.data() + size, text.size() - size);
    if (!got) return std::unexpected(TextReadError{TextReadFailure::Unreadable, got.error()});
    if (*got == 0) break;
    size += *got;
  }
  text.resize(size);
  // Validity is checked before size, so an oversized text whose cut splits a character reports
  // Unreadable, not TooLarge.
  if (!core::is_valid_utf8(text)) return std::unexpected(TextReadError{TextReadFailure::Unreadable, std::string(kNotUtf8)});
  if (limit && size > *limit) return std::unexpected(TextReadError{TextReadFailure::TooLarge, {}});
  return text;
}

std::expected<std::string, TextReadError> read_text_fd(int fd, std::optional<std::size_t> limit) {
  return read_text(
      [fd](char* into, std::size_t room) -> std::expected<std::size_t, std::string> {
        for (;;) {
          ssize_t got = ::read(fd, into, room);
          if (got >= 0) return static_cast<std::size_t>(got);
          // A read interrupted by a signal is retried; any other failure ends the whole read with
          // the system's text.
          if (errno != EINTR) return std::unexpected(core::os_error_text(errno));
        }
      },
      limit);
}

std::expected<int, int> open_for_reading(const std::string& path, bool no_follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(errno);
  // Reads of a regular file never block; a pipe opened by mistake then
  // answers what it holds instead of stalling the thread.
  return fd;
}

bool is_regular_fd(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace quillmor::local
