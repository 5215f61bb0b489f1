/*
 * Fetches temporary AWS credentials over HTTP, from the container credentials endpoint or from the
 * EC2 instance metadata service, and turns their JSON answer into a ResolvedAwsCredentials. The
 * container path builds and checks a URL from the environment, adds an authorization header when
 * one is configured, and requires a 2xx answer. The instance path asks for a session token, uses
 * it to list the role, then fetches that role's credentials document. Both paths end in
 * read_metadata_credentials, and every failure becomes a one-line message.
 */
#include "cloud/aws_metadata_credentials.h"

#include "cloud/aws_environment.h"
#include "cloud/aws_file_read.h"
#include "cloud/aws_http.h"
#include "cloud/aws_json_reader.h"
#include "cloud/aws_times.h"
#include "core/text.h"
#include "net/http_status.h"
#include "net/url.h"

namespace quillmor::cloud {

namespace {
// The container endpoint gets five seconds and the instance metadata service 1.5; a failed token
// request there is reported as not running on EC2.
constexpr auto kContainerTimeout = std::chrono::seconds(5);
constexpr auto kMetadataTimeout = std::chrono::milliseconds(1500);
constexpr std::string_view kCredentialsPath = "/latest/meta-data/iam/security-credentials/";

bool is_control(unsigned char c) { return c <= 0x1F || c == 0x7F; }

// A relative URI must start with "/" and hold no "@", no C0 control or DEL byte and no
// UTF-8-encoded C1 control, since it is appended directly after the endpoint's authority.
bool is_clean_path(const std::string& path) {
  if (!path.starts_with('/') || path.find('@') != std::string::npos) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (is_control(c)) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(path[i + 1]) >= 0x80)
      return false;
  }
  return true;
}

// These are the hosts allowed for a plain-HTTP full URI; the caller lowercases the host first, so
// "LOCALHOST" matches.
bool accepted_http_host(const std::string& host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost" || host == kEcsContainerHost ||
         host == kEksPodIdentityHost || host == kEksPodIdentityHostV6;
}

