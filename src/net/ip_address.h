#pragma once
// IPv4 and IPv6 addresses as byte values, parsed from and written as text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace quillmor::net {

struct IpAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes; IPv6 all sixteen, most significant first.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // A literal in standard text form ("10.0.0.1", "::ffff:1.2.3.4"); no brackets.
  static std::optional<IpAddress> parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address.
  static std::optional<IpAddress> of_sockaddr(const sockaddr* address);
  // "10.0.0.1", "::1".
  std::string text() const;

  bool operator==(const IpAddress&) const = default;
};

}  // namespace quillmor::net
