#pragma once
// The credentials record every AWS credential source hands on (to the next
// step of resolution and to the page), and the check of a region name.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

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

// 1 to 32 bytes of a-z, 0-9 and "-".
std::expected<void, std::string> validate_aws_region(const std::string& region);

}  // namespace quillmor::cloud
