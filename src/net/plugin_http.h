#pragma once
// The HTTP proxy for the scripts of plugin bundles (the user's web plugins of
// local/plugin_bundles, not the framework's plugins): `plugin_http_request`
// makes one request with the method, headers and body a bundle gives, under
// the outbound-address guard and 64 MiB limits each way, and answers the whole
// response with its body in base64. All these requests share one client whose
// cookie store lives as long as the process; cookies are sent back to their
// sites but never shown to the page.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "core/json.h"
#include "net/http_client.h"
#include "net/request_registry.h"

namespace quillmor::net {

// Running plugin requests by page-chosen identifier.
struct PluginHttpRequests : RequestRegistry {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::plugin_http::PluginHttpRequests";
};

// One request as the page describes it.
struct PluginHttpRequest {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // base64

  static std::expected<PluginHttpRequest, std::string> from_json(const core::Json& value);
};

inline constexpr std::uint64_t kPluginBodyLimit = 64ull * 1024 * 1024;

// The plugin client, built once; its failure is kept for the process.
std::expected<HttpClient, std::string> plugin_http_client();

// The response headers the page sees: lower-case names in the order of their
// first appearance with all values of a name together, without "set-cookie"
// and without values holding bytes other than tab or 32..126.
HeaderList page_visible_headers(const HeaderList& headers);

// The request task: the answer as JSON text or a message.
runtime::Task<std::expected<std::string, std::string>> execute_plugin_request(PluginHttpRequest request,
                                                                              AbortSignal abort);

// Registers the request, signals `ready`, awaits it; the response record as
// JSON text, or a message.
runtime::Task<std::expected<std::string, std::string>> plugin_http_request(RequestRegistry requests,
                                                                           PluginHttpRequest request,
                                                                           std::string request_id,
                                                                           shell::Channel ready);

}  // namespace quillmor::net
