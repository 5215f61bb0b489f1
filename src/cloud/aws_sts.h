#pragma once
// The program's own small AWS STS client: AssumeRole signed with Signature
// Version 4 from source credentials, and AssumeRoleWithWebIdentity sent
// unsigned with a web identity token. Both block for up to 20 s and answer
// credentials without a region, or one English message.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cloud/aws_endpoints.h"
#include "cloud/aws_resolved_credentials.h"

namespace quillmor::cloud {

struct AssumeRoleParams {
  std::string role_arn;
  std::string region;
  std::optional<std::string> external_id;
  std::optional<std::string> session_name;
  std::optional<std::uint32_t> duration_seconds;
};

std::expected<ResolvedAwsCredentials, std::string> sts_assume_role(const AwsEndpoints& endpoints,
                                                                   const ResolvedAwsCredentials& source,
                                                                   const AssumeRoleParams& params);
std::expected<ResolvedAwsCredentials, std::string> sts_assume_role_with_web_identity(
    const AwsEndpoints& endpoints, const std::string& role_arn, const std::string& token,
    const std::optional<std::string>& session_name, const std::string& region);

// At least 7 and at most 2048 bytes, beginning "arn:aws", holding ":role/".
std::expected<void, std::string> validate_role_arn(const std::string& arn);
// The trimmed name kept to letters, digits and "=,.@_-", at most 64 of them;
// "quillmor-{unix seconds}" when absent or blank.
std::string role_session_name_for(const std::optional<std::string>& name);

// Credentials of a 2xx reply, or the refusal of another status.
std::expected<ResolvedAwsCredentials, std::string> read_sts_credentials(int status, const std::string& body);
// The own text of the first element whose local name is `tag`, decoded as
// XML (entities, character references, CDATA); none in a document with a DOCTYPE.
std::optional<std::string> xml_tag_text(const std::string& text, const std::string& tag);

}  // namespace quillmor::cloud
