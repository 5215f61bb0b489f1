#include "core/open_checked.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillmor::core {

namespace {
// Where openat2 is not offered (older kernels, some sandboxes): the same
// walk by hand, one component at a time, none of them followed if a link.
int open_by_walk(const std::string& path, int flags, mode_t mode) {
  if (!path.starts_with('/')) {
    errno = EINVAL;
    return -1;
  }
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::size_t start = 1;
  for (;;) {
    auto end = path.find('/', start);
    std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool last = end == std::string::npos || path.find_first_not_of('/', end) == std::string::npos;
    if (name.empty() || name == ".") {
      if (last) {
        int fd = ::openat(dir, ".", flags, mode);
        int error = errno;
        ::close(dir);
        errno = error;
        return fd;
      }
      start = end + 1;
      continue;
    }
    int next = last ? ::openat(dir, name.c_str(), flags | O_NOFOLLOW, mode)
                    : ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    ::close(dir);
    if (next < 0) {
      // O_PATH | O_NOFOLLOW on a directory component that is a link fails with ENOTDIR.
      errno = error == ENOTDIR && !last ? ELOOP : error;
      return -1;
    }
    if (last) return next;
    dir = next;
    start = end + 1;
  }
}
}  // namespace

std::optional<FileIdentity> identity_of(const std::string& resolved) {
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::expected<int, int> open_checked(const std::string& resolved, int flags, std::optional<FileIdentity> checked,
                                     mode_t mode) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, resolved.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = open_by_walk(resolved, flags, mode);
  if (fd < 0) return std::unexpected(errno);
  if (checked) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || FileIdentity{info.st_dev, info.st_ino} != *checked) {
      ::close(fd);
      return std::unexpected(ELOOP);
    }
  }
  return fd;
}

}  // namespace quillmor::core
