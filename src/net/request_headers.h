#pragma once
// The request headers the page asks an outgoing request to carry, read pair by
// pair: names must be HTTP tokens (kept as the page wrote them for the
// transport, compared in lower case), values must be free of control bytes,
// connection-level headers are dropped, and a caller may admit only a few
// names.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"

namespace quillmor::net {

// An RFC 9110 token: one or more visible ASCII characters other than the
// delimiters.
bool is_http_token(std::string_view text) noexcept;
// Tabs and bytes of 32 or more other than 127 only (UTF-8 beyond ASCII passes).
bool is_request_header_value(std::string_view text) noexcept;

struct HeaderRules {
  // Lower-case names dropped without error.
  std::span<const std::string_view> dropped;
  // Lower-case names admitted; none means every valid name is. A name
  // outside them fails with `refused_prefix` and the lower-cased name.
  std::optional<std::span<const std::string_view>> admitted = std::nullopt;
  std::string_view refused_prefix = {};
};

// The pairs as a header list with lower-cased names, repeated names kept in
// order; or the first failure: "Invalid request header name: {}" (the name
// as sent), the refusal, or "Invalid value for request header {}.".
std::expected<HeaderList, std::string> read_request_headers(
    const std::vector<std::pair<std::string, std::string>>& pairs, const HeaderRules& rules);

}  // namespace quillmor::net
