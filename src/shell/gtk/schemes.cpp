#include "shell/gtk/schemes.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "assets/asset_server.h"
#include "core/json_writer.h"
#include "shell/bridge_script.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/main_thread.h"
#include "core/text.h"
#include "shell/gtk/webview_window.h"
#include "shell/local_file_response.h"

namespace quillmor::shell::gtk {

namespace {

struct Reply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  core::Bytes body;
};

void finish(WebKitURISchemeRequest* request, Reply reply) {
  auto size = static_cast<gint64>(reply.body.size());
  auto* data = new core::Bytes(std::move(reply.body));
  GBytes* bytes = g_bytes_new_with_free_func(data->data(), data->size(),
                                             [](gpointer owned) { delete static_cast<core::Bytes*>(owned); }, data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page reads the type from the headers (the bridge tells JSON from bytes by it).
  soup_message_headers_replace(headers, "Content-Type", reply.content_type.c_str());
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::optional<std::string> request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return std::nullopt;
  const char* value = soup_message_headers_get_one(headers, name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

Headers all_headers(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer target) {
        (*static_cast<Headers*>(target))[core::ascii_lower(name)] = value;
      },
      &out);
  return out;
}

core::Bytes read_body(WebKitURISchemeRequest* request) {
  core::Bytes body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  std::uint8_t chunk[16384];
  for (;;) {
    gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (got <= 0) break;
    body.insert(body.end(), chunk, chunk + got);
  }
  g_object_unref(stream);
  return body;
}

// The page's origin, as the engine tells it: the Origin header of the
// request, or the origin of the web view's current page.
std::string origin_of(WebKitURISchemeRequest* request) {
  if (auto origin = request_header(request, "Origin"); origin && *origin != "null") return *origin;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const gchar* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin = std::string(g_uri_get_scheme(parsed)) + "://" + (g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "");
  if (g_uri_get_port(parsed) > 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
  g_uri_unref(parsed);
  return origin;
}

Reply reply_of(const CommandReply& answer, const std::string& origin) {
  Reply reply;
  reply.headers.emplace_back("Access-Control-Allow-Origin", origin);
  switch (answer.kind) {
    case CommandReply::Kind::Value:
      reply.content_type = "application/json";
      reply.body.assign(answer.json_text.begin(), answer.json_text.end());
      break;
    case CommandReply::Kind::Raw:
      reply.content_type = "application/octet-stream";
      reply.body = answer.bytes;
      break;
    case CommandReply::Kind::Error: {
      reply.status = 400;
      reply.content_type = "application/json";
      auto text = core::to_compact_json(answer.error);
      reply.body.assign(text.begin(), text.end());
      break;
    }
  }
  return reply;
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  const auto& context = app.context();
  auto served = assets::serve_app_asset(*context.assets, context.security.csp,
                                        context.security.dangerous_disable_asset_csp_modification,
                                        config::kAppOrigin, config::kAppOrigin, webkit_uri_scheme_request_get_uri(request));
  finish(request, Reply{served.status, served.content_type, std::move(served.headers), std::move(served.body)});
}

void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  std::string origin = origin_of(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") {
    auto asked = request_header(request, "Access-Control-Request-Headers");
    finish(request, Reply{204, "text/plain",
                          {{"Access-Control-Allow-Origin", origin},
                           {"Access-Control-Allow-Methods", "POST"},
                           {"Access-Control-Allow-Headers", asked.value_or("Content-Type, Quillmor-Invoke-Key")},
                           {"Access-Control-Max-Age", "600"}},
                          {}});
    return;
  }
  auto key = request_header(request, "Quillmor-Invoke-Key");
  if (!key || !app.invoke_key().matches(*key)) {
    app.drop_request(request);
    return;
  }
  CommandCall call;
  call.command = core::percent_decode(webkit_uri_scheme_request_get_path(request) + 1);
  call.headers = all_headers(request);
  auto body = read_body(request);
  if (call.headers["content-type"].starts_with("application/json")) {
    auto parsed = core::parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!parsed) {
      finish(request, reply_of(CommandReply::of_error("IPC: the arguments are not valid JSON: " + parsed.error()),
                               origin));
      return;
    }
    call.body = std::move(*parsed);
  } else {
    call.body = std::move(body);
  }
  auto window = app.window_of(webkit_uri_scheme_request_get_web_view(request));
  call.webview.label = window ? window->label() : std::string();
  call.webview.origin = origin;
  g_object_ref(request);
  call.resolver = Resolver([request, origin](CommandReply answer) {
    auto respond = [request, origin, answer = std::move(answer)] {
      finish(request, reply_of(answer, origin));
      g_object_unref(request);
    };
    // Synchronous commands answer on the main thread: respond at once.
    if (on_main_thread()) respond();
    else post_to_main(std::move(respond));
  });
  app.dispatch(std::move(call));
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  std::string origin = origin_of(request);
  std::string path = core::percent_decode(webkit_uri_scheme_request_get_path(request) + 1);
  auto served = serve_local_file(app.asset_scope(), path, request_header(request, "Range"));
  served.headers.emplace_back("Access-Control-Allow-Origin", origin);
  finish(request, Reply{served.status, served.content_type, std::move(served.headers), std::move(served.body)});
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_string(value);
  auto message = core::parse_json(text ? text : "");
  g_free(text);
  if (!message || !message->is_object()) return;
  auto key = message->value("key", std::string());
  if (!app.invoke_key().matches(key)) {
    std::fputs("IPC: dropped a script message that did not carry this launch's invoke key\n", stderr);
    return;
  }
  // Script messages do not say which view sent them; the bridge only runs in
  // the main window's own pages.
  auto main = std::dynamic_pointer_cast<GtkWebviewWindow>(app.window("main"));
  if (!main) return;
  CommandCall call;
  call.command = message->value("cmd", std::string());
  auto payload = message->find("payload");
  if (payload == message->end()) {
    call.body = core::Json::object();
  } else if (message->value("bytes", false)) {
    auto bytes = core::parse_byte_array_json(*payload);
    call.body = bytes ? std::move(*bytes) : core::Bytes{};
  } else {
    call.body = *payload;
  }
  if (auto headers = message->find("headers"); headers != message->end() && headers->is_object())
    for (const auto& [name, header] : headers->items())
      if (header.is_string()) call.headers[core::ascii_lower(name)] = header.get<std::string>();
  call.webview.label = main->label();
  const gchar* uri = webkit_web_view_get_uri(main->web_view());
  call.webview.origin = uri && std::string_view(uri).starts_with(config::kAppOrigin) ? std::string(config::kAppOrigin)
                                                                                      : std::string();
  auto ok = message->value("callback", std::uint64_t{0});
  auto error = message->value("error", std::uint64_t{0});
  std::weak_ptr<GtkWebviewWindow> weak = main;
  call.resolver = Resolver([weak, ok, error](CommandReply answer) {
    auto window = weak.lock();
    if (!window) return;
    std::string answered;
    if (answer.kind == CommandReply::Kind::Value) answered = answer.json_text;
    else if (answer.kind == CommandReply::Kind::Raw)
      answered = "{\"__quillmorBytes\":" + core::byte_array_json(answer.bytes) + "}";
    else answered = core::to_compact_json(answer.error);
    window->evaluate("window.__QUILLMOR_INTERNALS__.runCallback(" +
                     std::to_string(answer.kind == CommandReply::Kind::Error ? error : ok) + ", " + answered + ");");
  });
  app.dispatch(std::move(call));
}

}  // namespace

void register_schemes(GtkApp& app) {
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {config::kAppScheme, kIpcScheme, kAssetScheme}) {
    std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(context, std::string(config::kAppScheme).c_str(), on_app_scheme, &app,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), on_ipc_scheme, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), on_asset_scheme, &app, nullptr);
}

void connect_script_messages(GtkApp& app, WebKitUserContentManager* manager) {
  std::string signal = "script-message-received::" + std::string(kScriptMessageHandler);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), &app);
  webkit_user_content_manager_register_script_message_handler(manager, std::string(kScriptMessageHandler).c_str());
}

}  // namespace quillmor::shell::gtk
