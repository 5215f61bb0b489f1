#pragma once
// The outbound-address guard: which destinations outgoing requests may reach,
// checked up front, at connect time (through the guarded clients' resolver
// and socket filter) and on every redirect hop.
//
// Refused: 0.0.0.0, 255.255.255.255, 169.254.0.0/16, 224.0.0.0/4, ::,
// fe80::/10, ff00::/8, and IPv6 forms that carry a refused IPv4 address
// (IPv4-mapped, IPv4-compatible, NAT64 64:ff9b::/96, 6to4 2002::/16).
// Loopback and private addresses pass.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "net/ip_address.h"
#include "net/url.h"
#include "runtime/runtime.h"

namespace quillmor::net {

inline constexpr std::string_view kRefusalMessage = "Refusing to fetch a link-local, unspecified, or multicast address";

bool is_forbidden_address(const IpAddress& address);

// Scheme http or https, a host, and no refused address (looking names up,
// which blocks; one refused address among the results is enough).
std::expected<void, std::string> check_outbound_url(const Url& url);
// Parses the text ("Invalid URL: {}") and checks it.
std::expected<void, std::string> parse_outbound_url(const std::string& text);
// The check of a redirect target: no name lookup (the client's resolver
// screens the addresses when it connects).
std::expected<void, std::string> check_redirect_target(const Url& target);

// The redirect policies of the guarded clients.
RedirectDecision fetch_redirect_policy(const RedirectAttempt& attempt);
RedirectDecision plugin_redirect_policy(const RedirectAttempt& attempt);
RedirectDecision download_redirect_policy(bool https_only, const RedirectAttempt& attempt);

// What the fetch commands report for a failed send: exactly the refusal
// message when a refusal is anywhere in the error's chain, else
// "Request failed: {}" with the error's text.
std::string describe_send_error(const HttpError& error);

// `check_outbound_url` for asynchronous commands: on the blocking pool when
// it has a name to look up.
runtime::Task<std::expected<std::expected<void, std::string>, runtime::JoinError>> outbound_check_task(Url url);

}  // namespace quillmor::net
