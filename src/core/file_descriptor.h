#pragma once
// An open file descriptor with one owner, closed when the owner lets go, and
// the writes and syncs that retry what a signal interrupted.
#include <expected>
#include <utility>

#include "core/bytes.h"

namespace quillmor::core {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // A second descriptor of the same open file (close-on-exec), owned apart:
  // closing either leaves the other usable.
  std::expected<FileDescriptor, int> duplicate() const;
  // Writes all of `data`; 0 or the error number.
  int write_all(ByteView data) const;
  // fsync, retried when interrupted; 0 or the error number.
  int sync() const;
  // Closes now; 0 or the error number of close (an interrupted close has
  // closed the descriptor all the same).
  int close();

 private:
  int fd_;
};

// The same for a descriptor owned elsewhere.
int write_all(int fd, ByteView data);
int sync_fd(int fd);

}  // namespace quillmor::core
