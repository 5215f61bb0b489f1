#pragma once
// Who listens on a local TCP port, as /proc shows it: the listening sockets
// of the port in /proc/net/tcp and tcp6, and the processes holding them.
// This is how a start tells its own server from another program that holds
// the server's fixed port, before it sends anything there.
#include <sys/types.h>

#include <cstdint>
#include <set>

namespace quillmor::servers {

// The processes listening on TCP `port` (IPv4 or IPv6).
std::set<pid_t> listening_processes(std::uint16_t port);

enum class PortHolder {
  None,   // nothing listens on the port
  Group,  // only processes of the given process group listen there
  Other,  // some listener is held by another process, or by one this user cannot see
};
PortHolder port_holder(std::uint16_t port, pid_t group);

}  // namespace quillmor::servers
