#pragma once
// The environment variables the AWS credential sources read (AWS_PROFILE,
// AWS_REGION, the container metadata variables and the like).
#include <optional>
#include <string>

namespace quillmor::cloud {

// The variable's value when it is set and valid UTF-8, untrimmed.
std::optional<std::string> raw_env_var(const char* name);
// The value trimmed of white space; none when unset, not UTF-8 or blank.
std::optional<std::string> read_env_var(const char* name);

}  // namespace quillmor::cloud
