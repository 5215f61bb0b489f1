#pragma once
// Times as the AWS services and files write them: the clock in milliseconds
// since 1970, expirations offset by a count of seconds, and RFC 3339 texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmor::cloud {

// The system clock in whole milliseconds since 1970 (0 before 1970).
std::int64_t now_epoch_ms();
// `base_ms` plus `seconds`, held within the 64-bit range (services' numbers
// are not trusted to be small).
std::int64_t add_seconds(std::int64_t base_ms, std::int64_t seconds);
// Trimmed, every "UTC" read as "Z", then RFC 3339; milliseconds (truncated).
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);
// Trimmed RFC 3339 without the "UTC" replacement.
std::optional<std::int64_t> parse_rfc3339_strict_ms(std::string_view text);
// "2026-12-13T18:30:06Z" (whole seconds, UTC); a time past the year 9999 is
// written as "9999-12-31T23:59:59Z", one before 1970 as an empty text.
std::string format_rfc3339_seconds(std::int64_t epoch_ms);

}  // namespace quillmor::cloud
