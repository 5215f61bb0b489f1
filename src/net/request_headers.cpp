/*
 * Checks page-supplied header pairs and turns them into a header list with lower-cased names. Each
 * pair goes through the token test, lower-casing, the drop list, the admit list and the value test
 * in that order, and the first failure ends the whole read.
 */
#include "net/request_headers.h"

#include <algorithm>

#include "core/text.h"

namespace quillmor::net {

bool is_http_token(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    // Refuses space, every control byte, DEL and any byte above ASCII; for example, "X Y" fails on
    // its space.
    if (c >= 0x7f || c <= 0x20) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool is_request_header_value(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c != 127); });
}

namespace {
bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
}  // namespace

std::expected<HeaderList, std::string> read_request_headers(
    const std::vector<std::pair<std::string, std::string>>& pairs, const HeaderRules& rules) {
  HeaderList headers;
  for (const auto& [name, value] : pairs) {
    if (!is_http_token(name)) return std::unexpected("Invalid request header name: " + core::escape_controls(name));
    auto lower = core::ascii_lower(name);
    // Dropping comes before the admit test, so a dropped name never causes a refusal, even when
    // the admitted list omits it.
    if (listed(rules.dropped, lower)) continue;
    if (rules.admitted && !listed(*rules.admitted, lower)) return std::unexpected(std::string(rules.refused_prefix) + lower);
    if (!is_request_header_value(value)) return std::unexpected("Invalid value for request header " + lower + ".");
    headers.emplace_back(std::move(lower), value);
  }
  return headers;
}

}  // namespace quillmor::net
