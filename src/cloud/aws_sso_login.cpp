/*
 * Runs the device sign-in for an SSO profile and holds it between calls.
 * aws_sso_login_start_blocking reads the profile settings, registers a client and starts a device
 * authorization. It returns the JSON shown to the user plus a PendingSsoLogin, which the caller
 * keeps in AwsSsoLoginState. Later the caller looks the sign-in up with find_unexpired and passes
 * it to aws_sso_login_poll_blocking until a token arrives, then complete_sso_login writes the
 * token cache. The read_*_response functions turn each service reply into a typed struct through
 * read_reply.
 */
#include "cloud/aws_sso_login.h"

#include <algorithm>

#include "cloud/aws_file_read.h"
#include "cloud/aws_http.h"
#include "cloud/aws_json_reader.h"
#include "cloud/aws_profiles.h"
#include "cloud/aws_resolved_credentials.h"
#include "cloud/aws_sso_token_cache.h"
#include "cloud/aws_times.h"
#include "core/random.h"
#include "core/text.h"
#include "net/http_status.h"

namespace quillmor::cloud {

void AwsSsoLoginState::add(PendingSsoLogin login) {
  std::lock_guard lock(mutex);
  std::int64_t now = now_epoch_ms();
  // Expired entries are removed first, so the cap below discards a live sign-in only when four
  // unexpired ones are already waiting.
  std::erase_if(pending, [now](const PendingSsoLogin& entry) { return entry.expires_at_ms <= now; });
  // Trimming to three before appending leaves at most four entries; the front is the oldest
  // because new entries always go to the back.
  if (pending.size() > 3) pending.erase(pending.begin());
  pending.push_back(std::move(login));
}

std::expected<PendingSsoLogin, std::string> AwsSsoLoginState::find_unexpired(const std::string& login_id) {
  std::lock_guard lock(mutex);
  auto found = std::find_if(pending.begin(), pending.end(),
                            [&](const PendingSsoLogin& entry) { return entry.login_id == login_id; });
  if (found == pending.end()) return std::unexpected("This AWS sign-in is no longer pending.");
  // An entry past its expiry is reported but left in the list; add drops it the next time a
  // sign-in starts.
  if (now_epoch_ms() >= found->expires_at_ms)
    return std::unexpected("The AWS sign-in code expired. Start the sign-in again.");
  // The entry is returned by value, so the caller can poll and write without holding the lock.
  return *found;
}

bool AwsSsoLoginState::remove(const std::string& login_id) {
  std::lock_guard lock(mutex);
  return std::erase_if(pending, [&](const PendingSsoLogin& entry) { return entry.login_id == login_id; }) > 0;
}

std::expected<SsoProfileSettings, std::string> sso_profile_settings(const AwsIniFile& config, const std::string& name) {
  const AwsIniSection* profile = config_profile_section(config, name);
  if (!profile) return std::unexpected("AWS profile \"" + name + "\" is not in the config file.");
  SsoProfileSettings settings;
  const AwsIniSection* source = profile;
  // With an sso_session key, the start URL and region come from that sso-session section; without
  // one, they come from the profile itself. Account and role always come from the profile.
  settings.sso_session = ini_value(profile, "sso_session");
  if (settings.sso_session) {
    source = sso_session_section(config, *settings.sso_session);
    if (!source) return std::unexpected("sso-session \"" + *settings.sso_session + "\" is not defined.");
  }
  std::pair<const AwsIniSection*, const char*> keys[] = {{source, "sso_start_url"},
                                                         {source, "sso_region"},
                                                         {profile, "sso_account_id"},
                                                         {profile, "sso_role_name"}};
  std::string* fields[] = {&settings.start_url, &settings.region, &settings.account_id, &settings.role_name};
  // The first missing key stops the loop and is named in the error, as in "is missing
  // sso_role_name.".
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = ini_value(keys[i].first, keys[i].second);
    if (!value) return std::unexpected("AWS profile \"" + name + "\" is missing " + keys[i].second + ".");
    *fields[i] = std::move(*value);
  }
  // The region is validated before it is used to form the OIDC and portal URLs.
  if (auto valid = validate_aws_region(settings.region); !valid) return std::unexpected(valid.error());
  return settings;
}

namespace {
template <class Read>
auto read_reply(net::HttpResponse& response, std::vector<std::string_view> members, Read read)
    -> decltype(read(std::declval<AwsJsonRecord&>())) {
  auto body = read_body_text(response);
  if (!body) return std::unexpected(body.error());
  auto json = AwsJsonRecord::parse(*body);
  if (!json) return std::unexpected(json.error());
  AwsJsonRecord record(*json, std::move(members));
  return read(record);
}
}  // namespace

