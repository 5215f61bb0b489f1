/*
 * Resolves AWS credentials for a request by the source it names: typed-in keys, this program's
 * environment, the compute environment, or a named profile. aws_resolve_credentials_blocking calls
 * resolve_source, which dispatches on the source string. For a profile,
 * resolve_profile_credentials reads the config and credentials files afresh on each call and
 * branches on the profile's kind. A role profile first obtains source credentials (the
 * environment, the container or instance endpoints, its own keys, or another profile resolved with
 * depth + 1) and then assumes its role through STS. Finally, a role named in the request is
 * assumed with whatever the source produced.
 */
#include "cloud/aws_credentials.h"

#include <limits>

#include "cloud/aws_credential_process.h"
#include "cloud/aws_environment.h"
#include "cloud/aws_file_read.h"
#include "cloud/aws_metadata_credentials.h"
#include "cloud/aws_sso_credentials.h"
#include "cloud/aws_sts.h"
#include "cloud/aws_times.h"
#include "core/text.h"
#include "shell/json_fields.h"

namespace quillmor::cloud {

// Each field is read through the reader, and finish returns either the filled record or the
// reader's error text; session_token may be absent.
std::expected<AwsKeysInput, std::string> AwsKeysInput::from_json(const core::Json& value) {
  shell::fields::RecordReader read(value);
  AwsKeysInput keys;
  keys.access_key_id = read.text("accessKeyId");
  keys.secret_access_key = read.text("secretAccessKey");
  keys.session_token = read.optional_text("sessionToken");
  return read.finish(std::move(keys));
}

// Only roleArn is read as required; externalId and sessionName may be absent.
std::expected<AwsRoleInput, std::string> AwsRoleInput::from_json(const core::Json& value) {
  shell::fields::RecordReader read(value);
  AwsRoleInput role;
  role.role_arn = read.text("roleArn");
  role.external_id = read.optional_text("externalId");
  role.session_name = read.optional_text("sessionName");
  return read.finish(std::move(role));
}

namespace {
using Result = std::expected<ResolvedAwsCredentials, std::string>;
// The named profile starts at depth 0 and each source_profile hop adds 1, so a chain may hold at
// most six profiles (depths 0 to 5). A loop such as A -> B -> A also stops here once it reaches
// depth 6.
constexpr unsigned kMaxChainDepth = 6;
// The STS region used when neither the request nor the profile gives one.
constexpr const char* kDefaultStsRegion = "us-east-1";

std::string trimmed(const std::string& text) { return std::string(core::trim_white_space(text)); }

// An empty session token counts as none, so an empty form field is not passed on as a token.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The file's text, or the system's error text.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  // The UTF-8 check runs only on a successful read; a read error's text passes through unchanged.
  auto content = read_file_bytes(path);
  if (content && !core::is_valid_utf8(*content)) return std::unexpected("stream did not contain valid UTF-8");
  return content;
}

// Access keys of a section: both keys present, the session token optional.
std::optional<ResolvedAwsCredentials> static_profile_keys(const AwsIniSection* section,
                                                          const std::optional<std::string>& region) {
  // A null section finds no values. Both keys must be present, expiration is left unset, and the
  // caller's region is attached.
  auto key = ini_value(section, "aws_access_key_id");
  auto secret = ini_value(section, "aws_secret_access_key");
  if (!key || !secret) return std::nullopt;
  return ResolvedAwsCredentials{*key, *secret, ini_value(section, "aws_session_token"), std::nullopt, region};
}

// duration_seconds as an unsigned 32-bit decimal ("+900" allowed); none otherwise.
std::optional<std::uint32_t> duration_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Fills in the region only when the credentials carry none, and passes errors through untouched.
Result with_region(Result result, const std::optional<std::string>& region) {
  if (result && !result->region) result->region = region;
  return result;
}

// Both variables must be set and non-blank; the values are trimmed and the session token is
// optional. The caller picks the message because the same check reports differently in each place.
Result environment_keys(const char* missing_message) {
  auto key = read_env_var("AWS_ACCESS_KEY_ID");
  auto secret = read_env_var("AWS_SECRET_ACCESS_KEY");
  if (!key || !secret) return std::unexpected(missing_message);
  return ResolvedAwsCredentials{*key, *secret, read_env_var("AWS_SESSION_TOKEN"), std::nullopt, std::nullopt};
}

// `settings` is the profile's merged section. The checks run in a fixed order: mfa_serial,
// web_identity_token_file, credential_source, then source_profile. Only the last two produce
// source credentials that go on to sts_assume_role.
Result resolve_role_profile(const AwsEndpoints& endpoints, const AwsConfigPaths& paths, const AwsIniSection& settings,
                            const AwsIniSection* credentials_section, const std::string& name, unsigned depth,
                            const std::optional<std::string>& region) {
  std::string role_arn = ini_value(&settings, "role_arn").value_or("");
  std::string sts_region = region.value_or(kDefaultStsRegion);
  // Starts as an error; every branch that reaches the check below either assigns it or has already
  // returned.
  Result source = std::unexpected(std::string());

  // A profile that needs an MFA code is handed whole to the AWS command-line tool's export.
  if (ini_value(&settings, "mfa_serial")) return aws_cli_export_credentials(name, region);
  if (auto token_file = ini_value(&settings, "web_identity_token_file")) {
    auto token = read_text_file(expand_tilde(*token_file));
    if (!token) return std::unexpected("Could not read web_identity_token_file: " + token.error());
    return with_region(sts_assume_role_with_web_identity(endpoints, role_arn, *token,
                                                         ini_value(&settings, "role_session_name"), sts_region),
                       region);
  }
  // The values are matched exactly, including case; any other value fails.
  if (auto credential_source = ini_value(&settings, "credential_source")) {
    if (*credential_source == "Environment") {
      source = environment_keys("credential_source = Environment, but AWS_ACCESS_KEY_ID is not set.");
    } else if (*credential_source == "EcsContainer") {
      // Three outcomes: an error, no container endpoint configured, or credentials.
      auto container = container_credentials(endpoints);
      if (!container) return std::unexpected(container.error());
      if (std::holds_alternative<ContainerNotConfigured>(*container))
        return std::unexpected("credential_source = EcsContainer, but no container credentials endpoint is set.");
      source = std::get<ResolvedAwsCredentials>(*container);
    } else if (*credential_source == "Ec2InstanceMetadata") {
      source = instance_metadata_credentials(endpoints);
    } else {
      return std::unexpected("Unsupported credential_source \"" + *credential_source + "\".");
    }
  } else if (auto source_profile = ini_value(&settings, "source_profile")) {
    // A profile named as its own source uses its own static keys, taken from the credentials file
    // first and then from the merged settings, instead of recursing into a loop.
    if (*source_profile == name) {
      auto keys = static_profile_keys(credentials_section, std::nullopt);
      if (!keys) keys = static_profile_keys(&settings, std::nullopt);
      if (!keys) return std::unexpected("AWS profile \"" + name + "\" has no keys of its own.");
      source = std::move(*keys);
    } else {
      // Recursion counts toward kMaxChainDepth.
      source = resolve_profile_credentials(endpoints, paths, *source_profile, depth + 1);
    }
  } else {
    return std::unexpected("AWS profile \"" + name + "\" sets role_arn without source_profile or credential_source.");
  }
  // A failed source ends here with its own message.
  if (!source) return source;

  // A malformed or out-of-range duration_seconds is left unset rather than refused.
  AssumeRoleParams params{role_arn, sts_region, ini_value(&settings, "external_id"),
                          ini_value(&settings, "role_session_name"), duration_of(ini_value(&settings, "duration_seconds"))};
  return with_region(sts_assume_role(endpoints, *source, params), region);
}

// The region comes from AWS_REGION, else AWS_DEFAULT_REGION, and is kept untrimmed. A set but
// blank AWS_REGION is dropped without falling back to AWS_DEFAULT_REGION.
Result instance_credentials(const AwsEndpoints& endpoints) {
  std::optional<std::string> region = raw_env_var("AWS_REGION");
  if (!region) region = raw_env_var("AWS_DEFAULT_REGION");
  if (region && core::trim_white_space(*region).empty()) region.reset();

  Result result = std::unexpected(std::string());
  auto token_file = read_env_var("AWS_WEB_IDENTITY_TOKEN_FILE");
  auto role_arn = read_env_var("AWS_ROLE_ARN");
  // Web identity needs both variables. Otherwise a container endpoint is tried, and instance
  // metadata only when no container endpoint is configured; a container error stops here.
  if (token_file && role_arn) {
    auto token = read_text_file(*token_file);
    if (!token) return std::unexpected("Could not read AWS_WEB_IDENTITY_TOKEN_FILE: " + token.error());
    result = sts_assume_role_with_web_identity(endpoints, *role_arn, *token, read_env_var("AWS_ROLE_SESSION_NAME"),
                                               region.value_or(kDefaultStsRegion));
  } else {
    auto container = container_credentials(endpoints);
    if (!container) return std::unexpected(container.error());
    if (std::holds_alternative<ContainerNotConfigured>(*container)) result = instance_metadata_credentials(endpoints);
    else result = std::get<ResolvedAwsCredentials>(*container);
  }
  return with_region(std::move(result), region);
}

// The source string is matched exactly; anything unknown is an error.
Result resolve_source(const AwsEndpoints& endpoints, const AwsResolveRequest& request) {
  if (request.source == "keys") {
    if (!request.keys) return std::unexpected("Access keys are required.");
    return ResolvedAwsCredentials{request.keys->access_key_id, request.keys->secret_access_key,
                                  non_empty(request.keys->session_token), std::nullopt, std::nullopt};
  }
  if (request.source == "environment") {
    auto keys = environment_keys("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set in Quillmor's environment.");
    if (!keys) return keys;
    // An unset or unparsable AWS_CREDENTIAL_EXPIRATION leaves the expiration unset.
    keys->expiration_ms = [] {
      auto text = read_env_var("AWS_CREDENTIAL_EXPIRATION");
      return text ? parse_rfc3339_ms(*text) : std::nullopt;
    }();
    // Unlike instance_credentials, the region here is trimmed and a blank value falls through to
    // AWS_DEFAULT_REGION.
    keys->region = read_env_var("AWS_REGION");
    if (!keys->region) keys->region = read_env_var("AWS_DEFAULT_REGION");
    return keys;
  }
  if (request.source == "instance") return instance_credentials(endpoints);
  if (request.source == "profile") {
    std::string name;
    // The name is the request's trimmed profile, else AWS_PROFILE, else "default"; a blank request
    // profile counts as none.
    if (request.profile && !trimmed(*request.profile).empty()) name = trimmed(*request.profile);
    else if (auto variable = read_env_var("AWS_PROFILE")) name = *variable;
    else name = "default";
    auto paths = aws_config_paths();
    if (!paths) return std::unexpected(paths.error());
    return resolve_profile_credentials(endpoints, *paths, name, 0);
  }
  return std::unexpected("Unknown AWS credential source \"" + request.source + "\".");
}
}  // namespace

