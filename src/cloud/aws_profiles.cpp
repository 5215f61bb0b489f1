/*
 * Locates the AWS config and credentials files and reads which profiles they define. Paths come
 * from HOME (or USERPROFILE) and two environment variables. Config headers are mapped to profile
 * names by splitting them as shell words, and lookups keep the last matching section.
 * list_aws_profiles parses both files, gathers the names from both, and summarizes each profile
 * with its kind and region.
 */
#include "cloud/aws_profiles.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "cloud/aws_environment.h"
#include "core/text.h"

namespace quillmor::cloud {

std::optional<std::filesystem::path> home_dir() {
  const char* value = std::getenv("HOME");
  // USERPROFILE is consulted only when HOME is unset; a HOME set to "" yields no home.
  if (!value) value = std::getenv("USERPROFILE");
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path expand_tilde(const std::string& text) {
  // Only "~/" or "~\" is expanded; "~" alone, "~user/x", and any text when no home is found are
  // kept as written.
  if (text.size() > 1 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
    if (auto home = home_dir()) return *home / text.substr(2);
  }
  return std::filesystem::path(text);
}

namespace {
// A file named by `variable`, else `fallback` (none when there is none).
std::optional<std::filesystem::path> named_file(const char* variable, const std::optional<std::filesystem::path>& aws,
                                                const char* default_name) {
  if (auto value = raw_env_var(variable)) {
    // A variable holding only blanks counts as unset and falls back to the default name.
    auto trimmed = core::trim_white_space(*value);
    if (!trimmed.empty()) return expand_tilde(std::string(trimmed));
  }
  if (!aws) return std::nullopt;
  return *aws / default_name;
}
}  // namespace

std::expected<AwsConfigPaths, std::string> aws_config_paths() {
  std::optional<std::filesystem::path> aws;
  if (auto home = home_dir()) aws = *home / ".aws";
  auto config = named_file("AWS_CONFIG_FILE", aws, "config");
  auto credentials = named_file("AWS_SHARED_CREDENTIALS_FILE", aws, "credentials");
  // A home is required even when both variables name files, because the SSO cache folder always
  // lives under it.
  if (!config || !credentials || !aws) return std::unexpected(std::string(kNoHomeForProfiles));
  return AwsConfigPaths{*config, *credentials, *aws / "sso" / "cache"};
}

namespace {
// `text` split into words as a POSIX shell splits it: at blanks, with
// quotes and backslashes; none for an unclosed quote or a final backslash.
std::optional<std::vector<std::string>> shell_words(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Inside single quotes every character is literal until the closing quote.
    if (quote == '\'') {
      if (c == quote) quote = 0;
      else word.push_back(c);
    } else if (quote == '"') {
      // Inside double quotes a backslash escapes only a quote or a backslash.
      if (c == quote) quote = 0;
      else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) word.push_back(text[++i]);
      else word.push_back(c);
    } else if (kBlanks.find(c) != std::string_view::npos) {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else {
      // A quote begins a word even if nothing follows it, so "profile ''" splits into "profile"
      // and an empty word.
      in_word = true;
      if (c == '\'' || c == '"') quote = c;
      else if (c != '\\') word.push_back(c);
      else if (++i < text.size()) word.push_back(text[i]);
      else return std::nullopt;
    }
  }
  if (quote) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The name a header such as "profile NAME" gives: it begins with `kind` and
// splits into exactly two words (so "profile\ta" names "a").
std::optional<std::string> named_by_header(std::string_view section, std::string_view kind) {
  if (!section.starts_with(kind)) return std::nullopt;
  auto words = shell_words(section);
  // For example, "profile \"a b\"" splits into "profile" and "a b" and names "a b", while "profile
  // a b" gives three words and names nothing.
  if (!words || words->size() != 2) return std::nullopt;
  return std::move((*words)[1]);
}

// Of the sections that `name_of` maps to `name`, the last in the file: a
// later one replaces an earlier one whole, keys are never merged.
template <typename NameOf>
const AwsIniSection* last_section_named(const AwsIniFile& config, const std::string& name, NameOf name_of) {
  const AwsIniSection* found = nullptr;
  for (const auto& section : config.order)
    if (name_of(section) == name) found = config.section(section);
  return found;
}
}  // namespace

std::optional<std::string> profile_of_config_section(std::string_view section) {
  if (section == "default") return std::string(section);
  return named_by_header(section, "profile");
}

const AwsIniSection* config_profile_section(const AwsIniFile& config, const std::string& name) {
  return last_section_named(config, name, profile_of_config_section);
}

const AwsIniSection* sso_session_section(const AwsIniFile& config, const std::string& name) {
  return last_section_named(config, name, [](std::string_view section) { return named_by_header(section, "sso-session"); });
}

std::string profile_kind(const AwsIniSection* config, const AwsIniSection* credentials) {
  auto has = [](const AwsIniSection* section, const char* key) { return section && section->contains(key); };
  // The checks run in this order, so a profile that sets both role_arn and aws_access_key_id is
  // "role", and static keys outrank the SSO and process settings.
  if (has(config, "role_arn") || has(credentials, "role_arn")) return "role";
  if (has(credentials, "aws_access_key_id") || has(config, "aws_access_key_id")) return "static";
  if (has(config, "sso_session") || has(config, "sso_start_url")) return "sso";
  if (has(config, "credential_process") || has(credentials, "credential_process")) return "process";
  return "other";
}

namespace {
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Decodes one UTF-8 character at `i` (text already valid or not: invalid
// bytes count as themselves, which are never control characters).
char32_t next_char(const std::string& text, std::size_t& i) {
  auto byte = static_cast<unsigned char>(text[i]);
  // Bytes below 0x80 are one character each. A lead byte sets the length: 0xF0 and up gives 4,
  // 0xE0 gives 3, 0xC0 gives 2. A stray continuation byte, or a sequence cut off by the end, reads
  // as U+FFFD and advances one byte.
  if (byte < 0x80) return text[i++];
  int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (i + static_cast<std::size_t>(length) > text.size() || length == 1) {
    ++i;
    return 0xFFFD;
  }
  // The lead byte keeps 0x7F >> length of its bits (0x1F for two bytes), and each continuation
  // byte adds six more, so C2 85 gives 0x85, a C1 control.
  char32_t c = byte & (0x7F >> length);
  for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += static_cast<std::size_t>(length);
  return c;
}
}  // namespace

std::expected<void, std::string> validate_profile_name(const std::string& name) {
  // The limit counts bytes, not characters, so 43 three-byte characters (129 bytes) are too long.
  if (name.empty() || name.size() > 128) return std::unexpected("AWS profile name is empty or too long.");
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = next_char(name, i);
    if (is_control(c) || c == '[' || c == ']') return std::unexpected("AWS profile name contains unexpected characters.");
  }
  return {};
}

core::Json AwsProfileSummary::to_json() const {
  core::Json summary = core::Json::object();
  summary["name"] = name;
  summary["kind"] = kind;
  // The region is left out when unknown rather than written as null.
  if (region) summary["region"] = *region;
  return summary;
}

std::vector<AwsProfileSummary> collect_profile_summaries(const std::vector<std::string>& names,
                                                         const AwsIniFile& config, const AwsIniFile& credentials) {
  std::vector<AwsProfileSummary> summaries;
  for (const auto& name : names) {
    // An empty name, such as one from "profile ''", is skipped.
    if (name.empty()) continue;
    const AwsIniSection* config_section = config_profile_section(config, name);
    // Sections in the credentials file are profile names as written, with no "profile " prefix.
    const AwsIniSection* credentials_section = credentials.section(name);
    summaries.push_back({name, profile_kind(config_section, credentials_section), ini_value(config_section, "region")});
  }
  return summaries;
}

std::expected<std::vector<AwsProfileSummary>, std::string> list_aws_profiles() {
  auto paths = aws_config_paths();
  if (!paths) return std::unexpected(paths.error());
  auto config = parse_aws_ini(paths->config_file);
  if (!config) return std::unexpected(std::move(config.error()));
  auto credentials = parse_aws_ini(paths->credentials_file);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  std::vector<std::string> names;
  for (const auto& [section, keys] : config->sections)
    if (auto name = profile_of_config_section(section)) names.push_back(std::move(*name));
  for (const auto& [section, keys] : credentials->sections) names.push_back(section);
  // Map order is unspecified, so the names are sorted and duplicates removed, such as a profile
  // found in both files; this gives one entry per profile in a stable order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return collect_profile_summaries(names, *config, *credentials);
}

}  // namespace quillmor::cloud
