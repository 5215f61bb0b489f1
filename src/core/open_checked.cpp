/*
 * Opens, creates and removes files by absolute path without following a symbolic link anywhere
 * along it. open_checked tries openat2 with links refused and, where the kernel does not offer it,
 * walks the path one folder at a time through folder_step; an optional FileIdentity then confirms
 * the opened file is the one looked up earlier. open_parent, make_directories and remove_tree
 * build on the same pieces, and all report errno values instead of throwing.
 */
#include "core/open_checked.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace quillmor::core {

namespace {
// Whether openat2 is known not to be offered, so that it is not tried again.
std::atomic<bool> g_no_openat2{false};

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One folder step down from `dir`, not following `name` if it is a link.
// A link there fails with ELOOP (O_PATH | O_NOFOLLOW on it answers ENOTDIR).
std::expected<FileDescriptor, int> folder_step(int dir, const std::string& name, bool create) {
  int next = ::openat(dir, name.c_str(), kFolderFlags);
  // Creation is tried only after ENOENT; EEXIST is accepted when the folder appeared meanwhile,
  // and the second openat still refuses a link put there.
  if (next < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    next = ::openat(dir, name.c_str(), kFolderFlags);
  }
  if (next >= 0) return FileDescriptor(next);
  int error = errno;
  struct stat info {};
  if (error == ENOTDIR && ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
    error = ELOOP;
  return std::unexpected(error);
}

// The components of an absolute path, "" and "." left out.
std::expected<std::vector<std::string>, int> components(const std::string& path) {
  // Relative paths get EINVAL; "/a//./b/" gives the components "a" and "b".
  if (!path.starts_with('/')) return std::unexpected(EINVAL);
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// Where openat2 is not offered (older kernels, some sandboxes): the same
// walk by hand, one component at a time, none of them followed if a link.
std::expected<int, int> open_by_walk(const std::string& path, int flags, mode_t mode) {
  auto parts = components(path);
  if (!parts) return std::unexpected(parts.error());
  FileDescriptor dir(::open("/", kFolderFlags));
  if (dir.get() < 0) return std::unexpected(errno);
  // The path "/" has no last component, so "." of the root is opened with the caller's flags.
  if (parts->empty()) {
    int fd = ::openat(dir.get(), ".", flags & ~O_NOFOLLOW, mode);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }
  // Every component but the last must be a folder entered with links refused; the last is opened
  // with O_NOFOLLOW, so a link there fails too.
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    auto next = folder_step(dir.get(), (*parts)[i], false);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  int fd = ::openat(dir.get(), parts->back().c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}
}  // namespace

std::optional<std::expected<int, int>> try_openat2(int dir, const std::string& path, int flags, mode_t mode,
                                                   std::uint64_t resolve) {
  // Once openat2 has answered ENOSYS or EPERM, every later call goes straight to the caller's
  // fallback; the relaxed flag only caches that answer.
  if (g_no_openat2.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // openat2 rejects a nonzero mode unless the flags create a file, so the mode is zeroed
  // otherwise.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the lookup that RESOLVE_BENEATH checks.
    if (errno == EINTR || errno == EAGAIN) continue;
    // ENOSYS or EPERM is taken to mean openat2 is not offered; any other errno is the open's real
    // failure.
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
    g_no_openat2.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
}

std::optional<FileIdentity> identity_of(const std::string& resolved) {
  struct stat info {};
  // lstat gives a link's own identity, not its target's, so a link looked up here never matches
  // the file opened later.
  if (::lstat(resolved.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::expected<int, int> open_checked(const std::string& resolved, int flags, std::optional<FileIdentity> checked,
                                     mode_t mode) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  auto tried = try_openat2(AT_FDCWD, resolved, flags, mode, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  std::expected<int, int> fd = tried ? *tried : open_by_walk(resolved, flags, mode);
  if (!fd) return fd;
  if (checked) {
    struct stat info {};
    // A different file now at the path fails the check; the descriptor is closed and ELOOP
    // reported, as for a link.
    if (::fstat(*fd, &info) != 0 || FileIdentity{info.st_dev, info.st_ino} != *checked) {
      ::close(*fd);
      return std::unexpected(ELOOP);
    }
  }
  return fd;
}

std::expected<FolderAndName, int> open_parent(const std::string& resolved) {
  auto slash = resolved.find_last_of('/');
  if (slash == std::string::npos) return std::unexpected(EINVAL);
  std::string name = resolved.substr(slash + 1);
  // "/" and names ending in "/", "." or ".." have nothing to act on in a parent; "/x" opens the
  // root as its folder.
  if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
  auto folder = open_checked(slash == 0 ? std::string("/") : resolved.substr(0, slash), O_RDONLY | O_DIRECTORY,
                             std::nullopt);
  if (!folder) return std::unexpected(folder.error());
  return FolderAndName{FileDescriptor(*folder), std::move(name)};
}

std::expected<void, int> make_directories(const std::string& resolved) {
  auto parts = components(resolved);
  if (!parts) return std::unexpected(parts.error());
  FileDescriptor dir(::open("/", kFolderFlags));
  if (dir.get() < 0) return std::unexpected(errno);
  // Each missing component is created with mode 0777, less the umask, then entered with links
  // refused; existing folders are simply entered.
  for (const auto& part : *parts) {
    auto next = folder_step(dir.get(), part, true);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  return {};
}

std::expected<void, int> remove_tree(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(folder, name.c_str(), 0) != 0) return std::unexpected(errno);
    return {};
  }
  // Opened with no link followed: a folder swapped for a link since the
  // look above fails here instead of leading elsewhere.
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  std::expected<void, int> done;
  while (done) {
    // errno is cleared first because readdir returns null both at the end and on error.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) done = std::unexpected(errno);
      break;
    }
    std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    // Each nested folder adds one recursive call; the first failing child stops the listing, and
    // the folder itself is then left in place.
    done = remove_tree(::dirfd(listing), child);
  }
  ::closedir(listing);
  if (!done) return done;
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace quillmor::core
