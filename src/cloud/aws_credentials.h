#pragma once
// AWS credential resolution: the source the page chose (access keys typed
// in, the program's environment, the compute environment, or a named
// profile), resolved the way the AWS command-line tools resolve it, then an
// optional role assumed with the result. Profiles resolve by their kind and
// may chain through source_profile, at most six deep. Nothing is cached:
// every call reads the files and the environment afresh.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cloud/aws_endpoints.h"
#include "cloud/aws_profiles.h"
#include "cloud/aws_resolved_credentials.h"
#include "cloud/aws_sso_login.h"
#include "core/json.h"

namespace quillmor::cloud {

struct AwsKeysInput {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;

  static std::expected<AwsKeysInput, std::string> from_json(const core::Json& value);
};

struct AwsRoleInput {
  std::string role_arn;
  std::optional<std::string> external_id;
  std::optional<std::string> session_name;

  static std::expected<AwsRoleInput, std::string> from_json(const core::Json& value);
};

struct AwsResolveRequest {
  std::string source;
  std::optional<std::string> profile;
  std::optional<AwsKeysInput> keys;
  std::optional<AwsRoleInput> role;
  std::optional<std::string> region;
};

std::expected<ResolvedAwsCredentials, std::string> aws_resolve_credentials_blocking(const AwsEndpoints& endpoints,
                                                                                    const AwsResolveRequest& request);
std::expected<ResolvedAwsCredentials, std::string> resolve_profile_credentials(const AwsEndpoints& endpoints,
                                                                               const AwsConfigPaths& paths,
                                                                               const std::string& name,
                                                                               unsigned depth);

}  // namespace quillmor::cloud
