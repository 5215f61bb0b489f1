#include "core/secret_redaction.h"

#include <algorithm>

#include "core/text.h"

namespace quillmor::core {

namespace {

constexpr char kHidden[] = "****";

// Where an address's "user:password@host" part ends in running text.
bool ends_authority(char c) { return is_ascii_space(c) || std::string_view("/?#\"'<>`").find(c) != std::string_view::npos; }

// "scheme://user:password@host" -> "scheme://user:****@host". The last "@"
// ends the user part, as address parsers read it, so a password holding an
// unescaped "@" is hidden whole.
void hide_address_passwords(std::string& text) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    std::size_t start = at + 3, end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    std::string_view authority(text.data() + start, end - start);
    auto user_end = authority.rfind('@');
    auto colon = authority.find(':');
    if (user_end == std::string_view::npos || colon == std::string_view::npos || colon > user_end) continue;
    if (colon + 1 == user_end) continue;  // no password
    text.replace(start + colon + 1, user_end - colon - 1, kHidden);
  }
}

// "password=value", "password = 'a value'", "PGPASSWORD=value",
// "?password=value&..." -> the value is "****". A quoted value runs to its
// closing quote (a backslash escapes the next character); a bare one to the
// next blank, "&", ",", ";" or quote.
void hide_password_settings(std::string& text) {
  const std::string lower = ascii_lower(text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t key = lower.find("password"); key != std::string::npos; key = lower.find("password", key + 8)) {
    std::size_t i = key + 8;
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::size_t value = i;
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
      char quote = text[i++];
      while (i < text.size() && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, text.size());
    } else {
      while (i < text.size() && !is_ascii_space(text[i]) && std::string_view("&,;'\"").find(text[i]) == std::string_view::npos)
        ++i;
    }
    if (i == value || value < copied) continue;
    out.append(text, copied, value - copied);
    out += kHidden;
    copied = i;
  }
  if (copied == 0) return;
  out.append(text, copied);
  text = std::move(out);
}

}  // namespace

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
      text.replace(at, secret.size(), kHidden);
  }
  return text;
}

std::string redact_credentials(std::string_view text, const std::vector<std::string>& secrets) {
  std::string result = redact_secrets(std::string(text), secrets);
  hide_address_passwords(result);
  hide_password_settings(result);
  return result;
}

}  // namespace quillmor::core
