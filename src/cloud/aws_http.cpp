/*
 * Builds the blocking HTTP clients for AWS services and metadata endpoints, plus helpers that
 * build a JSON POST and read a reply body whole. The clients differ only in time-out, proxy use
 * and redirect handling.
 */
#include "cloud/aws_http.h"

#include "core/text.h"
#include "net/client_settings.h"

namespace quillmor::cloud {

std::expected<net::HttpClient, std::string> aws_http_client_with_timeout(std::chrono::milliseconds timeout) {
  net::HttpClientBuilder builder;
  net::apply_user_agent(builder);
  builder.timeout = timeout;
  return builder.build();
}

std::expected<net::HttpClient, std::string> aws_http_client() {
  return aws_http_client_with_timeout(std::chrono::seconds(20));
}

std::expected<net::HttpClient, std::string> metadata_http_client(std::chrono::milliseconds timeout) {
  net::HttpClientBuilder builder;
  net::apply_user_agent(builder);
  builder.timeout = timeout;
  // No proxy and no redirects, so the metadata answer is taken only from the address asked.
  builder.use_proxies = false;
  builder.redirect_policy = [](const net::RedirectAttempt&) { return net::RedirectDecision::stop(); };
  return builder.build();
}

net::HttpRequest post_json(std::string url, const core::Json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  // The body is sent as compact JSON text bytes.
  std::string text = core::to_compact_json(body);
  request.body = core::Bytes(text.begin(), text.end());
  return request;
}

std::expected<core::Bytes, std::string> read_body_bytes(net::HttpResponse& response) {
  core::Bytes body;
  while (true) {
    // A chunk read gives an error, an empty value at the end of the body, or the next chunk.
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(chunk.error().text());
    if (!*chunk) return body;
    body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

std::expected<std::string, std::string> read_body_text(net::HttpResponse& response) {
  auto body = read_body_bytes(response);
  if (!body) return std::unexpected(body.error());
  // Invalid UTF-8 is replaced rather than refused.
  return core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

}  // namespace quillmor::cloud