std::optional<std::string> authorization_value() {
  // A token given directly wins over the token file, and an unset or unreadable file means no
  // authorization header. The file's bytes are decoded lossily and trimmed, so a trailing newline
  // is dropped.
  if (auto token = read_env_var("AWS_CONTAINER_AUTHORIZATION_TOKEN")) return token;
  auto file = read_env_var("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  if (!file) return std::nullopt;
  auto text = read_file_bytes(*file);
  if (!text) return std::nullopt;
  return std::string(core::trim_white_space(core::utf8_lossy(*text)));
}

// The URL to ask, or the configuration's message; none when not configured.
std::expected<std::optional<std::string>, std::string> container_url(const AwsEndpoints& endpoints) {
  // The relative URI takes precedence; when it is set, the full URI is not read at all.
  if (auto relative = read_env_var("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    if (!is_clean_path(*relative)) return std::unexpected("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must be a path.");
    return "http://" + endpoints.ecs_container_authority() + *relative;
  }
  auto full = read_env_var("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (!full) return std::optional<std::string>();
  auto url = net::Url::parse(*full);
  // HTTPS is accepted for any host and plain HTTP only for the listed hosts; user info is refused
  // with either scheme.
  if (!url || url->host().empty()) return std::unexpected("AWS_CONTAINER_CREDENTIALS_FULL_URI is not a URL.");
  bool accepted = !url->has_user_info() &&
                  (url->scheme() == "https" || (url->scheme() == "http" && accepted_http_host(core::ascii_lower(url->host()))));
  if (!accepted)
    return std::unexpected(
        "AWS_CONTAINER_CREDENTIALS_FULL_URI must be HTTPS, or HTTP to a loopback or ECS/EKS metadata address.");
  // The parsed form, whose host was checked, is what the client asks.
  return url->text();
}

bool success(int status) { return status >= 200 && status <= 299; }
}  // namespace

std::expected<ResolvedAwsCredentials, std::string> read_metadata_credentials(const std::string& body) {
  auto parsed = [&]() -> std::expected<ResolvedAwsCredentials, std::string> {
    auto json = AwsJsonRecord::parse(body);
    if (!json) return std::unexpected(json.error());
    // The reader also accepts the array form, but a credentials document must be an object.
    if (!json->is_object()) return std::unexpected("invalid type: expected a JSON object");
    AwsJsonRecord record(*json, {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"});
    ResolvedAwsCredentials credentials;
    credentials.access_key_id = record.text("AccessKeyId");
    credentials.secret_access_key = record.text("SecretAccessKey");
    credentials.session_token = record.optional_text("Token");
    auto expiration = record.optional_text("Expiration");
    // An empty Token string is treated as no token.
    if (credentials.session_token && credentials.session_token->empty()) credentials.session_token.reset();
    if (expiration) credentials.expiration_ms = parse_rfc3339_strict_ms(*expiration);
    // finish() turns the first missing or mistyped member into the error, which is then prefixed
    // with the invalid-JSON message.
    return record.finish(std::move(credentials));
  }();
  if (!parsed) return std::unexpected("The credential endpoint returned invalid JSON: " + parsed.error());
  return parsed;
}

std::expected<ContainerOutcome, std::string> container_credentials(const AwsEndpoints& endpoints) {
  auto url = container_url(endpoints);
  if (!url) return std::unexpected(url.error());
  // Neither variable set is not an error; the caller gets ContainerNotConfigured instead.
  if (!*url) return ContainerNotConfigured{};
  auto client = metadata_http_client(kContainerTimeout);
  if (!client) return std::unexpected(client.error());
  net::HttpRequest request;
  request.url = **url;
  if (auto authorization = authorization_value()) request.headers.emplace_back("authorization", *authorization);
  auto response = client->send(request);
  // The error's text names the address without its query, which may carry a token.
  if (!response) return std::unexpected("Could not reach the container credentials endpoint: " + response.error().text());
  if (!success(response->status()))
    return std::unexpected("The container credentials endpoint answered " + net::status_with_reason(response->status()) + ".");
  auto body = read_body_text(*response);
  if (!body) return std::unexpected(body.error());
  auto credentials = read_metadata_credentials(*body);
  if (!credentials) return std::unexpected(credentials.error());
  return *credentials;
}

namespace {
std::expected<std::string, std::string> imds_get_text(const net::HttpClient& client, const std::string& base,
                                                      const std::string& path, const std::string& token) {
  net::HttpRequest request;
  request.url = base + path;
  request.headers.emplace_back("x-aws-ec2-metadata-token", token);
  auto response = client.send(request);
  if (!response) return std::unexpected(response.error().text());
  if (!success(response->status()))
    return std::unexpected("The instance metadata service answered " + net::status_with_reason(response->status()) +
                           " (is an instance profile attached?).");
  return read_body_text(*response);
}
}  // namespace

std::expected<ResolvedAwsCredentials, std::string> instance_metadata_credentials(const AwsEndpoints& endpoints) {
  if (auto disabled = read_env_var("AWS_EC2_METADATA_DISABLED"); disabled && core::ascii_lower(*disabled) == "true")
    return std::unexpected("AWS_EC2_METADATA_DISABLED is set.");
  std::string base = read_env_var("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(endpoints.instance_metadata_default_base());
  while (base.ends_with('/')) base.pop_back();
  auto client = metadata_http_client(kMetadataTimeout);
  if (!client) return std::unexpected(client.error());

  net::HttpRequest token_request;
  token_request.method = "PUT";
  token_request.url = base + "/latest/api/token";
  // The token is asked to live 21600 seconds, which is six hours.
  token_request.headers.emplace_back("x-aws-ec2-metadata-token-ttl-seconds", "21600");
  // No body, but a length of zero, as the service and the AWS tools expect.
  token_request.body = core::Bytes{};
  auto token_response = client->send(token_request);
  // Getting no answer at all to the token request is reported as not running on EC2.
  if (!token_response) return std::unexpected("No EC2 instance metadata service answered; Quillmor is not running on EC2.");
  auto token = read_body_text(*token_response);
  if (!token) return std::unexpected(token.error());

  auto roles = imds_get_text(*client, base, std::string(kCredentialsPath), *token);
  if (!roles) return std::unexpected(roles.error());
  // The role listing may hold several lines; only the first, trimmed, is used, and an empty one
  // means no instance profile.
  std::string role(core::trim_white_space(std::string_view(*roles).substr(0, roles->find('\n'))));
  if (role.empty()) return std::unexpected("This EC2 instance has no IAM instance profile.");
  auto document = imds_get_text(*client, base, std::string(kCredentialsPath) + role, *token);
  if (!document) return std::unexpected(document.error());
  return read_metadata_credentials(*document);
}

}  // namespace quillmor::cloud
