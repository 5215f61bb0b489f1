/*
 * Fetches a URL's body or its whole response, and finds the tile-URL template a URL leads to. The
 * two fetch tasks share send_get, which parses the URL, awaits the outbound check, then sends a
 * GET through the shared client. They then share read_body, which reads under a byte limit and
 * turns each kind of read failure into a message for the page. resolve_url_redirect blocks
 * instead: it checks the URL, tries a HEAD, then a GET. It looks for a template first in the GET's
 * final URL and then in its capped, charset-decoded body, which resolve_from_text reads.
 */
#include "net/url_fetch.h"

#include <iconv.h>

#include <algorithm>
#include <limits>

#include "core/json.h"
#include "core/text.h"
#include "net/client_settings.h"
#include "net/http_status.h"
#include "net/outbound_guard.h"
#include "net/response_body.h"
#include "net/url.h"

namespace quillmor::net {

namespace {
// Each of the HEAD and GET of resolving waits at most this long, whatever timeout the fetch
// commands are given.
constexpr std::chrono::seconds kResolveTimeout{15};
// JSON comes first, so a server that chooses by Accept answers with the document resolve_from_text
// can search.
constexpr std::string_view kResolveAccept = "application/json, text/plain;q=0.9, */*;q=0.8";
// The one failure for a body that names no usable URL, including a body over kResolveBodyLimit.
constexpr std::string_view kUnresolved = "Could not resolve URL";
// What a body that names a tile address may hold: a bare address or a JSON
// document (TileJSON with its layer list runs to some kilobytes). A larger
// body names none and is not read further.
constexpr std::uint64_t kResolveBodyLimit = 1024 * 1024;

// resolve_url_redirect compares a read failure against this exact text to tell the limit from
// other failures, so its wording is relied on there.
std::string limit_message(std::uint64_t max_bytes) {
  return "Response exceeds the " + std::to_string(max_bytes) + "-byte download limit";
}

// The page reads "download limit" in a failure as a body too large to load.
std::string out_of_memory_message(std::uint64_t read, std::uint64_t max_bytes) {
  // `read` is the count held when memory ran out and `max_bytes` the limit read_body applied, e.g.
  // "after 300000000 bytes (the download limit is 536870912 bytes)".
  return "Could not hold the response body in memory after " + std::to_string(read) + " bytes (the download limit is " +
         std::to_string(max_bytes) + " bytes)";
}

// Both read_body and read_body_capped word a transport failure during the body this way.
std::string body_failure(const HttpError& error) { return "Could not read response body: " + error.text(); }

// The checked, sent GET of the two fetch commands, as a task: no thread waits
// for the exchange, and only a check or a hop that looks a name up goes to the
// blocking pool.
runtime::Task<std::expected<HttpResponse, FetchFailure>> send_get(std::string url,
                                                                  std::optional<std::uint64_t> timeout_secs) {
  // A parse failure reaches the page as "Invalid URL: " followed by libcurl's message.
  auto parsed = Url::parse(url);
  if (!parsed) co_return std::unexpected("Invalid URL: " + parsed.error());
  // The result is nested: the outer expected fails when the check could not be joined, the inner
  // one when the guard refused the URL.
  auto checking = outbound_check_task(std::move(*parsed));
  auto checked = co_await std::move(checking);
  // The outer failure is the JoinError alternative of FetchFailure.
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The inner failure carries the guard's refusal.
  if (!*checked) co_return std::unexpected(std::move(checked->error()));
  auto client = shared_http_client();
  if (!client) co_return std::unexpected(client.error());
  HttpRequest request;
  // The request carries the text as given; the check above worked on libcurl's parse of that same
  // text.
  request.url = std::move(url);
  // The timeout is clamped: none gives 8 s, 3 gives 8, 1000 gives 600.
  request.timeout = effective_fetch_timeout(timeout_secs);
  auto sending = client->send_async(std::move(request));
  auto response = co_await std::move(sending);
  // describe_send_error turns the client's send error into the page's message.
  if (!response) co_return std::unexpected(describe_send_error(response.error()));
  co_return std::move(*response);
}

runtime::Task<std::expected<core::Bytes, std::string>> read_body(HttpResponse& response,
                                                                 std::optional<std::uint64_t> max_bytes) {
  // No limit from the caller means kDefaultBodyLimit (512 MiB).
  auto limit = max_bytes.value_or(kDefaultBodyLimit);
  auto reading = read_whole_body(response, limit, AbortSignal());
  auto body = co_await std::move(reading);
  if (body) co_return std::move(*body);
  // A transport failure while reading keeps the client's error text.
  if (auto* error = std::get_if<HttpError>(&body.error())) co_return std::unexpected(body_failure(*error));
  if (auto* short_of_memory = std::get_if<BodyOutOfMemory>(&body.error()))
    co_return std::unexpected(out_of_memory_message(short_of_memory->read, limit));
  // Any failure that is neither a transport error nor a lack of memory is reported as going over
  // the limit.
  co_return std::unexpected(limit_message(limit));
}

// The charset parameter of a Content-Type value, lower-cased; none when absent.
std::optional<std::string> charset_of(std::string_view content_type) {
  // The whole value is lower-cased, so "Charset=UTF-8" yields "utf-8".
  auto lower = core::ascii_lower(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  // 8 is the length of "charset=". For `text/html; charset="ISO-8859-1"; x=y` the value is cut at
  // ';' and its quotes stripped, giving "iso-8859-1".
  auto value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == '"' || value.front() == ' ')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == ' ')) value.remove_suffix(1);
  return std::string(value);
}

