/*
 * Serializes resolved credentials to JSON and checks region names.
 */
#include "cloud/aws_resolved_credentials.h"

namespace quillmor::cloud {

core::Json ResolvedAwsCredentials::to_json() const {
  core::Json json = core::Json::object();
  json["accessKeyId"] = access_key_id;
  json["secretAccessKey"] = secret_access_key;
  // Absent optional members are written as explicit nulls, so every key is always present.
  json["sessionToken"] = session_token ? core::Json(*session_token) : core::Json(nullptr);
  json["expiration"] = expiration_ms ? core::Json(*expiration_ms) : core::Json(nullptr);
  json["region"] = region ? core::Json(*region) : core::Json(nullptr);
  return json;
}

std::expected<void, std::string> validate_aws_region(const std::string& region) {
  // The check works on bytes, so "us-east-1" passes while "US-EAST-1" or a 33-byte name fails.
  bool valid = !region.empty() && region.size() <= 32;
  for (char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) valid = false;
  if (!valid) return std::unexpected("\"" + region + "\" is not a valid AWS region.");
  return {};
}

}  // namespace quillmor::cloud
