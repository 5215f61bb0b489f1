#pragma once
// Secrets cut out of text the program quotes (a child's output, a library's
// message): known secret values, the password of "scheme://user:password@"
// addresses and the value of "password=..." settings (the key-value form of
// a PostgreSQL connection string, a URL query, an environment line) each
// become "****".
#include <string>
#include <string_view>
#include <vector>

namespace quillmor::core {

// `text` with each secret replaced by "****".
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// `text` with each secret, every address's password and every password
// setting's value replaced by "****".
std::string redact_credentials(std::string_view text, const std::vector<std::string>& secrets = {});

}  // namespace quillmor::core
