#pragma once
// AWS profiles, credential resolution and SSO device sign-in.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillmor::cloud {

struct PendingSsoLogin {
  std::string login_id;
};

// Pending AWS SSO device sign-ins (at most four stay pending).
struct AwsSsoLoginState {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::aws_credentials::AwsSsoLoginState";
  std::mutex mutex;
  std::vector<PendingSsoLogin> pending;
};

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

}  // namespace quillmor::cloud
