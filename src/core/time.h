// RFC 3339 timestamps.
//
// Parsing accepts "T", "t" or a space between date and time, "Z"/"z" or a
// numeric offset, and fractional seconds of any length (nanoseconds kept,
// further digits dropped). Dates and times must exist (no Feb 30, no hour 24).
// A leap second (second 60) is accepted only where one can occur, at 23:59
// UTC, and reads as the last representable instant of that second 59, so
// that it still sorts before the next minute.
// Formatting is always UTC with "Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillmor::core {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

std::expected<SysTime, std::string> parse_rfc3339(std::string_view text);

// "2026-12-13T18:30:06Z", or with milliseconds "2026-12-13T18:30:06.123Z"
// (truncated, not rounded).
std::string format_rfc3339(SysTime time, bool with_millis = false);

// The same on milliseconds since 1970-01-01T00:00:00Z, a range that reaches
// beyond the nanosecond clock's (1677 to 2262): every four-digit year. A
// time outside years 0000 to 9999 is written as empty text, and a parsed
// fraction of a millisecond is rounded towards the past.
inline constexpr std::int64_t kFirstWritableMillis = -62167219200000;  // 0000-01-01T00:00:00.000Z
inline constexpr std::int64_t kLastWritableMillis = 253402300799999;   // 9999-12-31T23:59:59.999Z
std::expected<std::int64_t, std::string> parse_rfc3339_unix_millis(std::string_view text);
std::string format_rfc3339_unix_millis(std::int64_t millis, bool with_millis = false);

// Milliseconds since 1970-01-01T00:00:00Z, rounded towards the past.
std::int64_t unix_millis(SysTime time) noexcept;

}  // namespace quillmor::core
