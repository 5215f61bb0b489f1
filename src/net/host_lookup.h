#pragma once
// Name lookups of the outbound guard and of the guarded clients' resolver.
// Both go through `lookup_host`, which asks the system resolver unless a test
// has put a lookup of its own in place (tests cannot edit the system's host
// table, and must never reach outside the machine).
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "net/ip_address.h"

namespace quillmor::net {

// The addresses of `host` in the resolver's order (possibly none), or the
// resolver's description of the failure ("Name or service not known").
using HostLookup = std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host,
                                                                                   std::uint16_t port)>;

std::expected<std::vector<IpAddress>, std::string> lookup_host(const std::string& host, std::uint16_t port);

// The system resolver (getaddrinfo), without any override.
std::expected<std::vector<IpAddress>, std::string> system_lookup_host(const std::string& host, std::uint16_t port);

// Replaces the lookup for as long as it lives; for tests only.
class ScopedHostLookup {
 public:
  explicit ScopedHostLookup(HostLookup lookup);
  ~ScopedHostLookup();
  ScopedHostLookup(const ScopedHostLookup&) = delete;
  ScopedHostLookup& operator=(const ScopedHostLookup&) = delete;

 private:
  HostLookup previous_;
};

}  // namespace quillmor::net
