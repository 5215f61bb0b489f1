#include "local/whole_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_error.h"

namespace quillmor::local {

std::expected<core::Bytes, int> read_whole_fd(int fd) {
  // Room for the whole file plus one byte, so a regular file ends with one
  // short read; anything that keeps growing doubles the buffer.
  std::size_t expected = 0;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    expected = static_cast<std::size_t>(info.st_size);
  core::Bytes data(expected + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == data.size()) data.resize(std::max<std::size_t>(data.size() * 2, 65536));
    ssize_t got = ::read(fd, data.data() + size, data.size() - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  data.resize(size);
  return data;
}

std::expected<core::Bytes, int> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto data = read_whole_fd(fd);
  ::close(fd);
  return data;
}

std::expected<core::Bytes, int> read_regular_file(const std::string& path) {
  // Opening a FIFO without O_NONBLOCK waits for a writer: open first, judge after.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat info {};
  std::expected<core::Bytes, int> data = std::unexpected(kNotRegularFile);
  if (::fstat(fd, &info) != 0) data = std::unexpected(errno);
  else if (S_ISREG(info.st_mode)) data = read_whole_fd(fd);
  ::close(fd);
  return data;
}

std::string read_error_text(int error) {
  return error == kNotRegularFile ? std::string("not a regular file") : core::os_error_text(error);
}

}  // namespace quillmor::local
