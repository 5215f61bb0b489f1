/*
 * Reads RFC 3339 text into whole seconds plus a nanosecond remainder, then turns that into a
 * nanosecond SysTime (with overflow checks) or into milliseconds. It also writes times back as UTC
 * text ending in "Z". parse_instant checks the fixed-position fields, the fraction, the offset and
 * any leap second, and both public parsers build on it. The formatters first split their input
 * into whole seconds and a non-negative remainder below one second, and format_instant then writes
 * the fields with put_digits.
 */
#include "core/time.h"

#include <optional>

namespace quillmor::core {
namespace {

using namespace std::chrono;

// Reads a run of decimal digits of exactly `count` characters at `pos`.
std::optional<int> read_digits(std::string_view s, std::size_t pos, std::size_t count) {
  // A run that would pass the end of the text fails rather than reading past it; callers only ask
  // for two or four digits, so `v` stays small.
  if (pos + count > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool char_at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

// The do-while writes at least one digit, so 0 with width 2 becomes "00"; a value with more digits
// than `width` is written in full.
void put_digits(std::string& out, long long v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// A parsed time: whole seconds since the epoch and nanoseconds after them
// (negative before the epoch, so that the product with 10^9 stays in range
// whenever the sum does).
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t fraction_ns = 0;
};

std::expected<Instant, std::string> parse_instant(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected("invalid RFC 3339 timestamp \"" + std::string(text) + "\": " +
                           std::string(why));
  };

  // YYYY-MM-DD?HH:MM:SS is 19 fixed-position characters.
  const auto y = read_digits(text, 0, 4);
  const auto mo = read_digits(text, 5, 2);
  const auto d = read_digits(text, 8, 2);
  const auto h = read_digits(text, 11, 2);
  const auto mi = read_digits(text, 14, 2);
  const auto s = read_digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || !char_at(text, 4, '-') || !char_at(text, 7, '-') ||
      !char_at(text, 13, ':') || !char_at(text, 16, ':')) {
    return fail("expected YYYY-MM-DDTHH:MM:SS");
  }
  // Index 10 is in range here, because the hour digits at 11 and 12 were read.
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') {
    return fail("expected 'T' between date and time");
  }
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return fail("no such date");
  // A second of 60 passes here; whether it is a real leap second is judged only after the offset
  // is applied.
  if (*h > 23 || *mi > 59 || *s > 60) return fail("time of day out of range");

