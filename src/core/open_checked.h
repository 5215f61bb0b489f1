#pragma once
// Opening what a scope check judged. A check runs on a path's resolved form
// (absolute, every link resolved); opening the original text afterwards
// would resolve it again, and a link swapped in between would lead out of
// the scope. These open the resolved path itself, following no symbolic
// link in any component, and confirm that the opened file is the one that
// was checked (device and inode).
#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>

namespace quillmor::core {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What `resolved` names now (a final link itself, not its target); none
// when nothing is there.
std::optional<FileIdentity> identity_of(const std::string& resolved);

// Opens `resolved` with `flags` (O_CLOEXEC and O_NOFOLLOW added) following
// no link in any component; when `checked` is given, the opened file must
// be that one. A link met on the way, or another file in the checked one's
// place, fails with ELOOP; other failures answer the system's errno.
std::expected<int, int> open_checked(const std::string& resolved, int flags, std::optional<FileIdentity> checked,
                                     mode_t mode = 0);

}  // namespace quillmor::core
