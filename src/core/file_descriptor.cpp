/*
 * Implements the owning descriptor's move, duplicate and close, plus the free write and fsync
 * loops its members forward to; each reports 0 or an error number instead of throwing.
 */
#include "core/file_descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillmor::core {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // Closing first drops the descriptor held before; the self check keeps a self-move from
    // closing the one it would keep.
    close();
    fd_ = other.release();
  }
  return *this;
}

std::expected<FileDescriptor, int> FileDescriptor::duplicate() const {
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  return FileDescriptor(copy);
}

int FileDescriptor::write_all(ByteView data) const { return core::write_all(fd_, data); }

int FileDescriptor::sync() const { return sync_fd(fd_); }

int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  int result = ::close(release()) == 0 ? 0 : errno;
  return result == EINTR ? 0 : result;
}

int write_all(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of zero bytes would loop forever, so it is reported as EIO.
    if (wrote == 0) return EIO;
    data = data.subspan(static_cast<std::size_t>(wrote));
  }
  return 0;
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

}  // namespace quillmor::core
