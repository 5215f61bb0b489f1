#pragma once
// Where the AWS settings live and what profiles they hold: the config file,
// the shared credentials file and the SSO token cache folder (from HOME and
// the AWS_CONFIG_FILE / AWS_SHARED_CREDENTIALS_FILE variables), the section
// of a profile, its kind by the keys it sets, the profile name check, and the
// profile list the page chooses from. Every call reads the files afresh.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/aws_ini.h"
#include "core/json.h"

namespace quillmor::cloud {

inline constexpr std::string_view kNoHomeForProfiles = "Could not locate the home directory to read AWS profiles.";

struct AwsConfigPaths {
  std::filesystem::path config_file;
  std::filesystem::path credentials_file;
  std::filesystem::path sso_cache_dir;
};

// HOME, or USERPROFILE only when HOME is not set at all; none when empty.
std::optional<std::filesystem::path> home_dir();
// "~/rest" (or "~\rest") under the home folder; any other text as it is.
std::filesystem::path expand_tilde(const std::string& text);
std::expected<AwsConfigPaths, std::string> aws_config_paths();

// The profile a config section is for, read as the AWS tools read it:
// "default" for the section default; for a header that begins with
// "profile" and splits as shell words into two ("profile a",
// "profile\ta", "profile \"a b\""), the second word; none for any other
// section (" profile a " included). Listing and looking up both go by this
// rule.
std::optional<std::string> profile_of_config_section(std::string_view section);

// The config section of the profile by the rule above; of several, the last
// in the file, as a later section replaces an earlier one.
const AwsIniSection* config_profile_section(const AwsIniFile& config, const std::string& name);
// The "sso-session NAME" section, by the same rules.
const AwsIniSection* sso_session_section(const AwsIniFile& config, const std::string& name);

// "role", "static", "sso", "process" or "other".
std::string profile_kind(const AwsIniSection* config, const AwsIniSection* credentials);

// 1 to 128 bytes with no control characters, "[" or "]".
std::expected<void, std::string> validate_profile_name(const std::string& name);

struct AwsProfileSummary {
  std::string name;
  std::string kind;
  std::optional<std::string> region;

  core::Json to_json() const;
};

std::vector<AwsProfileSummary> collect_profile_summaries(const std::vector<std::string>& names,
                                                         const AwsIniFile& config, const AwsIniFile& credentials);
std::expected<std::vector<AwsProfileSummary>, std::string> list_aws_profiles();

}  // namespace quillmor::cloud
