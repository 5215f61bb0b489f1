#pragma once
// The ArcGIS REST proxy: `fetch_arcgis_response` carries one request of the
// page to an ArcGIS REST service (a GET, a form-encoded edit or a multipart
// attachment upload) under fixed rules for writes, access tokens and
// redirects, and answers its status and body (attachment downloads in
// base64). Requests are registered by the page's identifier so that
// `cancel_arcgis_request` can stop them.
//
// A URL's query may carry an access token: no message this proxy makes ever
// holds the request URL.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/runtime.h"
#include "core/bytes.h"
#include "net/http_client.h"
#include "net/request_registry.h"
#include "net/url.h"

namespace quillmor::net {

// Running ArcGIS requests by page-chosen identifier.
struct ArcGISRequests : RequestRegistry {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::arcgis_http::ArcGISRequests";
};

// Edit bodies and response bodies: 64 MiB each.
inline constexpr std::uint64_t kArcGISBodyLimit = 64ull * 1024 * 1024;

// The write endpoint the last non-empty path segment names.
enum class ArcGISWriteKind { Read, FormWrite, AttachmentWrite };
ArcGISWriteKind arcgis_write_kind(const Url& url);
// A "token" query parameter with a non-empty value (names and values
// form-decoded).
bool has_token_parameter(const Url& url);
// …/<digits>/attachments/<digits>, empty segments dropped.
bool is_attachment_download(const Url& url);

// What the request sends: nothing (GET), a form text, or attachment bytes
// with their multipart content type.
struct ArcGISRequestBody {
  struct None {};
  struct Form {
    std::string text;
  };
  struct Attachment {
    core::Bytes bytes;
    std::string content_type;
  };
  std::variant<None, Form, Attachment> kind;

  // From the arguments `body`, `bodyBase64` and `contentType`; any other
  // combination, or bad base64, is "Invalid ArcGIS request body.".
  static std::expected<ArcGISRequestBody, std::string> from_arguments(std::optional<std::string> body,
                                                                      std::optional<std::string> body_base64,
                                                                      std::optional<std::string> content_type);
};

// A token needs https; then the outbound guard (which may look names up).
std::expected<void, std::string> check_arcgis_url(const Url& url);
// No redirect after a write URL, at most nine, a token-bearing chain stays
// on its https origin, and every target passes `check_arcgis_url`.
RedirectDecision arcgis_redirect_policy(const RedirectAttempt& attempt);
// The ArcGIS client, built once; its failure is kept for the process.
std::expected<HttpClient, std::string> arcgis_http_client();

// The request task: the answer as JSON text ({status, body | bodyBase64,
// contentType}) or a message.
runtime::Task<std::expected<std::string, std::string>> execute_arcgis_request(std::string url, ArcGISRequestBody body,
                                                                              AbortSignal abort);

// Derives the body, registers the request, signals `ready`, awaits it; the
// response record as JSON text, or a message.
runtime::Task<std::expected<std::string, std::string>> fetch_arcgis_response(
    RequestRegistry requests, std::string url, std::string request_id, std::optional<std::string> body,
    std::optional<std::string> body_base64, std::optional<std::string> content_type, shell::Channel ready);

}  // namespace quillmor::net
