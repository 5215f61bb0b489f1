/*
 * Runs the page's HTTP requests for plugin scripts. `from_json` reads the page's record, and
 * `execute_plugin_request` then checks the URL, method, headers and base64 body, passes the
 * outbound guard, sends through the one shared client, reads the whole body and undoes any content
 * codings it can. `answer_json` then turns the result into JSON text. `plugin_http_request` only
 * wraps that task in the request registry, so it can be aborted by its identifier. All local
 * checks come before any network step.
 */
#include "net/plugin_http.h"

#include <algorithm>
#include <array>

#include "core/base64.h"
#include "core/text.h"
#include "net/client_settings.h"
#include "net/content_coding.h"
#include "net/http_status.h"
#include "net/outbound_guard.h"
#include "net/request_headers.h"
#include "net/response_body.h"
#include "net/url.h"
#include "shell/json_fields.h"

// GCC 12 pairs a large coroutine frame's pooled allocation with the wrong
// delete when it inlines it (a false report, GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmor::net {

namespace {
// Applied to each request as a whole.
constexpr std::chrono::seconds kRequestTimeout{120};
constexpr std::string_view kResponseTooLarge = "Response exceeds the 64 MiB limit.";
// Hop-by-hop and framing headers the client sets itself; a page's values for them are dropped, not
// refused.
constexpr std::array<std::string_view, 6> kDroppedHeaders = {"host",    "content-length", "connection",
                                                             "transfer-encoding", "keep-alive", "upgrade"};

// Only ASCII letters change, so "get" becomes "GET" while other bytes stay as they are for
// `is_http_token` to judge.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// An empty value counts as visible.
bool visible_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// Built as text so the base64 body is appended straight into the answer; statusText is the
// canonical reason for the status, or an empty string when there is none.
std::string answer_json(const HttpResponse& response, const core::Bytes& body, bool decoded) {
  core::Json headers = core::Json::array();
  // A decoded body is answered without the coding and length of the bytes
  // the server sent.
  for (const auto& [name, value] : page_visible_headers(response.headers())) {
    if (decoded && (name == "content-encoding" || name == "content-length")) continue;
    headers.push_back({name, value});
  }
  std::string out = "{\"status\":" + std::to_string(response.status()) + ",\"statusText\":";
  out += core::to_compact_json(std::string(canonical_reason(response.status()).value_or("")));
  out += ",\"url\":" + core::to_compact_json(response.url());
  out += ",\"headers\":" + core::to_compact_json(headers);
  out += ",\"body\":\"";
  core::append_base64(out, body);
  out += "\"}";
  return out;
}
}  // namespace

// Every field is read before `finish` decides whether the record is accepted.
std::expected<PluginHttpRequest, std::string> PluginHttpRequest::from_json(const core::Json& value) {
  shell::fields::RecordReader read(value);
  PluginHttpRequest request;
  request.url = read.text("url");
  request.method = read.text("method");
  request.headers = read.optional_pairs("headers");
  request.body = read.optional_text("body");
  return read.finish(std::move(request));
}

// The heap object is never freed, so the client outlives static destruction. The lambda runs once,
// and a failed build is returned on every later call without a retry.
std::expected<HttpClient, std::string> plugin_http_client() {
  // Built on first use and kept, with a failure, for the process.
  static const auto* kept = new std::expected<HttpClient, std::string>([]() -> std::expected<HttpClient, std::string> {
    auto builder = configure_http_client(&plugin_redirect_policy);
    if (!builder) return std::unexpected(builder.error());
    // One cookie store for every plugin request, kept for the process.
    builder->cookie_store = true;
    // Bodies come as sent; the request task undoes the codings it can.
    builder->decode_content = false;
    auto client = builder->build();
    if (!client) return std::unexpected("Could not create the plugin HTTP client: " + client.error());
    return client;
  }());
  return *kept;
}

// Example: a:1, b:2, a:3 gives a:1, a:3, b:2, because the later "a" is inserted just after the
// last "a" already kept.
HeaderList page_visible_headers(const HeaderList& headers) {
  HeaderList out;
  for (const auto& [name, value] : headers) {
    // A value with any disallowed byte is dropped whole, not stripped.
    if (name == "set-cookie" || !visible_value(value)) continue;
    // Names keep the order of their first appearance; a name's later values
    // join its earlier ones.
    auto last_of_name = std::find_if(out.rbegin(), out.rend(), [&](const auto& kept) { return kept.first == name; });
    if (last_of_name == out.rend()) out.emplace_back(name, value);
    else out.insert(last_of_name.base(), {name, value});
  }
  return out;
}

