#pragma once
// Socket helpers for tests.
#include <arpa/inet.h>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmor::test_support {

// The loopback address of `family` (AF_INET: 127.0.0.1, AF_INET6: ::1) at
// `port`, with its length.
struct LoopbackAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
inline LoopbackAddress loopback_address(int family, std::uint16_t port) {
  LoopbackAddress out;
  if (family == AF_INET6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&out.storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(port);
    address->sin6_addr = in6addr_loopback;
    out.length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&out.storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.length = sizeof *address;
  }
  return out;
}

// A socket listening on a free loopback port, which no one answers: it holds
// the port, or plays a peer that never speaks. Closed with the object.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;

  explicit LoopbackListener(int backlog = 1) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close();
      return;
    }
    port = ntohs(address.sin_port);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() { close(); }

  bool ok() const { return fd >= 0; }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Takes a machine-wide lock on a fixed port and holds it until the process
// ends (a listener of the program under test stays bound that long), so that
// test runs of several checkouts on one machine take the port one at a time:
// CTest's RESOURCE_LOCK only covers one run. The lock file is the one the
// CMake `flock` wrappers use for that port.
inline void hold_fixed_port_until_exit(std::uint16_t port) {
  auto path = "/tmp/quillmor-tests-port-" + std::to_string(port) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::flock(fd, LOCK_EX);  // released when the process ends
}

}  // namespace quillmor::test_support
