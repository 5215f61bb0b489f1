/*
 * Turns an SSO profile into temporary role credentials. sso_role_credentials reads the profile
 * settings and the cached sign-in file named from them. It keeps the cached access token while
 * more than a minute remains, and otherwise renews it through refresh_sso_access_token. It then
 * sends the token to the portal's federation endpoint and parses the returned roleCredentials. An
 * unreadable or unparsable cache, a failed renewal, or a 401 from the portal all map to the same
 * sign-in-again message.
 */
#include "cloud/aws_sso_credentials.h"

#include "cloud/aws_file_read.h"
#include "cloud/aws_http.h"
#include "cloud/aws_json_reader.h"
#include "cloud/aws_sigv4.h"
#include "cloud/aws_sso_login.h"
#include "cloud/aws_sso_token_cache.h"
#include "cloud/aws_times.h"
#include "net/http_status.h"

namespace quillmor::cloud {

namespace {
// A cached token is reused only while more than this margin remains before its expiry.
constexpr std::int64_t kFreshnessMarginMs = 60'000;

// A new access token, or none whatever the reason (the caller asks the user
// to sign in again).
std::optional<std::string> refresh_sso_access_token(const net::HttpClient& client, const AwsEndpoints& endpoints,
                                                    const SsoProfileSettings& settings, const SsoTokenCache& cache,
                                                    const std::filesystem::path& path) {
  // A refresh needs all three values; complete_sso_login stores them only when the sign-in
  // returned a refresh token.
  if (!cache.client_id || !cache.client_secret || !cache.refresh_token) return std::nullopt;
  if (cache.registration_expires_at) {
    auto ends = parse_rfc3339_ms(*cache.registration_expires_at);
    // A registration whose expiry has passed cannot refresh; an expiry that does not parse is not
    // treated as passed.
    if (ends && *ends <= now_epoch_ms()) return std::nullopt;
  }
  core::Json body = core::Json::object();
  body["clientId"] = *cache.client_id;
  body["clientSecret"] = *cache.client_secret;
  body["grantType"] = "refresh_token";
  body["refreshToken"] = *cache.refresh_token;
  auto response = client.send(post_json(endpoints.sso_oidc_url(settings.region) + "/token", body));
  // A transport failure and any status outside 200–299 both yield no token.
  if (!response || response->status() < 200 || response->status() > 299) return std::nullopt;
  auto token = read_oidc_token_response(*response);
  if (!token) return std::nullopt;

  // The renewed record keeps the start URL, region and client fields of the old one; the refresh
  // token is replaced only when the service sent a new one.
  SsoTokenCache renewed = cache;
  renewed.access_token = token->access_token;
  renewed.expires_at = format_rfc3339_seconds(add_seconds(now_epoch_ms(), token->expires_in));
  if (token->refresh_token) renewed.refresh_token = token->refresh_token;
  // A failed write only means the next resolution refreshes again.
  (void)write_sso_token_cache(path, renewed);
  return token->access_token;
}

std::expected<ResolvedAwsCredentials, std::string> read_role_credentials_response(net::HttpResponse& response) {
  auto body = read_body_text(response);
  if (!body) return std::unexpected(body.error());
  auto json = AwsJsonRecord::parse(*body);
  if (!json) return std::unexpected(json.error());
  // The reply must be an object whose roleCredentials member holds the four fields read below; the
  // value returned is the one the record's finish gives for the filled credentials.
  if (!json->is_object()) return std::unexpected("invalid type: expected a JSON object");
  auto inner = json->find("roleCredentials");
  if (inner == json->end()) return std::unexpected("missing field `roleCredentials`");
  AwsJsonRecord record(*inner, {"accessKeyId", "secretAccessKey", "sessionToken", "expiration"});
  ResolvedAwsCredentials credentials;
  credentials.access_key_id = record.text("accessKeyId");
  credentials.secret_access_key = record.text("secretAccessKey");
  credentials.session_token = record.text("sessionToken");
  credentials.expiration_ms = record.integer("expiration");
  return record.finish(std::move(credentials));
}
}  // namespace

std::string sso_sign_in_again_message(const std::string& profile) {
  return "The AWS SSO session for profile \"" + profile +
         "\" has expired or was never started. Sign in from Settings → Cloud Storage, or run `aws sso login --profile " +
         profile + "`.";
}

std::expected<ResolvedAwsCredentials, std::string> sso_role_credentials(const AwsEndpoints& endpoints,
                                                                        const AwsConfigPaths& paths,
                                                                        const AwsIniFile& config,
                                                                        const std::string& profile,
                                                                        const std::optional<std::string>& region) {
  auto settings = sso_profile_settings(config, profile);
  if (!settings) return std::unexpected(settings.error());
  auto path = sso_cache_file_path(paths.sso_cache_dir, settings->sso_session, settings->start_url);
  auto bytes = read_aws_file(path);
  // A file the reader refused gets its own message naming the path; any other read failure, and a
  // cache that fails to parse, means there is no usable sign-in.
  if (!bytes && is_refused_file(bytes.error()))
    return std::unexpected(refused_file_message("AWS SSO token cache file", path, bytes.error()));
  if (!bytes) return std::unexpected(sso_sign_in_again_message(profile));
  auto cache = read_sso_token_cache(*bytes);
  if (!cache) return std::unexpected(sso_sign_in_again_message(profile));
  auto client = aws_http_client();
  if (!client) return std::unexpected(client.error());

  std::string token;
  auto expires = parse_rfc3339_ms(cache->expires_at);
  // An expiry that does not parse takes the refresh branch. With an expiry of 1,000,000 ms, the
  // cached token is used only while now is below 940,000.
  if (expires && now_epoch_ms() < *expires - kFreshnessMarginMs) {
    token = cache->access_token;
  } else {
    auto renewed = refresh_sso_access_token(*client, endpoints, *settings, *cache, path);
    if (!renewed) return std::unexpected(sso_sign_in_again_message(profile));
    token = std::move(*renewed);
  }

  net::HttpRequest request;
  // Role and account go in the query through form_urlencode_pairs; the bearer token travels in the
  // header added next.
  request.url = endpoints.sso_portal_url(settings->region) + "/federation/credentials?" +
                form_urlencode_pairs({{"role_name", settings->role_name}, {"account_id", settings->account_id}});
  request.headers.emplace_back("x-amz-sso_bearer_token", token);
  auto response = client->send(request);
  if (!response) return std::unexpected("Could not reach AWS IAM Identity Center: " + response.error().text());
  int status = response->status();
  // A 401 means the token was rejected, so the user is told to sign in again; any other failing
  // status names the role and the account.
  if (status == 401) return std::unexpected(sso_sign_in_again_message(profile));
  if (status < 200 || status > 299)
    return std::unexpected("AWS IAM Identity Center refused role \"" + settings->role_name + "\" in account " +
                           settings->account_id + " (" + net::status_with_reason(status) + ").");
  auto credentials = read_role_credentials_response(*response);
  if (!credentials) return std::unexpected(credentials.error());
  // The region comes from the caller, not from the profile's SSO region, which only chooses the
  // endpoints.
  credentials->region = region;
  return credentials;
}

}  // namespace quillmor::cloud
