#include "servers/port_listeners.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace quillmor::servers {

namespace {

namespace fs = std::filesystem;

// Socket inodes listening on `port` in one /proc/net table.
void listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    auto colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
  }
}

std::set<std::string> port_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  return inodes;
}

// Calls `found` with each visible process holding one of `inodes` and that
// inode; stops when `found` answers false.
void for_each_holder(const std::set<std::string>& inodes, const std::function<bool(pid_t, const std::string&)>& found) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  bool go_on = true;
  while (dirent* entry = go_on ? ::readdir(proc) : nullptr) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::error_code error;
    for (fs::directory_iterator fd(fs::path("/proc") / entry->d_name / "fd", error), stop;
         go_on && !error && fd != stop; fd.increment(error)) {
      auto target = fs::read_symlink(fd->path(), error);
      if (error) {
        error.clear();
        continue;
      }
      std::string text = target.string();
      if (!text.starts_with("socket:[")) continue;
      std::string inode = text.substr(8, text.size() - 9);
      if (inodes.contains(inode)) go_on = found(static_cast<pid_t>(pid), inode);
    }
  }
  ::closedir(proc);
}

}  // namespace

std::set<pid_t> listening_processes(std::uint16_t port) {
  std::set<pid_t> pids;
  auto inodes = port_inodes(port);
  if (inodes.empty()) return pids;
  for_each_holder(inodes, [&](pid_t pid, const std::string&) {
    pids.insert(pid);
    return true;
  });
  return pids;
}

PortHolder port_holder(std::uint16_t port, pid_t group) {
  auto inodes = port_inodes(port);
  if (inodes.empty()) return PortHolder::None;
  std::set<std::string> held_by_group;
  bool other = false;
  for_each_holder(inodes, [&](pid_t pid, const std::string& inode) {
    if (::getpgid(pid) != group) other = true;
    else held_by_group.insert(inode);
    return !other;
  });
  // A socket whose holder is not visible (another user's process) is not ours.
  return !other && held_by_group == inodes ? PortHolder::Group : PortHolder::Other;
}

}  // namespace quillmor::servers
