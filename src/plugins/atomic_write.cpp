/*
 * Replaces a file's content through a uniquely named temporary file in the same folder.
 * write_atomically opens the target's folder and hands off to write_atomically_at, which does
 * every step relative to that folder descriptor. The temporary is written in full, given the mode,
 * synced and closed before renameat moves it over the target.
 */
#include "plugins/atomic_write.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/open_checked.h"
#include "core/random.h"

namespace quillmor::plugins {

namespace {
bool write_all(int fd, core::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto wrote = ::write(fd, data.data() + done, data.size() - done);
    // A write cut short by a signal is retried.
    if (wrote < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, which keeps the loop from spinning; errno may then be
    // 0, hence EIO below.
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}
}  // namespace

std::expected<void, int> write_atomically_at(int folder, const std::string& name, core::ByteView data) {
  std::string temporary;
  int fd = -1;
  // Up to 8 random names are tried, and only EEXIST leads to another try. O_EXCL and O_NOFOLLOW
  // mean an existing file or link is never written through.
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    temporary = "." + name + "." + core::random_hex(6);
    fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(errno);
  }
  if (fd < 0) return std::unexpected(EEXIST);
  auto fail = [&](int error) -> std::expected<void, int> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(folder, temporary.c_str(), 0);
    return std::unexpected(error);
  };
  struct stat existing {};
  mode_t mode = 0644;
  // An existing target keeps its permission bits, and fstatat follows a link at `name`.
  if (::fstatat(folder, name.c_str(), &existing, 0) == 0) mode = existing.st_mode & 07777;
  else {
    // umask can only be read by setting it, so it is restored at once; a umask of 022 gives 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (!write_all(fd, data)) return fail(errno ? errno : EIO);
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  // Clearing fd stops `fail` from closing it a second time.
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return fail(errno);
  ::fsync(folder);
  return {};
}

std::expected<void, int> write_atomically(const std::filesystem::path& target, core::ByteView data) {
  auto folder_path = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  core::FileDescriptor folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(errno);
  return write_atomically_at(folder.get(), target.filename().string(), data);
}

}  // namespace quillmor::plugins
