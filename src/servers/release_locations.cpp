#include "servers/release_locations.h"

#include <chrono>

#include "net/client_settings.h"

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
    if (attempt.previous.size() >= 10) return net::RedirectDecision::fail("too many redirects");
    return net::RedirectDecision::follow();
  };
  return builder.build();
}

}  // namespace quillmor::servers
