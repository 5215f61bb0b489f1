#pragma once
// The HTTP proxy for web plugins.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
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

}  // namespace quillmor::net
