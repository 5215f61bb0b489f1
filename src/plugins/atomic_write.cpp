#include "plugins/atomic_write.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmor::plugins {

namespace {
bool write_all(int fd, core::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}
}  // namespace

std::expected<void, int> write_atomically(const std::filesystem::path& target, core::ByteView data) {
  auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::unexpected(errno);
  auto fail = [&](int error) -> std::expected<void, int> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  struct stat existing {};
  mode_t mode = 0644;
  if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (!write_all(fd, data)) return fail(errno ? errno : EIO);
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace quillmor::plugins
