/*
 * Implements the helpers shared by AWS credential sources. It writes resolved credentials as JSON
 * and reads environment variables. It offers a millisecond clock with saturating addition, RFC
 * 3339 parsing and formatting, size-bounded file reads, random ids and the region check, most of
 * them delegating to core helpers.
 */
#include "cloud/aws_basics.h"

#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iterator>

#include "core/small_file.h"
#include "core/os_error.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time.h"

namespace quillmor::cloud {

core::Json ResolvedAwsCredentials::to_json() const {
  core::Json json = core::Json::object();
  json["accessKeyId"] = access_key_id;
  json["secretAccessKey"] = secret_access_key;
  json["sessionToken"] = session_token ? core::Json(*session_token) : core::Json(nullptr);
  json["expiration"] = expiration_ms ? core::Json(*expiration_ms) : core::Json(nullptr);
  json["region"] = region ? core::Json(*region) : core::Json(nullptr);
  return json;
}

std::optional<std::string> raw_env_var(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and a non-UTF-8 one give the same result, so callers cannot tell them apart.
  if (!value || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_env_var(const char* name) {
  auto value = raw_env_var(name);
  if (!value) return std::nullopt;
  auto trimmed = core::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::int64_t now_epoch_ms() {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? 0 : since.count();
}

std::int64_t add_seconds(std::int64_t base_ms, std::int64_t seconds) {
  std::int64_t ms = 0;
  // Multiplication saturates, so a huge `seconds` becomes INT64_MAX or INT64_MIN milliseconds;
  // add_seconds(1000, 5) is 6000.
  if (__builtin_mul_overflow(seconds, 1000, &ms)) ms = seconds < 0 ? INT64_MIN : INT64_MAX;
  std::int64_t sum = 0;
  // Addition can only overflow when both operands share a sign, so the saturation direction
  // follows the sign of ms.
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
  // Each "UTC" becomes "Z", so "…T10:00:00UTC" parses as "…T10:00:00Z".
  for (auto at = replaced.find("UTC"); at != std::string::npos; at = replaced.find("UTC", at + 1))
    replaced.replace(at, 3, "Z");
  return parse_rfc3339_strict_ms(replaced);
}

std::string format_rfc3339_seconds(std::int64_t epoch_ms) {
  if (epoch_ms < 0) return "";
  // The time is truncated to whole seconds, so 1500 ms is formatted as 1000 ms.
  return core::format_rfc3339_unix_millis(epoch_ms - epoch_ms % 1000);
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = core::read_small_file(path.string(), kAwsFileLimit);
  if (!bytes) return std::unexpected(bytes.error().text());
  return std::move(*bytes);
}

std::string random_hex_id() { return core::random_hex(16); }

std::expected<void, std::string> validate_aws_region(const std::string& region) {
  // "us-east-1" passes; "US-EAST-1" and an empty string fail.
  bool valid = !region.empty() && region.size() <= 32;
  for (char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) valid = false;
  if (!valid) return std::unexpected("\"" + region + "\" is not a valid AWS region.");
  return {};
}

}  // namespace quillmor::cloud
