#pragma once
// Acting on what a scope check judged. A check runs on a path's resolved
// form (absolute, every link resolved); acting on the original text
// afterwards would resolve it again, and a link swapped in between would
// lead out of the scope. These act on the resolved path itself, following
// no symbolic link in any component, and can confirm that an opened file is
// the one that was checked (device and inode).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>

#include "core/file_descriptor.h"

namespace quillmor::core {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What `resolved` names now (a final link itself, not its target); none
// when nothing is there.
std::optional<FileIdentity> identity_of(const std::string& resolved);

// openat2 with the RESOLVE_* flags `resolve` where the kernel offers it,
// retried when interrupted: the descriptor or the error number. None where
// the call is not offered (an older kernel, or a filter that refuses it);
// the caller then does the same by hand.
std::optional<std::expected<int, int>> try_openat2(int dir, const std::string& path, int flags, mode_t mode,
                                                   std::uint64_t resolve);

// Opens `resolved` with `flags` (O_CLOEXEC and O_NOFOLLOW added) following
// no link in any component; when `checked` is given, the opened file must
// be that one. A link met on the way, or another file in the checked one's
// place, fails with ELOOP; other failures answer the system's errno.
std::expected<int, int> open_checked(const std::string& resolved, int flags, std::optional<FileIdentity> checked,
                                     mode_t mode = 0);

// The folder that holds the last component of `resolved`, opened for *at
// calls with no link followed, and that component's name. "/" has no
// last component (EINVAL).
struct FolderAndName {
  FileDescriptor folder;
  std::string name;
};
std::expected<FolderAndName, int> open_parent(const std::string& resolved);

// Creates the folder `resolved` and every missing folder above it, one
// component at a time, following no link; an existing folder is no failure.
std::expected<void, int> make_directories(const std::string& resolved);

// Removes `name` in `folder` and, for a folder, all it holds. Links met are
// removed themselves, never followed.
std::expected<void, int> remove_tree(int folder, const std::string& name);

}  // namespace quillmor::core
