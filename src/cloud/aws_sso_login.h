#pragma once
// AWS SSO (IAM Identity Center) device sign-in for a profile of the AWS
// config file, by the OAuth 2.0 device authorization grant of the SSO OIDC
// service: register a public client, start a device authorization, then poll
// the token endpoint until the user approved. The new token goes to the SSO
// token cache, where credential resolution and the AWS command-line tool
// find it. Between start and poll a sign-in waits in `AwsSsoLoginState`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/aws_endpoints.h"
#include "cloud/aws_ini.h"
#include "core/json.h"
#include "net/http_client.h"

namespace quillmor::cloud {

struct PendingSsoLogin {
  std::string login_id;
  std::filesystem::path cache_path;
  std::string start_url;
  std::string region;
  std::string client_id;
  std::string client_secret;
  std::string device_code;
  std::int64_t expires_at_ms = 0;
  std::optional<std::int64_t> registration_expires_at_ms;
};

// Pending AWS SSO device sign-ins, oldest first (at most four stay pending).
// The lock is held for list work only, never across a request or a write.
struct AwsSsoLoginState {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::aws_credentials::AwsSsoLoginState";
  std::mutex mutex;
  std::vector<PendingSsoLogin> pending;

  // Drops expired sign-ins and, past three, the oldest; appends `login`.
  void add(PendingSsoLogin login);
  // The sign-in's copy, or the message to answer.
  std::expected<PendingSsoLogin, std::string> find_unexpired(const std::string& login_id);
  // Removes every entry with the id; true when there was one.
  bool remove(const std::string& login_id);
};

struct SsoProfileSettings {
  std::string start_url;
  std::string region;
  std::string account_id;
  std::string role_name;
  std::optional<std::string> sso_session;
};

std::expected<SsoProfileSettings, std::string> sso_profile_settings(const AwsIniFile& config, const std::string& name);

struct RegisterClientResponse {
  std::string client_id;
  std::string client_secret;
  std::optional<std::int64_t> client_secret_expires_at;
};
struct DeviceAuthorizationResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::int64_t expires_in = 0;
  std::optional<std::int64_t> interval;
};
struct OidcTokenResponse {
  std::string access_token;
  std::int64_t expires_in = 0;
  std::optional<std::string> refresh_token;
};

std::expected<RegisterClientResponse, std::string> read_register_client_response(net::HttpResponse& response);
std::expected<DeviceAuthorizationResponse, std::string> read_device_authorization_response(net::HttpResponse& response);
std::expected<OidcTokenResponse, std::string> read_oidc_token_response(net::HttpResponse& response);

struct SsoLoginStarted {
  core::Json answer;  // {loginId, verificationUri, userCode, interval, expiresIn}
  PendingSsoLogin pending;
};
std::expected<SsoLoginStarted, std::string> aws_sso_login_start_blocking(const AwsEndpoints& endpoints,
                                                                         const std::string& profile);

struct SsoPollPending {};
struct SsoPollSlowDown {};
using SsoPollOutcome = std::variant<SsoPollPending, SsoPollSlowDown, OidcTokenResponse>;
std::expected<SsoPollOutcome, std::string> aws_sso_login_poll_blocking(const AwsEndpoints& endpoints,
                                                                       const PendingSsoLogin& login);

// Writes the cache record of a completed sign-in ("complete"), or the
// write's error text.
std::expected<void, std::string> complete_sso_login(const PendingSsoLogin& login, const OidcTokenResponse& token);

}  // namespace quillmor::cloud
