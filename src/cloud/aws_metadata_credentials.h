#pragma once
// Credentials from the endpoints AWS compute offers to programs running on
// it: the ECS/EKS container credentials endpoint and the EC2 instance
// metadata service (version 2: a session token first, then the role and its
// credentials). Both clients bypass proxies and never follow redirects.
#include <expected>
#include <string>
#include <variant>

#include "cloud/aws_endpoints.h"
#include "cloud/aws_resolved_credentials.h"

namespace quillmor::cloud {

struct ContainerNotConfigured {};
using ContainerOutcome = std::variant<ContainerNotConfigured, ResolvedAwsCredentials>;

// Not configured when neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor
// AWS_CONTAINER_CREDENTIALS_FULL_URI is set; an invalid setting is a message.
std::expected<ContainerOutcome, std::string> container_credentials(const AwsEndpoints& endpoints);
std::expected<ResolvedAwsCredentials, std::string> instance_metadata_credentials(const AwsEndpoints& endpoints);
// {AccessKeyId, SecretAccessKey, Token?, Expiration?}, or the invalid-JSON message.
std::expected<ResolvedAwsCredentials, std::string> read_metadata_credentials(const std::string& body);

}  // namespace quillmor::cloud