std::expected<RegisterClientResponse, std::string> read_register_client_response(net::HttpResponse& response) {
  return read_reply(response, {"clientId", "clientSecret", "clientSecretExpiresAt"}, [](AwsJsonRecord& r) {
    // clientSecretExpiresAt may be absent, while clientId and clientSecret are required.
    RegisterClientResponse reply{r.text("clientId"), r.text("clientSecret"), r.optional_integer("clientSecretExpiresAt")};
    return r.finish(std::move(reply));
  });
}

std::expected<DeviceAuthorizationResponse, std::string> read_device_authorization_response(net::HttpResponse& response) {
  return read_reply(response,
                    {"deviceCode", "userCode", "verificationUri", "verificationUriComplete", "expiresIn", "interval"},
                    [](AwsJsonRecord& r) {
                      DeviceAuthorizationResponse reply;
                      reply.device_code = r.text("deviceCode");
                      reply.user_code = r.text("userCode");
                      reply.verification_uri = r.text("verificationUri");
                      // verificationUriComplete and interval are optional; the start step falls
                      // back to verificationUri and to a default interval.
                      reply.verification_uri_complete = r.optional_text("verificationUriComplete");
                      reply.expires_in = r.integer("expiresIn");
                      reply.interval = r.optional_integer("interval");
                      return r.finish(std::move(reply));
                    });
}

std::expected<OidcTokenResponse, std::string> read_oidc_token_response(net::HttpResponse& response) {
  return read_reply(response, {"accessToken", "expiresIn", "refreshToken"}, [](AwsJsonRecord& r) {
    OidcTokenResponse reply{r.text("accessToken"), r.integer("expiresIn"), r.optional_text("refreshToken")};
    return r.finish(std::move(reply));
  });
}

namespace {
// Only 4xx and 5xx count as failures here; any other status goes on to be parsed as a reply.
bool failed_status(int status) { return status >= 400 && status <= 599; }

// The text of a refused status, in the HTTP client's wording.
std::string status_error_text(const net::HttpResponse& response) {
  // Statuses below 500 are worded as client errors and the rest as server errors.
  std::string kind = response.status() < 500 ? "client error" : "server error";
  return "HTTP status " + kind + " (" + net::status_with_reason(response.status()) + ") for url (" + response.url() + ")";
}
}  // namespace

std::expected<SsoLoginStarted, std::string> aws_sso_login_start_blocking(const AwsEndpoints& endpoints,
                                                                         const std::string& profile_argument) {
  std::string profile(core::trim_white_space(profile_argument));
  if (auto valid = validate_profile_name(profile); !valid) return std::unexpected(valid.error());
  auto paths = aws_config_paths();
  if (!paths) return std::unexpected(paths.error());
  auto config = read_aws_ini_file(paths->config_file, "AWS config file");
  if (!config) return std::unexpected(config.error());
  auto settings = sso_profile_settings(*config, profile);
  if (!settings) return std::unexpected(settings.error());
  auto client = aws_http_client();
  if (!client) return std::unexpected(client.error());
  std::string base = endpoints.sso_oidc_url(settings->region);

  core::Json register_body = core::Json::object();
  register_body["clientName"] = "Quillmor Desktop";
  register_body["clientType"] = "public";
  // The sso:account:access scope is requested only for profiles that use an sso-session section.
  if (settings->sso_session) register_body["scopes"] = core::Json::array({"sso:account:access"});
  auto registered = client->send(post_json(base + "/client/register", register_body));
  if (!registered) return std::unexpected("Could not register with AWS IAM Identity Center: " + registered.error().text());
  if (failed_status(registered->status()))
    return std::unexpected("Could not register with AWS IAM Identity Center: " + status_error_text(*registered));
  auto registration = read_register_client_response(*registered);
  if (!registration) return std::unexpected(registration.error());

  core::Json start_body = core::Json::object();
  start_body["clientId"] = registration->client_id;
  start_body["clientSecret"] = registration->client_secret;
  start_body["startUrl"] = settings->start_url;
  auto started = client->send(post_json(base + "/device_authorization", start_body));
  if (!started) return std::unexpected("Could not start the AWS SSO sign-in: " + started.error().text());
  if (failed_status(started->status()))
    return std::unexpected("Could not start the AWS SSO sign-in: " + status_error_text(*started));
  auto device = read_device_authorization_response(*started);
  if (!device) return std::unexpected(device.error());

  PendingSsoLogin pending;
  // The random id is what the answer hands to the user side and what find_unexpired and remove
  // match on.
  pending.login_id = core::random_hex(16);
  // The cache path is fixed here from the same key credential resolution uses, so completion
  // writes the file that sso_role_credentials later reads.
  pending.cache_path = sso_cache_file_path(paths->sso_cache_dir, settings->sso_session, settings->start_url);
  pending.start_url = settings->start_url;
  pending.region = settings->region;
  pending.client_id = registration->client_id;
  pending.client_secret = registration->client_secret;
  pending.device_code = device->device_code;
  // The deadline is now plus the device code's lifetime in seconds; find_unexpired compares the
  // current time against it.
  pending.expires_at_ms = add_seconds(now_epoch_ms(), device->expires_in);
  // Adding the seconds to a zero time converts them to the millisecond count that
  // complete_sso_login later formats.
  if (registration->client_secret_expires_at) pending.registration_expires_at_ms = add_seconds(0, *registration->client_secret_expires_at);

  core::Json answer = core::Json::object();
  answer["loginId"] = pending.login_id;
  // The complete URI is preferred when the service sent one.
  answer["verificationUri"] = device->verification_uri_complete.value_or(device->verification_uri);
  answer["userCode"] = device->user_code;
  // A missing interval becomes 5 and a zero interval becomes 1, so the caller always has a
  // positive wait; any other value is passed on as sent.
  answer["interval"] = !device->interval ? 5 : *device->interval == 0 ? 1 : *device->interval;
  answer["expiresIn"] = device->expires_in;
  return SsoLoginStarted{std::move(answer), std::move(pending)};
}

