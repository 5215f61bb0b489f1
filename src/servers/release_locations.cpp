/*
 * Supplies the download locations and an HTTPS-only client, and downloads one program's whole body
 * into memory. Locations come from a registered state when tests provide one.
 */
#include "servers/release_locations.h"

#include <chrono>

#include "net/client_settings.h"
#include "net/http_status.h"

namespace quillmor::servers {

ReleaseLocations release_locations(shell::App& app) {
  if (auto injected = app.states().get<ReleaseLocations>()) return *injected;
  return ReleaseLocations{};
}

std::expected<net::HttpClient, std::string> download_client(const ReleaseLocations& locations) {
  net::HttpClientBuilder builder;
  net::apply_user_agent(builder);
  builder.timeout = std::chrono::seconds(30);
  builder.extra_roots = locations.extra_roots;
  // Downloaded programs are run: never accept them over plain http, not even
  // after a redirect.
  builder.redirect_policy = [](const net::RedirectAttempt& attempt) {
    if (attempt.target.scheme() != "https") return net::RedirectDecision::fail("refusing a redirect away from https");
    // Fails once ten earlier hops are recorded, which bounds a redirect loop.
    if (attempt.previous.size() >= 10) return net::RedirectDecision::fail("too many redirects");
    return net::RedirectDecision::follow();
  };
  return builder.build();
}

std::expected<core::Bytes, std::string> download_program(const ReleaseLocations& locations, const std::string& url,
                                                         const DownloadMessages& messages) {
  auto client = download_client(locations);
  if (!client) return std::unexpected("Could not create HTTP client: " + client.error());
  // The first URL is checked here, because the redirect policy sees only redirect targets.
  if (!url.starts_with("https://"))
    return std::unexpected(std::string(messages.send) + "refusing to download a program over plain http");
  net::HttpRequest request;
  request.url = url;
  auto response = client->send(std::move(request));
  if (!response) return std::unexpected(std::string(messages.send) + response.error().text());
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(std::string(messages.status) + net::status_with_reason(response->status()));
  core::Bytes body;
  // Chunks are appended until next_chunk yields an empty value at the body's end; a read error
  // discards everything gathered so far.
  while (true) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(std::string(messages.read) + chunk.error().text());
    if (!*chunk) break;
    body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
  }
  return body;
}

}  // namespace quillmor::servers
