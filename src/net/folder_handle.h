#pragma once
// A folder held open by its file descriptor, so that work inside it cannot be
// redirected elsewhere once it is open: children are named by one component,
// reached relative to the held folder, never through a symbolic link (with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel has openat2, with
// O_NOFOLLOW otherwise), files are created exclusively, and renames stay
// inside the folder. Errors are the operating system's error numbers.
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/file_descriptor.h"

namespace quillmor::net {

class FolderHandle {
 public:
  // Opens `path` as a folder, following symbolic links (it is the folder the
  // user chose).
  static std::expected<FolderHandle, int> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_->get(); }

  // The child folder `name`; a link there is refused (ELOOP or ENOTDIR).
  std::expected<FolderHandle, int> open_child(std::string_view name) const;
  // Creates the child folder `name` (permission bits less the umask).
  int make_child(std::string_view name, mode_t mode) const;
  // Creates the file `name` for writing; it must not exist, not even as a link.
  std::expected<core::FileDescriptor, int> create_file(std::string_view name, mode_t mode) const;
  // What is at `name`, links not followed.
  std::expected<struct stat, int> entry(std::string_view name) const;
  // Renames `from` over `to`, both in this folder; 0 or the error number.
  int rename(std::string_view from, std::string_view to) const;
  // Removes the file `name`; errors are ignored.
  void remove(std::string_view name) const;

 private:
  FolderHandle(std::shared_ptr<core::FileDescriptor> fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  std::shared_ptr<core::FileDescriptor> fd_;
  std::filesystem::path path_;
};

// A folder the user picked: its path, and which folder that path led to at
// the pick. The path alone would follow whatever is put in the folder's
// place later (the folder moved aside and a link left in its stead).
struct PickedFolderPlace {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// The place of the folder at `path` as it is now (links followed).
std::expected<PickedFolderPlace, int> pick_folder_place(const std::filesystem::path& path);

// Opens the picked folder; ESTALE when its path now leads to another folder.
std::expected<FolderHandle, int> open_picked_folder(const PickedFolderPlace& place);

// Removes a file of a folder when released still armed: the reserved or
// partial file of work that did not finish.
class RemovalGuard {
 public:
  RemovalGuard() = default;
  RemovalGuard(FolderHandle folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}
  RemovalGuard(RemovalGuard&& other) noexcept
      : folder_(std::move(other.folder_)), name_(std::move(other.name_)) {
    other.folder_.reset();
  }
  RemovalGuard& operator=(RemovalGuard&& other) noexcept;
  ~RemovalGuard() { release(); }

  void disarm() { folder_.reset(); }
  void release() {
    if (folder_) folder_->remove(name_);
    folder_.reset();
  }

 private:
  std::optional<FolderHandle> folder_;
  std::string name_;
};

}  // namespace quillmor::net