runtime::Task<std::expected<std::string, std::string>> execute_plugin_request(PluginHttpRequest page_request,
                                                                              AbortSignal abort) {
  auto url = Url::parse(page_request.url);
  if (!url) co_return std::unexpected("Invalid request URL.");
  auto method = ascii_upper(page_request.method);
  if (!is_http_token(method)) co_return std::unexpected("Invalid HTTP method: " + core::escape_controls(page_request.method));
  // Checked after upper-casing, so "trace" is refused too.
  if (method == "TRACE" || method == "CONNECT") co_return std::unexpected("Unsupported HTTP method: " + method);
  auto headers = read_request_headers(page_request.headers, {.dropped = kDroppedHeaders});
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  std::optional<core::Bytes> body;
  if (page_request.body) {
    // The 64 MiB limit applies to the decoded bytes, not to the base64 text.
    auto decoded = core::base64_decode(*page_request.body);
    if (!decoded) co_return std::unexpected("Invalid request body encoding.");
    if (decoded->size() > kPluginBodyLimit) co_return std::unexpected("Request body exceeds the 64 MiB limit.");
    body = std::move(*decoded);
  }
  auto checking = outbound_check_task(*url);
  // Two layers: the outer error is the check task failing, and the inner one is the guard refusing
  // the address.
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected("URL validation failed: " + checked.error().description);
  if (!*checked) co_return std::unexpected(checked->error());
  // A cancel during the check stops here, before the client is built or anything is sent.
  abort.abort_point();

  auto client = plugin_http_client();
  if (!client) co_return std::unexpected(client.error());
  // The codings offered are those undone below, unless the plugin names its own.
  bool names_codings = std::any_of(headers->begin(), headers->end(),
                                   [](const auto& header) { return header.first == "accept-encoding"; });
  // Added only when absent, so a plugin's own value is sent as given.
  if (!names_codings) headers->emplace_back("accept-encoding", std::string(kDecodableCodings));
  HttpRequest request;
  request.method = std::move(method);
  request.url = url->text();
  request.headers = std::move(*headers);
  request.body = std::move(body);
  request.timeout = kRequestTimeout;
  auto sending = client->send_async(std::move(request), abort);
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected("Request failed: " + response.error().text_without_url());
  // Fails either with an HttpError or because the body passed the limit; the latter is answered
  // with the size message.
  auto reading = read_whole_body(*response, kPluginBodyLimit, abort);
  auto read = co_await std::move(reading);
  if (!read) {
    if (auto* error = std::get_if<HttpError>(&read.error()))
      co_return std::unexpected("Could not read the response: " + error->text_without_url());
    co_return std::unexpected(std::string(kResponseTooLarge));
  }
  // The body is read as sent and decoded here only when every coding it
  // names is one this program undoes; any other body (an unknown coding, no
  // body at all) goes to the plugin as it came, with its headers, as a
  // browser passes it on.
  auto codings = content_codings(response->headers());
  // An empty body is not decoded, even if the response names a coding.
  bool decode = !codings.empty() && !read->empty() && can_decode(codings);
  if (decode) {
    // The decoded output is limited too, so a small compressed body cannot expand past 64 MiB.
    auto decoded = decode_content_codings(std::move(*read), codings, kPluginBodyLimit);
    if (!decoded && decoded.error().over_limit) co_return std::unexpected(std::string(kResponseTooLarge));
    if (!decoded) co_return std::unexpected("Could not read the response: " + decoded.error().text);
    *read = std::move(*decoded);
  }
  // `decode` tells `answer_json` to drop the headers that described the encoded bytes.
  co_return answer_json(*response, *read, decode);
}

runtime::Task<std::expected<std::string, std::string>> plugin_http_request(RequestRegistry requests,
                                                                           PluginHttpRequest request,
                                                                           std::string request_id,
                                                                           shell::Channel ready) {
  // Mutable so the request can be moved into the task; the registry supplies the abort signal when
  // it starts it.
  auto make = [request = std::move(request)](AbortSignal abort) mutable {
    return execute_plugin_request(std::move(request), abort);
  };
  auto registered = run_registered<std::string>(std::move(requests), std::move(request_id), std::move(ready),
                                                kPluginRequestMessages, std::move(make));
  co_return co_await std::move(registered);
}

}  // namespace quillmor::net
