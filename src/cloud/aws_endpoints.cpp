/*
 * Builds the STS, SSO OIDC and SSO portal addresses from a region and its partition's domain. A
 * set override replaces the whole computed address for every region. aws_endpoints returns a copy
 * of a registered state, else the defaults.
 */
#include "cloud/aws_endpoints.h"

namespace quillmor::cloud {

namespace {
std::string partition_domain(const std::string& region) {
  // Only a "cn-" prefix picks the China domain; for example, cn-north-1 gives
  // "sts.cn-north-1.amazonaws.com.cn".
  return region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
}
}  // namespace

std::string AwsEndpoints::sts_host(const std::string& region) {
  return "sts." + region + "." + partition_domain(region);
}

std::string AwsEndpoints::sts_url(const std::string& region) const {
  // An override gets a trailing "/" and ignores the region.
  return sts_base ? *sts_base + "/" : "https://" + sts_host(region) + "/";
}

std::string AwsEndpoints::sso_oidc_url(const std::string& region) const {
  return sso_oidc_base.value_or("https://oidc." + region + "." + partition_domain(region));
}

std::string AwsEndpoints::sso_portal_url(const std::string& region) const {
  return sso_portal_base.value_or("https://portal.sso." + region + "." + partition_domain(region));
}

std::string AwsEndpoints::ecs_container_authority() const {
  return ecs_container_host.value_or(std::string(kEcsContainerHost));
}

std::string AwsEndpoints::instance_metadata_default_base() const {
  return instance_metadata_base.value_or("http://" + std::string(kInstanceMetadataHost));
}

AwsEndpoints aws_endpoints(shell::App& app) {
  if (auto registered = app.states().get<AwsEndpoints>()) return *registered;
  return {};
}

}  // namespace quillmor::cloud
