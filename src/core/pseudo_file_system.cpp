#include "core/pseudo_file_system.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace quillmor::core {

namespace {
// Not in every version of <linux/magic.h>.
constexpr unsigned long kConfigFsMagic = 0x62656570;
constexpr unsigned long kFuseControlMagic = 0x65735543;
constexpr unsigned long kMessageQueueMagic = 0x19800202;

constexpr std::array<std::pair<unsigned long, std::string_view>, 17> kPseudoFileSystems = {{
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},
    {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},
    {EFIVARFS_MAGIC, "efivarfs"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
    {NSFS_MAGIC, "nsfs"},
    {kConfigFsMagic, "configfs"},
    {kFuseControlMagic, "fusectl"},
    {kMessageQueueMagic, "mqueue"},
}};
}  // namespace

std::expected<std::optional<std::string>, int> system_file_refusal(int fd) {
  struct statfs info {};
  while (::fstatfs(fd, &info) != 0)
    if (errno != EINTR) return std::unexpected(errno);
  // f_type is signed on some targets: compared as the 32-bit magic it is.
  const auto magic = static_cast<unsigned long>(static_cast<unsigned int>(info.f_type));
  auto found = std::ranges::find(kPseudoFileSystems, magic, &std::pair<unsigned long, std::string_view>::first);
  if (found != kPseudoFileSystems.end())
    return "the file belongs to the system's " + std::string(found->second) + " file system, not to the user's data";
  // A file that no folder names (a memfd lies on tmpfs, a real file system)
  // was reached through a descriptor of a program, not a path of the user.
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(errno);
  if (status.st_nlink == 0)
    return std::string("the file is in no folder (a program's memory or a deleted file), not the user's data");
  return std::nullopt;
}

}  // namespace quillmor::core
