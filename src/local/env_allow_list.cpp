#include "local/env_allow_list.h"

#include <algorithm>
#include <cstdlib>

#include "core/text.h"

namespace quillmor::local {

std::vector<std::pair<std::string, std::string>> read_env_vars(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> answer;
  for (const auto& name : names) {
    // The name is matched before the environment is consulted, so a text
    // like "PATH" or "openai_api_key" never reaches getenv.
    auto allowed = std::ranges::find(ALLOWED_ENV_VARS, name);
    if (allowed == ALLOWED_ENV_VARS.end()) continue;
    const char* value = std::getenv(std::string(*allowed).c_str());
    if (!value || !core::is_valid_utf8(value)) continue;
    auto trimmed = core::trim_white_space(value);
    if (trimmed.empty()) continue;
    answer.emplace_back(*allowed, trimmed);
  }
  return answer;
}

}  // namespace quillmor::local
