/*
 * Resolves host names with getaddrinfo, or with a function that a ScopedHostLookup placed in a
 * mutex-guarded global. Each scope swaps its function in and restores the one it replaced, so
 * nested scopes unwind in reverse order.
 */
#include "net/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace quillmor::net {

namespace {
std::mutex g_override_mutex;
HostLookup g_override;  // empty: the system resolver
}  // namespace

std::expected<std::vector<IpAddress>, std::string> system_lookup_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  std::vector<IpAddress> addresses;
  for (auto* entry = found; entry; entry = entry->ai_next) {
    auto address = IpAddress::of_sockaddr(entry->ai_addr);
    // Duplicates are dropped and the first occurrence kept, so the resolver's order stands.
    // Entries for which of_sockaddr gives no address are skipped.
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
      addresses.push_back(*address);
  }
  return addresses;
}

std::expected<std::vector<IpAddress>, std::string> lookup_host(const std::string& host, std::uint16_t port) {
  HostLookup lookup;
  {
    std::lock_guard lock(g_override_mutex);
    // The function is copied and called after unlocking, so a slow lookup blocks no other thread.
    // A scope ending meanwhile also cannot destroy it during the call.
    lookup = g_override;
  }
  return lookup ? lookup(host, port) : system_lookup_host(host, port);
}

ScopedHostLookup::ScopedHostLookup(HostLookup lookup) {
  std::lock_guard lock(g_override_mutex);
  previous_ = std::exchange(g_override, std::move(lookup));
}

ScopedHostLookup::~ScopedHostLookup() {
  std::lock_guard lock(g_override_mutex);
  g_override = std::move(previous_);
}

}  // namespace quillmor::net