  std::size_t pos = 19;
  std::int64_t fraction_ns = 0;
  if (char_at(text, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    // The first fraction digit is worth 10^8 ns, so ".5" gives 500000000. From the tenth digit on,
    // `scale` is 0, so extra digits are consumed but add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction_ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return fail("expected digits after '.'");
  }

  int offset_minutes = 0;
  if (char_at(text, pos, 'Z') || char_at(text, pos, 'z')) {
    ++pos;
  } else if (char_at(text, pos, '+') || char_at(text, pos, '-')) {
    const auto oh = read_digits(text, pos + 1, 2);
    const auto om = read_digits(text, pos + 4, 2);
    if (!oh || !om || !char_at(text, pos + 3, ':')) return fail("expected offset +HH:MM");
    if (*oh > 23 || *om > 59) return fail("offset out of range");
    // The offset is subtracted below to reach UTC, so "+02:00" (120 minutes) takes two hours off
    // the local time.
    offset_minutes = (*oh * 60 + *om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("expected 'Z' or an offset");
  }
  if (pos != text.size()) return fail("unexpected text after the offset");

  const std::int64_t day_number = sys_days{date}.time_since_epoch().count();
  // For example, 1970-01-01T02:00:00+02:00 gives 0 * 86400 + 7200 - 7200 = 0.
  std::int64_t seconds = day_number * 86'400 + *h * 3600 + *mi * 60 - offset_minutes * 60;
  if (*s == 60) {
    // Only 23:59:60 UTC exists; it is held at the end of 23:59:59.
    if ((seconds % 86'400 + 86'400) % 86'400 != 86'340) {
      return fail("leap second outside 23:59 UTC");
    }
    seconds += 59;
    fraction_ns = 999'999'999;
  } else {
    seconds += *s;
  }

  // Before the epoch, borrow a second so that the product cannot overflow
  // when the sum itself is still representable.
  if (seconds < 0 && fraction_ns > 0) {
    // For example, 1969-12-31T23:59:59.5Z has seconds -1 and fraction 500000000, which becomes 0
    // and -500000000: the same instant.
    seconds += 1;
    fraction_ns -= 1'000'000'000;
  }
  return Instant{seconds, fraction_ns};
}

// `whole` seconds since the epoch plus `sub_ns` (0 to 10^9 - 1) nanoseconds.
std::string format_instant(std::int64_t whole, std::int64_t sub_ns, bool with_millis) {
  const sys_seconds second_start{seconds{whole}};
  // Flooring to days on a negative second count moves to the start of the previous day, so the
  // time of day stays non-negative.
  const auto day_start = floor<days>(second_start);
  const year_month_day date{day_start};
  const hh_mm_ss<seconds> tod{second_start - day_start};

  std::string out;
  out.reserve(24);
  put_digits(out, static_cast<int>(date.year()), 4);
  out += '-';
  put_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  put_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  put_digits(out, tod.hours().count(), 2);
  out += ':';
  put_digits(out, tod.minutes().count(), 2);
  out += ':';
  put_digits(out, tod.seconds().count(), 2);
  if (with_millis) {
    out += '.';
    // Milliseconds are truncated: 123999999 ns is written as ".123".
    put_digits(out, sub_ns / 1'000'000, 3);
  }
  out += 'Z';
  return out;
}

}  // namespace

std::expected<SysTime, std::string> parse_rfc3339(std::string_view text) {
  auto instant = parse_instant(text);
  if (!instant) return std::unexpected(std::move(instant.error()));
  std::int64_t ns = 0;
  // Times near the limits of the nanosecond clock (about 1677 and 2262) fail here instead of
  // wrapping around.
  if (__builtin_mul_overflow(instant->seconds, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, instant->fraction_ns, &ns)) {
    return std::unexpected("invalid RFC 3339 timestamp \"" + std::string(text) + "\": outside the representable range");
  }
  return SysTime{nanoseconds{ns}};
}

std::expected<std::int64_t, std::string> parse_rfc3339_unix_millis(std::string_view text) {
  auto instant = parse_instant(text);
  if (!instant) return std::unexpected(std::move(instant.error()));
  // Floor division: a fraction before the epoch rounds towards the past.
  std::int64_t ns = instant->fraction_ns;
  // A fraction of -1 ns gives 0 - 1 = -1 ms, while -500000000 ns gives exactly -500.
  std::int64_t millis = ns / 1'000'000 - (ns % 1'000'000 < 0 ? 1 : 0);
  return instant->seconds * 1000 + millis;
}

std::string format_rfc3339(SysTime time, bool with_millis) {
  // Split into whole seconds and the rest by hand: flooring a nanosecond
  // time to days could step below the smallest representable value.
  std::int64_t whole = time.time_since_epoch().count() / 1'000'000'000;
  std::int64_t sub_ns = time.time_since_epoch().count() % 1'000'000'000;
  // For example, -1 ns gives whole -1 and sub_ns 999999999, which is written as
  // 1969-12-31T23:59:59.
  if (sub_ns < 0) {
    sub_ns += 1'000'000'000;
    whole -= 1;
  }
  return format_instant(whole, sub_ns, with_millis);
}

std::string format_rfc3339_unix_millis(std::int64_t millis, bool with_millis) {
  // Any millisecond count outside years 0000 to 9999 returns empty text.
  if (millis < kFirstWritableMillis || millis > kLastWritableMillis) return "";
  // Floor division, so -1 ms gives whole -1 and a remainder of 999 ms (999000000 ns).
  std::int64_t whole = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
  return format_instant(whole, (millis - whole * 1000) * 1'000'000, with_millis);
}

std::int64_t unix_millis(SysTime time) noexcept {
  return floor<milliseconds>(time).time_since_epoch().count();
}

}  // namespace quillmor::core
