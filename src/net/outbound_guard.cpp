/*
 * Decides whether an outgoing request may reach a URL: only http and https, a host, and no address
 * in the refused ranges. Literal addresses are judged at once; names are looked up, which blocks,
 * and every result is judged. Redirect targets are judged without a lookup. Three redirect
 * policies build on these checks with a ten-hop limit, and the async check moves name lookups to
 * the blocking pool.
 */
#include "net/outbound_guard.h"

#include "net/host_lookup.h"

namespace quillmor::net {

namespace {
bool is_forbidden_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  if (a == 0 && b == 0 && c == 0 && d == 0) return true;
  if (a == 255 && b == 255 && c == 255 && d == 255) return true;
  if (a == 169 && b == 254) return true;
  return a >= 224 && a <= 239;
}

bool all_zero(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// Drops every leading '[' and trailing ']', so "[::1]" becomes "::1" for the parser.
std::string strip_brackets(std::string host) {
  while (!host.empty() && host.front() == '[') host.erase(host.begin());
  while (!host.empty() && host.back() == ']') host.pop_back();
  return host;
}

std::string refusal() { return std::string(kRefusalMessage); }

bool scheme_allowed(const Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }
}  // namespace

bool is_forbidden_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return is_forbidden_v4(b[0], b[1], b[2], b[3]);
  // ::ffff:a.b.c.d
  if (all_zero(b.data(), 10) && b[10] == 0xff && b[11] == 0xff) return is_forbidden_v4(b[12], b[13], b[14], b[15]);
  // ::a.b.c.d, other than :: and ::1
  if (all_zero(b.data(), 12) && !(b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1))
    return is_forbidden_v4(b[12], b[13], b[14], b[15]);
  // Translated forms that reach the IPv4 address they carry: NAT64
  // (64:ff9b::a.b.c.d) and 6to4 (2002:aabb:ccdd::/48).
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(b.data() + 4, 8) &&
      is_forbidden_v4(b[12], b[13], b[14], b[15]))
    return true;
  // 6to4 carries the IPv4 address in bytes 2 to 5.
  if (b[0] == 0x20 && b[1] == 0x02 && is_forbidden_v4(b[2], b[3], b[4], b[5])) return true;
  if (b[0] == 0xff) return true;
  if (all_zero(b.data(), 16)) return true;
  // This is fe80::/10, the top ten bits being 1111111010: fe80 and febf match, fec0 does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

std::expected<void, std::string> check_outbound_url(const Url& url) {
  if (!scheme_allowed(url)) return std::unexpected("Unsupported URL scheme: " + url.scheme());
  if (url.host().empty()) return std::unexpected("URL has no host");
  std::string host = strip_brackets(url.host());
  // An address literal is judged as it is, with no lookup.
  if (auto literal = IpAddress::parse(host)) {
    if (is_forbidden_address(*literal)) return std::unexpected(refusal());
    return {};
  }
  // Every address the name resolves to is checked, and one refused address refuses the URL. An
  // empty result is reported only after that loop.
  auto addresses = lookup_host(host, url.port_or_default());
  if (!addresses) return std::unexpected("Could not resolve host " + host + ": " + addresses.error());
  for (const auto& address : *addresses)
    if (is_forbidden_address(address)) return std::unexpected(refusal());
  if (addresses->empty()) return std::unexpected("Could not resolve host " + host);
  return {};
}

std::expected<void, std::string> parse_outbound_url(const std::string& text) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected("Invalid URL: " + url.error());
  return check_outbound_url(*url);
}

std::expected<void, std::string> check_redirect_target(const Url& target) {
  if (!scheme_allowed(target)) return std::unexpected("Unsupported redirect scheme: " + target.scheme());
  if (target.host().empty()) return std::unexpected("Redirect target has no host.");
  auto literal = IpAddress::parse(strip_brackets(target.host()));
  if (literal && is_forbidden_address(*literal)) return std::unexpected(refusal());
  return {};
}

RedirectDecision fetch_redirect_policy(const RedirectAttempt& attempt) {
  // Ten or more earlier hops stop following rather than fail; the two policies below fail instead.
  if (attempt.previous.size() >= 10) return RedirectDecision::stop();
  // Whatever the check's own text, the fetch commands report a refusal.
  if (!check_outbound_url(attempt.target)) return RedirectDecision::fail(refusal());
  return RedirectDecision::follow();
}

RedirectDecision plugin_redirect_policy(const RedirectAttempt& attempt) {
  if (attempt.previous.size() >= 10) return RedirectDecision::fail("Too many redirects.");
  if (auto checked = check_redirect_target(attempt.target); !checked) return RedirectDecision::fail(checked.error());
  return RedirectDecision::follow();
}

RedirectDecision download_redirect_policy(bool https_only, const RedirectAttempt& attempt) {
  if (attempt.previous.size() >= 10) return RedirectDecision::fail("Too many redirects.");
  // With https_only, any target scheme other than https fails, whatever the earlier hops were.
  if (https_only && attempt.target.scheme() != "https")
    return RedirectDecision::fail("Refusing a redirect from HTTPS to plain HTTP.");
  if (auto checked = check_redirect_target(attempt.target); !checked) return RedirectDecision::fail(checked.error());
  return RedirectDecision::follow();
}

std::string describe_send_error(const HttpError& error) {
  // Searches each text of the chain for the refusal message as a substring.
  for (const auto& text : error.chain())
    if (text.find(kRefusalMessage) != std::string::npos) return refusal();
  return "Request failed: " + error.text();
}

runtime::Task<std::expected<std::expected<void, std::string>, runtime::JoinError>> outbound_check_task(Url url) {
  // An address is checked as it is: no lookup, so no trip to the pool.
  if (IpAddress::parse(strip_brackets(url.host()))) co_return check_outbound_url(url);
  auto check = [url = std::move(url)] { return check_outbound_url(url); };
  // The lookup blocks, so it runs on the blocking pool, and a failure to join comes back as the
  // outer error.
  co_return co_await runtime::blocking(std::move(check));
}

}  // namespace quillmor::net
