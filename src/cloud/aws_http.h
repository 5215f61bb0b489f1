#pragma once
// The blocking HTTP clients of the AWS credential sources and the small
// request and reply helpers they share. None of these clients is guarded:
// they reach AWS's own endpoints and the compute environment's link-local
// metadata services, which the outbound-address guard would refuse.
#include <chrono>
#include <expected>
#include <string>

#include "core/bytes.h"
#include "core/json.h"
#include "net/http_client.h"

namespace quillmor::cloud {

// A client for AWS services: the given whole-request time-out and the
// product User-Agent; proxies and redirects as the HTTP client does them.
std::expected<net::HttpClient, std::string> aws_http_client_with_timeout(std::chrono::milliseconds timeout);
// The SSO OIDC and portal client: 20 s per request.
std::expected<net::HttpClient, std::string> aws_http_client();
// A client for the container and instance metadata endpoints: it never uses
// a proxy and never follows a redirect (a redirect answer is final), so the
// credentials and tokens of these link-local services go nowhere else.
std::expected<net::HttpClient, std::string> metadata_http_client(std::chrono::milliseconds timeout);

// A POST of `body` as compact JSON with Content-Type "application/json".
net::HttpRequest post_json(std::string url, const core::Json& body);

// The whole body, or the HTTP client's error text.
std::expected<core::Bytes, std::string> read_body_bytes(net::HttpResponse& response);
// The whole body as text (invalid UTF-8 replaced), or the client's error text.
std::expected<std::string, std::string> read_body_text(net::HttpResponse& response);

}  // namespace quillmor::cloud
