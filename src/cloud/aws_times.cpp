#include "cloud/aws_times.h"

#include <algorithm>

#include <chrono>
#include <cstdint>

#include "core/text.h"
#include "core/time.h"

namespace quillmor::cloud {

std::int64_t now_epoch_ms() {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? 0 : since.count();
}

std::int64_t add_seconds(std::int64_t base_ms, std::int64_t seconds) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, 1000, &ms)) ms = seconds < 0 ? INT64_MIN : INT64_MAX;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(base_ms, ms, &sum)) sum = ms < 0 ? INT64_MIN : INT64_MAX;
  return sum;
}

std::optional<std::int64_t> parse_rfc3339_strict_ms(std::string_view text) {
  auto parsed = core::parse_rfc3339_unix_millis(core::trim_white_space(text));
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  std::string replaced(core::trim_white_space(text));
  for (auto at = replaced.find("UTC"); at != std::string::npos; at = replaced.find("UTC", at + 1))
    replaced.replace(at, 3, "Z");
  return parse_rfc3339_strict_ms(replaced);
}

std::string format_rfc3339_seconds(std::int64_t epoch_ms) {
  if (epoch_ms < 0) return "";
  // A later time has a five-digit year, which RFC 3339 cannot write and the
  // AWS tools cannot read: the latest writable second stands for it, so a
  // token that lasts that long still reads as valid.
  constexpr std::int64_t kLastWritableSecondMs = 253'402'300'799'000;  // 9999-12-31T23:59:59Z
  return core::format_rfc3339_unix_millis(std::min(epoch_ms - epoch_ms % 1000, kLastWritableSecondMs));
}

}  // namespace quillmor::cloud
