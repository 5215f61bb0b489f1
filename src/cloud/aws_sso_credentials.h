#pragma once
// Role credentials of an SSO profile: the cached sign-in's access token
// (renewed with the cached refresh token when it expires within a minute,
// the renewed sign-in written back) exchanged at the SSO portal for the
// credentials of the profile's account and role. Whatever means "sign in
// again" is answered with one message telling the user how.
#include <expected>
#include <optional>
#include <string>

#include "cloud/aws_endpoints.h"
#include "cloud/aws_ini.h"
#include "cloud/aws_profiles.h"
#include "cloud/aws_resolved_credentials.h"

namespace quillmor::cloud {

std::string sso_sign_in_again_message(const std::string& profile);

std::expected<ResolvedAwsCredentials, std::string> sso_role_credentials(const AwsEndpoints& endpoints,
                                                                        const AwsConfigPaths& paths,
                                                                        const AwsIniFile& config,
                                                                        const std::string& profile,
                                                                        const std::optional<std::string>& region);

}  // namespace quillmor::cloud
