#include "net/folder_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace quillmor::net {

namespace {
// Whether openat2 is known to be missing (an older kernel or a filter that
// refuses it); then O_NOFOLLOW on a single component does the same job.
std::atomic<bool> g_no_openat2{false};

int open_beneath(int dir, const std::string& name, int flags, mode_t mode) {
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS && errno != EPERM) return -1;
      break;
    }
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  for (;;) {
    int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// One path component: no separator, not "." or "..", not empty.
bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}
}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() { close(); }

std::expected<OpenFile, int> OpenFile::duplicate() const {
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  return OpenFile(copy);
}

int OpenFile::write_all(const void* data, std::size_t size) const {
  const auto* cursor = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(fd_, cursor, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    cursor += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

int OpenFile::sync() const {
  while (::fsync(fd_) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

int OpenFile::close() {
  if (fd_ < 0) return 0;
  int result = ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  return result == EINTR ? 0 : result;
}

std::expected<FolderHandle, int> FolderHandle::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return FolderHandle(std::make_shared<OpenFile>(fd), path);
}

std::expected<FolderHandle, int> FolderHandle::open_child(std::string_view name) const {
  if (!single_component(name)) return std::unexpected(EINVAL);
  std::string child(name);
  int fd = open_beneath(fd_->fd(), child, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  return FolderHandle(std::make_shared<OpenFile>(fd), path_ / child);
}

int FolderHandle::make_child(std::string_view name, mode_t mode) const {
  if (!single_component(name)) return EINVAL;
  return ::mkdirat(fd_->fd(), std::string(name).c_str(), mode) == 0 ? 0 : errno;
}

std::expected<OpenFile, int> FolderHandle::create_file(std::string_view name, mode_t mode) const {
  if (!single_component(name)) return std::unexpected(EINVAL);
  int fd = open_beneath(fd_->fd(), std::string(name), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return OpenFile(fd);
}

std::expected<struct stat, int> FolderHandle::entry(std::string_view name) const {
  if (!single_component(name)) return std::unexpected(EINVAL);
  struct stat info {};
  if (::fstatat(fd_->fd(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return info;
}

int FolderHandle::rename(std::string_view from, std::string_view to) const {
  if (!single_component(from) || !single_component(to)) return EINVAL;
  return ::renameat(fd_->fd(), std::string(from).c_str(), fd_->fd(), std::string(to).c_str()) == 0 ? 0 : errno;
}

void FolderHandle::remove(std::string_view name) const {
  if (single_component(name)) ::unlinkat(fd_->fd(), std::string(name).c_str(), 0);
}

RemovalGuard& RemovalGuard::operator=(RemovalGuard&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    other.folder_.reset();
  }
  return *this;
}

}  // namespace quillmor::net