std::expected<SsoPollOutcome, std::string> aws_sso_login_poll_blocking(const AwsEndpoints& endpoints,
                                                                       const PendingSsoLogin& login) {
  auto client = aws_http_client();
  if (!client) return std::unexpected(client.error());
  core::Json body = core::Json::object();
  body["clientId"] = login.client_id;
  body["clientSecret"] = login.client_secret;
  body["deviceCode"] = login.device_code;
  // This grant type asks the token endpoint to exchange the device code once the user has approved
  // it.
  body["grantType"] = "urn:ietf:params:oauth:grant-type:device_code";
  auto response = client->send(post_json(endpoints.sso_oidc_url(login.region) + "/token", body));
  if (!response) return std::unexpected(response.error().text());
  // A 2xx reply carries the token, which the caller hands to complete_sso_login.
  if (response->status() >= 200 && response->status() <= 299) {
    auto token = read_oidc_token_response(*response);
    if (!token) return std::unexpected(token.error());
    return *token;
  }
  std::string code;
  // If the error body cannot be read or parsed, the code stays empty and falls through to the
  // generic failure message.
  if (auto text = read_body_text(*response)) {
    if (auto json = AwsJsonRecord::parse(*text)) {
      AwsJsonRecord record(*json, {"error"});
      auto error = record.optional_text("error");
      if (auto read = record.finish(error); read && *read) code = **read;
    }
  }
  // Pending and slow-down are outcomes rather than errors, so the same pending sign-in can be
  // polled again.
  if (code == "authorization_pending") return SsoPollPending{};
  if (code == "slow_down") return SsoPollSlowDown{};
  if (code == "access_denied") return std::unexpected("The AWS sign-in was denied.");
  if (code == "expired_token") return std::unexpected("The AWS sign-in code expired. Start the sign-in again.");
  return std::unexpected("The AWS sign-in failed (" + code + ").");
}

std::expected<void, std::string> complete_sso_login(const PendingSsoLogin& login, const OidcTokenResponse& token) {
  SsoTokenCache cache;
  cache.start_url = login.start_url;
  cache.region = login.region;
  cache.access_token = token.access_token;
  // The expiry is stored as RFC 3339 text of now plus expires_in seconds, the form
  // sso_role_credentials parses back.
  cache.expires_at = format_rfc3339_seconds(add_seconds(now_epoch_ms(), token.expires_in));
  // Client credentials and the registration expiry are stored only with a refresh token; without
  // one, refresh_sso_access_token declines and the user signs in again.
  if (token.refresh_token) {
    cache.client_id = login.client_id;
    cache.client_secret = login.client_secret;
    if (login.registration_expires_at_ms) cache.registration_expires_at = format_rfc3339_seconds(*login.registration_expires_at_ms);
    cache.refresh_token = token.refresh_token;
  }
  return write_sso_token_cache(login.cache_path, cache);
}

}  // namespace quillmor::cloud