// The name is validated and the depth checked before any file is read. A missing file reads as
// empty, while a refused one fails the call.
Result resolve_profile_credentials(const AwsEndpoints& endpoints, const AwsConfigPaths& paths, const std::string& name,
                                   unsigned depth) {
  if (auto valid = validate_profile_name(name); !valid) return std::unexpected(valid.error());
  if (depth >= kMaxChainDepth)
    return std::unexpected("AWS profile \"" + name + "\": the source_profile chain is too deep or loops.");
  auto config_file = read_aws_ini_file(paths.config_file, "AWS config file");
  if (!config_file) return std::unexpected(config_file.error());
  auto credentials_file = read_aws_ini_file(paths.credentials_file, "AWS credentials file");
  if (!credentials_file) return std::unexpected(credentials_file.error());
  const AwsIniFile& config = *config_file;
  const AwsIniFile& credentials = *credentials_file;
  // The two files are looked up separately, and the profile needs a section in at least one of
  // them.
  const AwsIniSection* config_section = config_profile_section(config, name);
  const AwsIniSection* credentials_section = credentials.section(name);
  if (!config_section && !credentials_section)
    return std::unexpected("AWS profile \"" + name + "\" was not found in " + paths.credentials_file.string() + " or " +
                           paths.config_file.string() + ".");
  // The region is taken only from the config file's section.
  std::optional<std::string> region = ini_value(config_section, "region");
  std::string kind = profile_kind(config_section, credentials_section);

  if (kind == "sso") return sso_role_credentials(endpoints, paths, config, name, region);
  if (kind == "static") {
    // Keys in the credentials file take precedence over keys in the config file.
    auto keys = static_profile_keys(credentials_section, region);
    if (!keys) keys = static_profile_keys(config_section, region);
    if (!keys) return std::unexpected("AWS profile \"" + name + "\" has incomplete access keys.");
    return *keys;
  }
  if (kind == "process") {
    // The config file's command wins. The value is dereferenced unchecked, so kind "process" must
    // mean one of the sections sets credential_process.
    auto command = ini_value(config_section, "credential_process");
    if (!command) command = ini_value(credentials_section, "credential_process");
    return run_credential_process(name, *command, region);
  }
  if (kind == "role") {
    // The credentials section is copied and then overwritten key by key from the config section,
    // so a role_arn found in both comes from the config file.
    AwsIniSection settings = credentials_section ? *credentials_section : AwsIniSection{};
    if (config_section)
      for (const auto& [key, value] : *config_section) settings[key] = value;
    return resolve_role_profile(endpoints, paths, settings, credentials_section, name, depth, region);
  }
  // Any other kind is handed to the AWS command-line tool's export.
  return aws_cli_export_credentials(name, region);
}

// With no role, or a blank role ARN, the source credentials are returned as they are.
Result aws_resolve_credentials_blocking(const AwsEndpoints& endpoints, const AwsResolveRequest& request) {
  auto resolved = resolve_source(endpoints, request);
  if (!resolved || !request.role) return resolved;
  std::string role_arn = trimmed(request.role->role_arn);
  if (role_arn.empty()) return resolved;
  std::string sts_region = kDefaultStsRegion;
  // The STS region is the request's region if valid, else the resolved region if valid, else
  // us-east-1.
  if (request.region && validate_aws_region(*request.region)) sts_region = *request.region;
  else if (resolved->region && validate_aws_region(*resolved->region)) sts_region = *resolved->region;
  AssumeRoleParams params{role_arn, sts_region, request.role->external_id, request.role->session_name, std::nullopt};
  auto assumed = sts_assume_role(endpoints, *resolved, params);
  if (!assumed) return assumed;
  // The result takes the source's region, even when that region is none.
  assumed->region = resolved->region;
  return assumed;
}

}  // namespace quillmor::cloud