// The body as UTF-8 text: decoded from the stated charset when the system
// knows it, otherwise read as UTF-8 with malformed sequences replaced.
std::string decode_text(const core::Bytes& body, const std::optional<std::string>& content_type) {
  std::string raw(body.begin(), body.end());
  auto charset = content_type ? charset_of(*content_type) : std::nullopt;
  // A body with no stated charset is treated as UTF-8.
  if (!charset || *charset == "utf-8" || *charset == "utf8") return core::utf8_lossy(raw);
  iconv_t converter = iconv_open("UTF-8", charset->c_str());
  // iconv_open answers (iconv_t)-1 for a charset the system cannot convert, and the body is then
  // read as UTF-8.
  if (converter == reinterpret_cast<iconv_t>(-1)) return core::utf8_lossy(raw);
  // Room for four output bytes per input byte plus slack, so one iconv call converts the whole
  // body; 100 bytes get 416.
  std::string out(raw.size() * 4 + 16, '\0');
  char* in = raw.data();
  std::size_t in_left = raw.size();
  char* to = out.data();
  std::size_t out_left = out.size();
  std::size_t converted = iconv(converter, &in, &in_left, &to, &out_left);
  iconv_close(converter);
  // iconv answers (size_t)-1 on an invalid sequence or a full buffer, and the whole body then
  // falls back to lossy UTF-8.
  if (converted == static_cast<std::size_t>(-1)) return core::utf8_lossy(raw);
  // `out_left` is the unused room, so this keeps only the bytes written.
  out.resize(out.size() - out_left);
  return out;
}

// Steps after the final GET response: the template, a bare URL, or JSON
// naming one.
std::expected<std::string, std::string> resolve_from_text(std::string_view text) {
  // Trimming lets a bare URL followed by a newline still match.
  auto trimmed = core::trim_white_space(text);
  // Any text that begins with an http(s) scheme is the answer, whether or not it is a template.
  if (auto url = http_url_or_none(trimmed)) return *url;
  auto json = core::parse_json(trimmed, core::StrictJson{.reject_duplicate_members = false});
  if (!json) return std::unexpected(std::string(kUnresolved));
  if (json->is_string()) {
    if (auto url = http_url_or_none(json->get_ref<const std::string&>())) return *url;
    return std::unexpected(std::string(kUnresolved));
  }
  if (json->is_object()) {
    // The keys are tried in this order, and a member that is not an http(s) string moves on to the
    // next key.
    for (const char* key : {"url", "tileUrl", "tile_url"}) {
      auto member = json->find(key);
      if (member != json->end() && member->is_string())
        if (auto url = http_url_or_none(member->get_ref<const std::string&>())) return *url;
    }
    auto tiles = json->find("tiles");
    // Only the first entry of "tiles" counts; if it is a string that is not an http(s) URL,
    // resolving fails there.
    if (tiles != json->end() && tiles->is_array() && !tiles->empty() && (*tiles)[0].is_string()) {
      if (auto url = http_url_or_none((*tiles)[0].get_ref<const std::string&>())) return *url;
      return std::unexpected(std::string(kUnresolved));
    }
  }
  return std::unexpected(std::string(kUnresolved));
}

}  // namespace

