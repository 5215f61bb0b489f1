/*
 * Carries one request from the page to an ArcGIS REST service and answers it as JSON text.
 * fetch_arcgis_response turns the page's three optional arguments into an ArcGISRequestBody, then
 * hands execute_arcgis_request to run_registered so the request can be cancelled by its
 * identifier. execute_arcgis_request checks the write rules locally and runs check_arcgis_url
 * through runtime::blocking. It then sends through the process-wide client from arcgis_http_client
 * and reads the body up to kArcGISBodyLimit. The path-segment helpers classify a URL by its last
 * segments, and the redirect policy uses the same write classification to refuse any redirect once
 * a write URL is in the chain.
 */
#include "net/arcgis_http.h"

#include <algorithm>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "net/client_settings.h"
#include "net/outbound_guard.h"
#include "net/response_body.h"

// GCC 12 pairs a large coroutine frame's pooled allocation with the wrong
// delete when it inlines it (a false report, GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmor::net {

namespace {
constexpr std::string_view kInvalidBody = "Invalid ArcGIS request body.";
constexpr std::string_view kResponseTooLarge = "ArcGIS response exceeds the 64 MiB limit. Reduce the records per request.";
constexpr std::string_view kMultipartPrefix = "multipart/form-data; boundary=";
// Set on every HttpRequest by build_request, whether it is a read or a write.
constexpr std::chrono::seconds kRequestTimeout{120};

// Splits the path on '/' and drops empty pieces: "/arcgis//rest/0/" gives {"arcgis", "rest", "0"}.
std::vector<std::string_view> path_segments(const Url& url) {
  std::vector<std::string_view> segments;
  std::string_view path = url.path();
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    if (!segment.empty()) segments.push_back(segment);
    // With no slash left, the rest was the last segment, so stop rather than loop on an unchanged
    // view.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// ASCII digits only, and an empty text is not a number.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "+" as a space, then percent escapes.
std::string form_decode(std::string_view text) {
  // The '+' replacement comes before percent decoding, so an escaped "%2B" stays a literal plus
  // sign instead of turning into a space.
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return core::percent_decode(spaced);
}

// A URL that does not parse counts as not bearing a token.
bool token_bearing(const std::string& url_text) {
  auto url = Url::parse(url_text);
  return url && has_token_parameter(*url);
}
}  // namespace

// Only the last non-empty segment counts, compared case-sensitively, and the query is ignored:
// ".../FeatureServer/0/applyEdits" is FormWrite, ".../0/12/addAttachment" is AttachmentWrite, and
// an empty path is Read.
ArcGISWriteKind arcgis_write_kind(const Url& url) {
  auto segments = path_segments(url);
  if (segments.empty()) return ArcGISWriteKind::Read;
  auto last = segments.back();
  if (last == "applyEdits" || last == "deleteAttachments") return ArcGISWriteKind::FormWrite;
  if (last == "addAttachment" || last == "updateAttachment") return ArcGISWriteKind::AttachmentWrite;
  return ArcGISWriteKind::Read;
}

bool has_token_parameter(const Url& url) {
  if (!url.has_query()) return false;
  for (auto [name, value] : core::split_query_pairs(url.query())) {
    // Both sides are decoded, so "%74oken=abc" counts, while "token=" with nothing after it does
    // not.
    if (form_decode(name) == "token" && !form_decode(value).empty()) return true;
  }
  return false;
}

bool is_attachment_download(const Url& url) {
  auto segments = path_segments(url);
  auto n = segments.size();
  // For "/FeatureServer/0/5/attachments/7" the last three segments are "5", "attachments" and "7",
  // which makes it a download; fewer than three segments never match.
  return n >= 3 && all_digits(segments[n - 1]) && segments[n - 2] == "attachments" && all_digits(segments[n - 3]);
}

// Only three combinations are accepted: none at all (GET), body alone (form), or bodyBase64 with
// contentType (attachment). Any other mix, such as body with contentType, is rejected.
std::expected<ArcGISRequestBody, std::string> ArcGISRequestBody::from_arguments(
    std::optional<std::string> body, std::optional<std::string> body_base64, std::optional<std::string> content_type) {
  if (!body && !body_base64 && !content_type) return ArcGISRequestBody{None{}};
  if (body && !body_base64 && !content_type) return ArcGISRequestBody{Form{std::move(*body)}};
  if (!body && body_base64 && content_type) {
    auto bytes = core::base64_decode(*body_base64);
    if (!bytes) return std::unexpected(std::string(kInvalidBody));
    return ArcGISRequestBody{Attachment{std::move(*bytes), std::move(*content_type)}};
  }
  return std::unexpected(std::string(kInvalidBody));
}

std::expected<void, std::string> check_arcgis_url(const Url& url) {
  // The token rule is checked before the outbound guard, so a token sent over plain HTTP is
  // refused without any name lookup.
  if (has_token_parameter(url) && url.scheme() != "https") return std::unexpected("ArcGIS access tokens require HTTPS.");
  return check_outbound_url(url);
}

RedirectDecision arcgis_redirect_policy(const RedirectAttempt& attempt) {
  // The write check comes first, so a chain that starts at a write endpoint fails with this
  // message even when it is also too long.
  for (const auto& previous : attempt.previous) {
    auto url = Url::parse(previous);
    if (url && arcgis_write_kind(*url) != ArcGISWriteKind::Read)
      return RedirectDecision::fail("ArcGIS write redirects are not allowed.");
  }
  // Ten URLs already in the chain refuse the next hop.
  if (attempt.previous.size() >= 10) return RedirectDecision::fail("Too many ArcGIS redirects.");
  // The first token-bearing URL in the chain fixes the origin: every later target must be HTTPS
  // and have that same origin.
  auto token_url = std::find_if(attempt.previous.begin(), attempt.previous.end(), token_bearing);
  if (token_url != attempt.previous.end()) {
    auto origin = Url::parse(*token_url);
    if (attempt.target.scheme() != "https" || !origin || !attempt.target.same_origin(*origin))
      return RedirectDecision::fail("Authenticated ArcGIS redirects must stay on the same HTTPS origin.");
  }
  // Even an allowed hop must still pass the full URL check, including the outbound guard.
  if (auto checked = check_arcgis_url(attempt.target); !checked) return RedirectDecision::fail(checked.error());
  return RedirectDecision::follow();
}

std::expected<HttpClient, std::string> arcgis_http_client() {
  // Built on first use and kept, with a failure, for the process.
  static const auto* kept = new std::expected<HttpClient, std::string>([]() -> std::expected<HttpClient, std::string> {
    auto builder = configure_http_client(&arcgis_redirect_policy);
    if (!builder) return std::unexpected(builder.error());
    auto client = builder->build();
    if (!client) return std::unexpected("Could not create ArcGIS HTTP client: " + client.error());
    return client;
  }());
  return *kept;
}

namespace {
// The write rules of a request with a body.
std::expected<void, std::string> check_write(const Url& url, const ArcGISRequestBody& body) {
  auto kind = arcgis_write_kind(url);
  // Every write must use HTTPS and name a write endpoint; the body kind must then match that
  // endpoint.
  if (url.scheme() != "https" || kind == ArcGISWriteKind::Read)
    return std::unexpected("ArcGIS writes require an HTTPS edit or attachment endpoint.");
  std::size_t size = 0;
  if (const auto* form = std::get_if<ArcGISRequestBody::Form>(&body.kind)) {
    if (kind != ArcGISWriteKind::FormWrite) return std::unexpected("ArcGIS write body does not match its endpoint.");
    size = form->text.size();
  } else {
    const auto& attachment = std::get<ArcGISRequestBody::Attachment>(body.kind);
    const auto& type = attachment.content_type;
    // 30 is the length of kMultipartPrefix itself. CR and LF are refused because the value goes
    // verbatim into a request header in build_request.
    bool type_ok = type.size() >= 30 && type.size() <= 200 && type.starts_with(kMultipartPrefix) &&
                   type.find_first_of("\r\n") == std::string::npos;
    if (kind != ArcGISWriteKind::AttachmentWrite || !type_ok)
      return std::unexpected("ArcGIS write body does not match its endpoint.");
    size = attachment.bytes.size();
  }
  // A body of exactly 64 MiB is allowed; one byte more is refused.
  if (size > kArcGISBodyLimit) return std::unexpected("ArcGIS edit request exceeds the 64 MiB limit.");
  return {};
}

// Takes the body by value, so attachment bytes and content type are moved into the request. The
// None case leaves the method and body as HttpRequest's defaults.
HttpRequest build_request(const Url& url, ArcGISRequestBody body) {
  HttpRequest request;
  request.url = url.text();
  request.timeout = kRequestTimeout;
  if (auto* form = std::get_if<ArcGISRequestBody::Form>(&body.kind)) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = core::Bytes(form->text.begin(), form->text.end());
  } else if (auto* attachment = std::get_if<ArcGISRequestBody::Attachment>(&body.kind)) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", std::move(attachment->content_type));
    request.body = std::move(attachment->bytes);
  }
  return request;
}

