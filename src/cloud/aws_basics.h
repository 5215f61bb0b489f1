#pragma once
// Small operations every AWS credential source shares: the credentials
// record handed between them and to the page, environment variables, the
// clock in milliseconds, RFC 3339 times, random ids and the region check.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillmor::cloud {

// Credentials resolved from one source. The region is filled last, by
// credential resolution, from the source.
struct ResolvedAwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::int64_t> expiration_ms;  // milliseconds since 1970
  std::optional<std::string> region;

  // {accessKeyId, secretAccessKey, sessionToken, expiration, region}, the
  // optional members written as null.
  core::Json to_json() const;
};

// The variable's value when it is set and valid UTF-8, untrimmed.
std::optional<std::string> raw_env_var(const char* name);
// The value trimmed of white space; none when unset, not UTF-8 or blank.
std::optional<std::string> read_env_var(const char* name);

// The system clock in whole milliseconds since 1970 (0 before 1970).
std::int64_t now_epoch_ms();
// `base_ms` plus `seconds`, held within the 64-bit range (services' numbers
// are not trusted to be small).
std::int64_t add_seconds(std::int64_t base_ms, std::int64_t seconds);
// Trimmed, every "UTC" read as "Z", then RFC 3339; milliseconds (truncated).
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);
// Trimmed RFC 3339 without the "UTC" replacement.
std::optional<std::int64_t> parse_rfc3339_strict_ms(std::string_view text);
// "2026-12-13T18:30:06Z" (whole seconds, UTC); empty when not representable.
std::string format_rfc3339_seconds(std::int64_t epoch_ms);

// The largest AWS file read (configuration, credentials, SSO cache, tokens):
// these are a few KiB; a larger one is refused before it fills memory.
inline constexpr std::size_t kAwsFileLimit = 16 * 1024 * 1024;

// The whole file's bytes, or the system's error text. Only a regular file of
// at most kAwsFileLimit bytes is read ("not a regular file", "the file is
// larger than 16 MiB"); opening it never waits on a FIFO.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// 32 lower-case hexadecimal digits from the system's secure random source.
std::string random_hex_id();

// 1 to 32 bytes of a-z, 0-9 and "-".
std::expected<void, std::string> validate_aws_region(const std::string& region);

}  // namespace quillmor::cloud
