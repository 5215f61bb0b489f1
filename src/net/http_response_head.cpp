/*
 * Parses the body length a Content-Length value states, refusing anything but digits (once spaces
 * and tabs are trimmed) and any value above INT64_MAX, and flags a head whose all-digit length
 * exceeds that bound.
 */
#include "net/http_response_head.h"

namespace quillmor::net::detail {

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> stated_length(std::string_view value) {
  constexpr std::uint64_t kLargest = INT64_MAX;
  value = trim_ows(value);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The bound is checked before multiplying, so the length never wraps: 9223372036854775807
    // passes, while 9223372036854775808 fails at its last digit.
    if (length > (kLargest - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

bool length_out_of_range(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    auto digits = trim_ows(value);
    bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits && !stated_length(digits)) return true;
  }
  return false;
}

}  // namespace quillmor::net::detail
