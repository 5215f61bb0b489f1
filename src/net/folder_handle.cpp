/*
 * Holds a folder's descriptor and reaches its entries relative to it, so later changes to the
 * folder's path do not redirect the work. Each child operation first checks that its name is a
 * single component, then calls the *at system call on the shared descriptor. pick_folder_place
 * records the device and inode a path led to at the pick. open_picked_folder reopens the path and
 * returns ESTALE when it now leads elsewhere.
 */
#include "net/folder_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include "core/open_checked.h"

namespace quillmor::net {

namespace {
// `name` in `dir`, never through a symbolic link: openat2 confines the
// lookup where the kernel offers it; O_NOFOLLOW on a single component does
// the same job otherwise.
std::expected<int, int> open_beneath(int dir, const std::string& name, int flags, mode_t mode) {
  // When try_openat2 yields no descriptor, the name is opened with openat and O_NOFOLLOW. For a
  // single component, that also refuses a link.
  if (auto fd = core::try_openat2(dir, name, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS))
    return *fd;
  for (;;) {
    int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW, mode);
    if (fd >= 0) return fd;
    // An interrupted call is retried, and any other failure returns its error number.
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// One path component: no separator, not "." or "..", not empty.
bool single_component(std::string_view name) {
  // A NUL byte is refused because c_str would end the name there and reach a different entry.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}
}  // namespace

std::expected<FolderHandle, int> FolderHandle::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return FolderHandle(std::make_shared<core::FileDescriptor>(fd), path);
}

std::expected<PickedFolderPlace, int> pick_folder_place(const std::filesystem::path& path) {
  auto folder = FolderHandle::open(path);
  if (!folder) return std::unexpected(folder.error());
  struct stat info {};
  if (::fstat(folder->fd(), &info) != 0) return std::unexpected(errno);
  return PickedFolderPlace{path, info.st_dev, info.st_ino};
}

std::expected<FolderHandle, int> open_picked_folder(const PickedFolderPlace& place) {
  auto folder = FolderHandle::open(place.path);
  if (!folder) return folder;
  // Judged on the open descriptor, which is what the work goes through.
  struct stat info {};
  if (::fstat(folder->fd(), &info) != 0) return std::unexpected(errno);
  if (info.st_dev != place.device || info.st_ino != place.inode) return std::unexpected(ESTALE);
  return folder;
}

std::expected<FolderHandle, int> FolderHandle::open_child(std::string_view name) const {
  if (!single_component(name)) return std::unexpected(EINVAL);
  std::string child(name);
  auto fd = open_beneath(fd_->get(), child, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!fd) return std::unexpected(fd.error());
  // The joined path is kept for display only; later operations go through the new descriptor.
  return FolderHandle(std::make_shared<core::FileDescriptor>(*fd), path_ / child);
}

int FolderHandle::make_child(std::string_view name, mode_t mode) const {
  if (!single_component(name)) return EINVAL;
  return ::mkdirat(fd_->get(), std::string(name).c_str(), mode) == 0 ? 0 : errno;
}

std::expected<core::FileDescriptor, int> FolderHandle::create_file(std::string_view name, mode_t mode) const {
  if (!single_component(name)) return std::unexpected(EINVAL);
  // With O_CREAT, O_EXCL fails with EEXIST for any existing entry, including a symbolic link. So
  // an existing file is never truncated or written through.
  auto fd = open_beneath(fd_->get(), std::string(name), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (!fd) return std::unexpected(fd.error());
  return core::FileDescriptor(*fd);
}

std::expected<struct stat, int> FolderHandle::entry(std::string_view name) const {
  if (!single_component(name)) return std::unexpected(EINVAL);
  struct stat info {};
  if (::fstatat(fd_->get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return info;
}

int FolderHandle::rename(std::string_view from, std::string_view to) const {
  if (!single_component(from) || !single_component(to)) return EINVAL;
  return ::renameat(fd_->get(), std::string(from).c_str(), fd_->get(), std::string(to).c_str()) == 0 ? 0 : errno;
}

void FolderHandle::remove(std::string_view name) const {
  if (single_component(name)) ::unlinkat(fd_->get(), std::string(name).c_str(), 0);
}

RemovalGuard& RemovalGuard::operator=(RemovalGuard&& other) noexcept {
  if (this != &other) {
    // The file this guard held is removed first. Other's optional is then reset because a
    // moved-from std::optional stays engaged, and its destructor would remove the same name.
    release();
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    other.folder_.reset();
  }
  return *this;
}

}  // namespace quillmor::net
