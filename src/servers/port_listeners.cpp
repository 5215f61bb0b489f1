/*
 * Finds the processes listening on a local TCP port by matching the port's LISTEN socket inodes,
 * read from /proc/net/tcp and tcp6, against the socket links under each /proc/<pid>/fd.
 * listening_processes and port_holder share that walk. end_own_listeners signals the listeners
 * that a caller's check recognises, and the ownership and environment checks at the end can serve
 * as such checks.
 */
#include "servers/port_listeners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace quillmor::servers {

namespace {

namespace fs = std::filesystem;

// Socket inodes listening on `port` in one /proc/net table.
void listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  // In each row the local address is a hex IP, a colon and a hex port, and the tenth field is the
  // inode; for port 8765 the row shows ...:223D.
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
  // Once found answers false, readdir is no longer called and the walk ends.
  while (dirent* entry = go_on ? ::readdir(proc) : nullptr) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::error_code error;
    // An fd directory this user cannot read sets error and skips that whole process; a single
    // unreadable link is skipped on its own.
    for (fs::directory_iterator fd(fs::path("/proc") / entry->d_name / "fd", error), stop;
         go_on && !error && fd != stop; fd.increment(error)) {
      auto target = fs::read_symlink(fd->path(), error);
      if (error) {
        error.clear();
        continue;
      }
      std::string text = target.string();
      if (!text.starts_with("socket:[")) continue;
      // Strips the eight-character prefix and the closing bracket, so socket:[4242] gives 4242.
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
  // Stops at the first holder outside the group. Group needs no outside holder and every listening
  // inode seen in the group; an inode with no visible holder makes the answer Other.
  for_each_holder(inodes, [&](pid_t pid, const std::string& inode) {
    if (::getpgid(pid) != group) other = true;
    else held_by_group.insert(inode);
    return !other;
  });
  // A socket whose holder is not visible (another user's process) is not ours.
  return !other && held_by_group == inodes ? PortHolder::Group : PortHolder::Other;
}

bool end_own_listeners(std::uint16_t port, const std::function<bool(pid_t)>& ours) {
  std::set<pid_t> candidates;
  for (pid_t pid : listening_processes(port))
    if (pid != ::getpid() && ours(pid)) candidates.insert(pid);
  // Each is looked at again before each signal: a process id is reused once its process is gone.
  for (pid_t pid : candidates)
    if (ours(pid)) ::kill(pid, SIGTERM);
  // Returns false without waiting when nothing was recognised; otherwise it gives SIGTERM 250 ms
  // before SIGKILL.
  if (candidates.empty()) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  for (pid_t pid : candidates)
    if (ours(pid)) ::kill(pid, SIGKILL);
  return true;
}

bool process_of_this_user(pid_t pid) {
  struct stat owner;
  // Compares the owner of /proc/<pid> with this process's real user id; a process that is gone
  // fails the stat and is not counted as ours.
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0 && owner.st_uid == ::getuid();
}

bool process_environment_holds(pid_t pid, std::string_view entry) {
  constexpr std::size_t kMaxEnvironment = 1 << 20;
  if (!process_of_this_user(pid)) return false;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::string environment;
  char buffer[8192];
  while (environment.size() < kMaxEnvironment) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    environment.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Entries are NUL-separated and compared whole: A=1 matches the entry A=1 but not A=10 or XA=1.
  for (std::size_t start = 0; start < environment.size();) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    if (std::string_view(environment).substr(start, end - start) == entry) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace quillmor::servers
