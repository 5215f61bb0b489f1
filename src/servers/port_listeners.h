#pragma once
// Who listens on a local TCP port, as /proc shows it: the listening sockets
// of the port in /proc/net/tcp and tcp6, and the processes holding them.
// This is how a start tells its own server from another program that holds
// the server's fixed port, before it sends anything there.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string_view>

namespace quillmor::servers {

// The processes listening on TCP `port` (IPv4 or IPv6).
std::set<pid_t> listening_processes(std::uint16_t port);

enum class PortHolder {
  None,   // nothing listens on the port
  Group,  // only processes of the given process group listen there
  Other,  // some listener is held by another process, or by one this user cannot see
};
PortHolder port_holder(std::uint16_t port, pid_t group);

// Ends the listeners of `port` that `ours` recognises as a server of this
// program: SIGTERM, then SIGKILL 250 ms later to those it still
// recognises. Never this process. Whether there was any.
bool end_own_listeners(std::uint16_t port, const std::function<bool(pid_t)>& ours);

// Whether the process belongs to this program's user (its real user id).
// Only such a process is ever ended as a server of this program.
bool process_of_this_user(pid_t pid);

// Whether the process belongs to this user and was started with `entry`
// ("NAME=value", whole) in its environment. Nothing read is kept.
bool process_environment_holds(pid_t pid, std::string_view entry);

}  // namespace quillmor::servers
