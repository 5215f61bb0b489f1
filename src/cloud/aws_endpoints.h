#pragma once
// The AWS service addresses the credential sources call: the regional STS,
// SSO OIDC and SSO portal endpoints, the ECS container credentials endpoint
// and the EC2 instance metadata service. The program uses AWS's published
// addresses. Tests point them at loopback fixtures by registering an
// `AwsEndpoints` state of their own through the test harness; nothing the
// page or a user sets can change them (the instance metadata service's
// address follows AWS_EC2_METADATA_SERVICE_ENDPOINT, as the AWS tools do).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace quillmor::cloud {

inline constexpr std::string_view kEcsContainerHost = "169.254.170.2";
inline constexpr std::string_view kEksPodIdentityHost = "169.254.170.23";
inline constexpr std::string_view kEksPodIdentityHostV6 = "[fd00:ec2::23]";
inline constexpr std::string_view kInstanceMetadataHost = "169.254.169.254";

struct AwsEndpoints {
  static constexpr std::string_view type_name = "quillmor::cloud::AwsEndpoints";
  // Each override is a base URL ("http://127.0.0.1:PORT") used for every region.
  std::optional<std::string> sts_base;
  std::optional<std::string> sso_oidc_base;
  std::optional<std::string> sso_portal_base;
  // Host (and port) in place of the ECS container endpoint's address.
  std::optional<std::string> ecs_container_host;
  // Base URL in place of the instance metadata service's default address.
  std::optional<std::string> instance_metadata_base;

  // "sts.{region}.amazonaws.com" (".com.cn" for China regions).
  static std::string sts_host(const std::string& region);
  std::string sts_url(const std::string& region) const;
  std::string sso_oidc_url(const std::string& region) const;
  std::string sso_portal_url(const std::string& region) const;
  std::string ecs_container_authority() const;
  std::string instance_metadata_default_base() const;
};

// The endpoints in force: a registered state's, else AWS's.
AwsEndpoints aws_endpoints(shell::App& app);

}  // namespace quillmor::cloud
