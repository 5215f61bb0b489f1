#pragma once
// The settings every guarded outgoing client gets (`HttpClientSettings`): the
// User-Agent "Quillmor Desktop", a 4-second connect time-out, the guarded
// resolver `SafeResolver` with a socket-address check, the owner's redirect
// policy, extra root certificates from QUILLMOR_HTTP_CA_CERT and a client
// identity from QUILLMOR_HTTP_CLIENT_CERT (PEM, or PKCS#12 with
// QUILLMOR_HTTP_CLIENT_CERT_PASSWORD). Also the shared fetch client, built
// once on first use and kept with its outcome for the process.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace quillmor::net {

inline constexpr std::string_view kUserAgent = "Quillmor Desktop";
inline constexpr std::chrono::seconds kConnectTimeout{4};

// Sets the default User-Agent; the only setting plain clients take from here.
HttpClientBuilder& apply_user_agent(HttpClientBuilder& builder);

// Every CERTIFICATE block of the PEM file named by QUILLMOR_HTTP_CA_CERT.
std::expected<std::vector<TlsCertificate>, std::string> add_extra_ca_roots();
// The identity named by QUILLMOR_HTTP_CLIENT_CERT, if any.
std::expected<std::optional<ClientIdentity>, std::string> apply_client_identity();

// The name resolver of the guarded clients: the system's addresses without
// the refused ones; the refusal message when none is left.
struct SafeResolver {
  std::expected<std::vector<IpAddress>, std::string> operator()(const std::string& host, std::uint16_t port) const;
};

// A builder with all of the settings and `policy`; the caller adds its own
// settings and builds.
std::expected<HttpClientBuilder, std::string> configure_http_client(RedirectPolicy policy);

// The shared fetch client: 30-second default time-out, `fetch_redirect_policy`.
std::expected<HttpClient, std::string> build_shared_http_client();
// A handle to the kept shared client, or the kept build failure.
std::expected<HttpClient, std::string> shared_http_client();

}  // namespace quillmor::net
