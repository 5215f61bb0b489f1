/*
 * Builds form-encoded POST bodies for the two STS actions, sends them through the AWS HTTP client
 * with a 20 s timeout, and reads the XML reply into credentials. AssumeRole signs the exact body
 * and a header set that mirrors the headers actually sent, using one timestamp for both; the
 * web-identity call goes out unsigned. The ARN and region are checked before any request is built,
 * so bad ones never reach the network.
 */
#include "cloud/aws_sts.h"

#include "cloud/aws_http.h"
#include "cloud/aws_sigv4.h"
#include "cloud/aws_times.h"
#include "cloud/xml_elements.h"
#include "core/text.h"
#include "net/url.h"

namespace quillmor::cloud {

namespace {
constexpr std::string_view kContentType = "application/x-www-form-urlencoded; charset=utf-8";
constexpr std::string_view kApiVersion = "2011-06-15";
constexpr auto kStsTimeout = std::chrono::seconds(20);

// Used on error texts so that an empty Message leaves no trailing space, and on caller-given
// external ids and tokens.
std::string trimmed(const std::string& text) { return std::string(core::trim_white_space(text)); }

// The Host header the client sends for `url`: the host, and the port when
// it is not the scheme's default.
std::string host_header(const std::string& url) {
  // A URL that does not parse gives an empty text, and that is then what gets signed as the host.
  auto parsed = net::Url::parse(url);
  if (!parsed) return "";
  std::string host = parsed->host();
  // For example an https URL on port 443 gives just the host, while port 8443 gives "host:8443".
  if (parsed->port() && *parsed->port() != net::default_port(parsed->scheme()))
    host += ":" + std::to_string(*parsed->port());
  return host;
}

// Transport failures get an STS prefix; errors from making the client or reading the body pass
// through unchanged. Every HTTP status, success or not, goes on to read_sts_credentials.
std::expected<ResolvedAwsCredentials, std::string> send_sts(const net::HttpRequest& request) {
  auto client = aws_http_client_with_timeout(kStsTimeout);
  if (!client) return std::unexpected(client.error());
  auto response = client->send(request);
  if (!response) return std::unexpected("Could not reach AWS STS: " + response.error().text());
  auto body = read_body_text(*response);
  if (!body) return std::unexpected(body.error());
  return read_sts_credentials(response->status(), *body);
}

// Only the content type is set here; callers add any signing headers, and a signature must cover
// this same body text.
net::HttpRequest form_post(const std::string& url, const std::string& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("content-type", std::string(kContentType));
  request.body = core::Bytes(body.begin(), body.end());
  return request;
}
}  // namespace

std::optional<std::string> xml_tag_text(const std::string& text, const std::string& tag) {
  auto elements = XmlElements::read(text);
  auto found = elements.find(tag);
  if (!found) return std::nullopt;
  return elements.text(*found);
}

std::expected<ResolvedAwsCredentials, std::string> read_sts_credentials(int status, const std::string& body) {
  auto elements = XmlElements::read(body);
  // Finds the first element with that name, inside `parent` when one is given, otherwise anywhere
  // in the document.
  auto text_of = [&](std::string_view name, std::optional<std::size_t> parent = std::nullopt) -> std::optional<std::string> {
    auto found = elements.find(name, parent);
    if (!found) return std::nullopt;
    return elements.text(*found);
  };
  // The status is checked before the body's shape, so an error reply is reported by its Code and
  // Message even when it holds no Credentials. With no Code, a 403 reads "AWS STS refused the
  // role: HTTP 403".
  if (status < 200 || status > 299) {
    std::string code = text_of("Code").value_or("HTTP " + std::to_string(status));
    std::string message = text_of("Message").value_or("");
    return std::unexpected(trimmed("AWS STS refused the role: " + code + " " + message));
  }
  auto credentials = elements.find("Credentials");
  if (!credentials) return std::unexpected("AWS STS returned no credentials.");
  std::string values[3];
  const char* names[] = {"AccessKeyId", "SecretAccessKey", "SessionToken"};
  // The three keys are looked up only inside Credentials, so same-named elements elsewhere are
  // ignored; the first one missing ends the read.
  for (int i = 0; i < 3; ++i) {
    auto value = text_of(names[i], credentials);
    if (!value) return std::unexpected(std::string("AWS STS response is missing ") + names[i] + ".");
    values[i] = std::move(*value);
  }
  // Members past the three keys start empty; Expiration goes through the strict parser, so a "UTC"
  // spelling is not accepted.
  ResolvedAwsCredentials result{std::move(values[0]), std::move(values[1]), std::move(values[2]), {}, {}};
  if (auto expiration = text_of("Expiration", credentials)) result.expiration_ms = parse_rfc3339_strict_ms(*expiration);
  return result;
}

std::expected<void, std::string> validate_role_arn(const std::string& arn) {
  // The prefix test also admits other partitions such as "arn:aws-cn:"; ":role/" may appear
  // anywhere after it.
  bool valid = arn.size() >= 7 && arn.size() <= 2048 && arn.starts_with("arn:aws") &&
               arn.find(":role/") != std::string::npos;
  if (!valid) return std::unexpected("\"" + arn + "\" is not an IAM role ARN.");
  return {};
}

std::string role_session_name_for(const std::optional<std::string>& name) {
  if (name) {
    auto text = core::trim_white_space(*name);
    if (!text.empty()) {
      std::string kept;
      for (unsigned char c : text) {
        // The cap counts kept characters, so dropped ones do not use it up: "  my role!  " becomes
        // "myrole". A name with no allowed character at all gives an empty text, not the fallback.
        if (kept.size() == 64) break;
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("=,.@_-").find(static_cast<char>(c)) != std::string_view::npos;
        if (allowed) kept += static_cast<char>(c);
      }
      return kept;
    }
  }
  // Whole seconds, not milliseconds, of the system clock.
  return "quillmor-" + std::to_string(now_epoch_ms() / 1000);
}

std::expected<ResolvedAwsCredentials, std::string> sts_assume_role(const AwsEndpoints& endpoints,
                                                                   const ResolvedAwsCredentials& source,
                                                                   const AssumeRoleParams& params) {
  // Both checks run before anything is built or sent.
  if (auto valid = validate_role_arn(params.role_arn); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_aws_region(params.region); !valid) return std::unexpected(valid.error());
  // DurationSeconds is 3600 when the caller gives none; a given value is sent as it is.
  NameValues pairs{{"Action", "AssumeRole"},
                   {"Version", std::string(kApiVersion)},
                   {"RoleArn", params.role_arn},
                   {"RoleSessionName", role_session_name_for(params.session_name)},
                   {"DurationSeconds", std::to_string(params.duration_seconds.value_or(3600))}};
  // An external id that is blank after trimming is left out rather than sent empty.
  if (params.external_id) {
    std::string external_id = trimmed(*params.external_id);
    if (!external_id.empty()) pairs.emplace_back("ExternalId", external_id);
  }
  std::string body = form_urlencode_pairs(pairs);
  std::string url = endpoints.sts_url(params.region);
  // One timestamp serves both the signature and the sent x-amz-date header; two separate clock
  // reads could differ.
  std::string date = amz_date_now();

  SigV4Request signed_request{.method = "POST", .path = "/", .query = {}, .headers = {}, .payload = body};
  // The signed headers must match what goes over the wire: the content type and date as sent, and
  // the host the client derives from the URL.
  signed_request.headers = {{"content-type", std::string(kContentType)}, {"host", host_header(url)}, {"x-amz-date", date}};
  if (source.session_token) signed_request.headers.emplace_back("x-amz-security-token", *source.session_token);
  auto signature = sigv4_sign(signed_request, {source.access_key_id, source.secret_access_key}, params.region, "sts", date);

  net::HttpRequest request = form_post(url, body);
  request.headers.emplace_back("x-amz-date", date);
  request.headers.emplace_back("authorization", signature.authorization);
  // The session token of temporary source credentials goes in both the signed set and the sent
  // headers.
  if (source.session_token) request.headers.emplace_back("x-amz-security-token", *source.session_token);
  return send_sts(request);
}

std::expected<ResolvedAwsCredentials, std::string> sts_assume_role_with_web_identity(
    const AwsEndpoints& endpoints, const std::string& role_arn, const std::string& token,
    const std::optional<std::string>& session_name, const std::string& region) {
  if (auto valid = validate_role_arn(role_arn); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_aws_region(region); !valid) return std::unexpected(valid.error());
  NameValues pairs{{"Action", "AssumeRoleWithWebIdentity"},
                   {"Version", std::string(kApiVersion)},
                   {"RoleArn", role_arn},
                   {"RoleSessionName", role_session_name_for(session_name)},
                   {"WebIdentityToken", trimmed(token)},
                   {"DurationSeconds", "3600"}};
  // The token is trimmed before encoding, and the duration is fixed at 3600 seconds.
  return send_sts(form_post(endpoints.sts_url(region), form_urlencode_pairs(pairs)));
}

}  // namespace quillmor::cloud
