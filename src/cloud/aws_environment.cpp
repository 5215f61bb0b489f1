/*
 * Reads variables from the process environment, treating a value that is not valid UTF-8 as unset.
 */
#include "cloud/aws_environment.h"

#include <cstdlib>

#include "core/text.h"

namespace quillmor::cloud {

std::optional<std::string> raw_env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_env_var(const char* name) {
  auto value = raw_env_var(name);
  if (!value) return std::nullopt;
  // A value of only white space counts as unset.
  auto trimmed = core::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace quillmor::cloud