// For status 200, body "ok", no attachment and type "text/plain" this yields
// {"status":200,"body":"ok","contentType":"text/plain"}. For an attachment, "body" is "" and the
// bytes go into "bodyBase64".
std::string answer_json(int status, const core::Bytes& body, bool attachment, const std::optional<std::string>& type) {
  std::string out = "{\"status\":" + std::to_string(status) + ",\"body\":";
  if (attachment) {
    out += "\"\",\"bodyBase64\":\"";
    core::append_base64(out, body);
    out += "\"";
  } else {
    // The bytes are reinterpreted as characters without any encoding check.
    core::append_json_string(out, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  }
  if (type) out += ",\"contentType\":" + core::to_compact_json(*type);
  out += "}";
  return out;
}
}  // namespace

runtime::Task<std::expected<std::string, std::string>> execute_arcgis_request(std::string url_text,
                                                                              ArcGISRequestBody body,
                                                                              AbortSignal abort) {
  auto url = Url::parse(url_text);
  if (!url) co_return std::unexpected("Invalid ArcGIS URL.");
  bool has_body = !std::holds_alternative<ArcGISRequestBody::None>(body.kind);
  // Only a request without a body can be an attachment download, which is what switches the answer
  // to base64.
  bool attachment_download = !has_body && is_attachment_download(*url);
  if (has_body) {
    // Write rules are checked before any name lookup or network use.
    if (auto allowed = check_write(*url, body); !allowed) co_return std::unexpected(allowed.error());
  }
  // The lambda owns its own copy of the URL because runtime::blocking runs it away from this
  // coroutine.
  auto check = [checked = *url] { return check_arcgis_url(checked); };
  auto validated = co_await runtime::blocking(std::move(check));
  // Two layers: the outer error is the blocking step itself failing, while the inner one is the
  // URL check refusing.
  if (!validated) co_return std::unexpected("ArcGIS validation failed: " + validated.error().description);
  if (!*validated) co_return std::unexpected(validated->error());
  // The abort is noticed after the possibly slow lookup and before any connection is opened.
  abort.abort_point();

  auto client = arcgis_http_client();
  if (!client) co_return std::unexpected(client.error());
  auto sending = client->send_async(build_request(*url, std::move(body)), abort);
  auto response = co_await std::move(sending);
  // text_without_url keeps a query token out of the message.
  if (!response) co_return std::unexpected("ArcGIS request failed: " + response.error().text_without_url());
  // The content type is taken from the response before its body is consumed.
  auto content_type = visible_content_type(*response);
  auto reading = read_whole_body(*response, kArcGISBodyLimit, abort);
  auto read = co_await std::move(reading);
  if (!read) {
    if (auto* error = std::get_if<HttpError>(&read.error()))
      co_return std::unexpected("Could not read ArcGIS response: " + error->text_without_url());
    // Any read error other than an HttpError is taken as the size limit being exceeded.
    co_return std::unexpected(std::string(kResponseTooLarge));
  }
  co_return answer_json(response->status(), *read, attachment_download, content_type);
}

runtime::Task<std::expected<std::string, std::string>> fetch_arcgis_response(
    RequestRegistry requests, std::string url, std::string request_id, std::optional<std::string> body,
    std::optional<std::string> body_base64, std::optional<std::string> content_type, shell::Channel ready) {
  // Bad arguments fail here, before anything is registered.
  auto derived = ArcGISRequestBody::from_arguments(std::move(body), std::move(body_base64), std::move(content_type));
  if (!derived) co_return std::unexpected(derived.error());
  // The factory receives the registry's AbortSignal and moves its captured URL and body into the
  // task.
  auto make = [url = std::move(url), derived = std::move(*derived)](AbortSignal abort) mutable {
    return execute_arcgis_request(std::move(url), std::move(derived), abort);
  };
  auto registered = run_registered<std::string>(std::move(requests), std::move(request_id), std::move(ready),
                                                kArcGISRequestMessages, std::move(make));
  co_return co_await std::move(registered);
}

}  // namespace quillmor::net
