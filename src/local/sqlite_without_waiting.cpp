#include "local/sqlite_without_waiting.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmor::local {
namespace {

// SQLite's open system call. O_NONBLOCK stays set: it changes nothing for
// files and folders, and keeps a device from blocking a read.
int open_without_waiting(const char* path, int flags, int mode) {
  int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

}  // namespace

// SQLite's Unix layer lets a program replace the system calls it makes; the
// replacement is benign for every connection.
void open_sqlite_files_without_waiting() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall ||
        vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_without_waiting)) != SQLITE_OK)
      std::fprintf(stderr, "SQLite's open system call could not be replaced\n");
  });
}

}  // namespace quillmor::local
