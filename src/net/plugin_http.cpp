#include "net/plugin_http.h"

#include "shell/json_fields.h"

namespace quillmor::net {

std::expected<PluginHttpRequest, std::string> PluginHttpRequest::from_json(const core::Json& value) {
  shell::fields::RecordReader read(value);
  PluginHttpRequest request;
  request.url = read.text("url");
  request.method = read.text("method");
  request.headers = read.optional_pairs("headers");
  request.body = read.optional_text("body");
  return read.finish(std::move(request));
}

}  // namespace quillmor::net