std::chrono::seconds effective_fetch_timeout(std::optional<std::uint64_t> timeout_secs) {
  if (!timeout_secs) return std::chrono::seconds(8);
  // 0 becomes 8 s, 30 stays 30 s, and 3600 becomes 600 s.
  return std::chrono::seconds(std::clamp<std::uint64_t>(*timeout_secs, 8, 600));
}

bool is_tile_template(std::string_view url) {
  // Lower-casing lets "%7B" and "%7b" both match.
  auto lower = core::ascii_lower(url);
  auto has = [&](std::string_view plain, std::string_view encoded) {
    return lower.find(plain) != std::string::npos || lower.find(encoded) != std::string::npos;
  };
  // Each placeholder may be plain or encoded on its own, so ".../{z}/%7Bx%7D/{y}.png" counts.
  return has("{z}", "%7bz%7d") && has("{x}", "%7bx%7d") && has("{y}", "%7by%7d");
}

std::optional<std::string> http_url_or_none(std::string_view text) {
  if (text.starts_with("https://") || text.starts_with("http://")) return std::string(text);
  return std::nullopt;
}

std::expected<core::Bytes, std::string> read_body_capped(HttpResponse& response, std::uint64_t max_bytes) {
  // A stated length over the limit fails before any body is read.
  if (auto stated = response.content_length(); stated && *stated > max_bytes)
    return std::unexpected(limit_message(max_bytes));
  core::Bytes body;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(body_failure(chunk.error()));
    // An empty optional marks the end of the body.
    if (!*chunk) break;
    // The body never exceeds `max_bytes`, and min() keeps the subtraction from wrapping. With max
    // 10 and 7 bytes held, a 4-byte chunk fails; a 3-byte chunk is taken, reaching exactly 10.
    if ((*chunk)->size() > max_bytes - std::min<std::uint64_t>(body.size(), max_bytes))
      return std::unexpected(limit_message(max_bytes));
    body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
  }
  return body;
}

runtime::Task<std::expected<core::Bytes, FetchFailure>> fetch_url_bytes(std::string url,
                                                                        std::optional<std::uint64_t> timeout_secs,
                                                                        std::optional<std::uint64_t> max_bytes) {
  auto sending = send_get(std::move(url), timeout_secs);
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Any status outside 200..299 fails without reading the body.
  if (response->status() < 200 || response->status() > 299)
    co_return std::unexpected("Request failed with status " + status_with_reason(response->status()));
  auto reading = read_body(*response, max_bytes);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return std::move(*body);
}

runtime::Task<std::expected<FetchedResponse, FetchFailure>> fetch_url_response(
    std::string url, std::optional<std::uint64_t> timeout_secs, std::optional<std::uint64_t> max_bytes) {
  auto sending = send_get(std::move(url), timeout_secs);
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // visible_content_type gives none when the header is absent or hidden from the page.
  auto content_type = visible_content_type(*response);
  auto reading = read_body(*response, max_bytes);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Every status, 4xx and 5xx included, comes back with its body.
  co_return FetchedResponse{response->status(), std::move(content_type), std::move(*body)};
}

std::expected<std::string, std::string> resolve_url_redirect(const std::string& url) {
  // Only the check's failure is used; the request goes out with `url` itself.
  if (auto checked = parse_outbound_url(url); !checked) return std::unexpected(checked.error());
  auto client = shared_http_client();
  if (!client) return std::unexpected(client.error());

  HttpRequest head;
  head.method = "HEAD";
  head.url = url;
  head.timeout = kResolveTimeout;
  // A failing HEAD, or one whose final URL is not a template, falls through to the GET.
  if (auto response = client->send(std::move(head)); response && is_tile_template(response->url()))
    return response->url();

  HttpRequest get;
  get.url = url;
  get.timeout = kResolveTimeout;
  get.headers.emplace_back("Accept", std::string(kResolveAccept));
  auto response = client->send(std::move(get));
  if (!response) return std::unexpected(describe_send_error(response.error()));
  if (is_tile_template(response->url())) return response->url();
  auto body = read_body_capped(*response, kResolveBodyLimit);
  // A body over 1 MiB counts as naming no URL, while other read failures keep their own message.
  if (!body && body.error() == limit_message(kResolveBodyLimit)) return std::unexpected(std::string(kUnresolved));
  if (!body) return std::unexpected(body.error());
  // The response's charset decides how the body becomes text.
  return resolve_from_text(decode_text(*body, visible_content_type(*response)));
}

}  // namespace quillmor::net
