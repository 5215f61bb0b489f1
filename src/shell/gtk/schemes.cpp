#include "shell/gtk/schemes.h"

#include <libsoup/soup.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "assets/asset_server.h"
#include "core/text.h"
#include "shell/bridge_script.h"
#include "shell/gtk/file_piece_stream.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/webview_window.h"
#include "shell/ipc_protocol.h"
#include "shell/local_file_response.h"
#include "shell/page_origin.h"
#include "shell/stream_gate.h"
#include "shell/stream_pacer.h"

namespace quillmor::shell::gtk {

namespace {

using ipc::HttpReply;

// Hands an answer whose body is `stream`, of `length` bytes, to the engine.
void finish_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, std::uint64_t length, int status,
                        const std::string& content_type, const std::vector<std::pair<std::string, std::string>>& extra) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page reads the type from the headers (the bridge tells JSON from bytes by it).
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Hands the reply to the engine. The body moves into the GBytes that the
// response stream reads from, so a large answer is never copied here.
void finish(WebKitURISchemeRequest* request, HttpReply reply) {
  auto* body = new ipc::Body(std::move(reply.body));
  auto bytes_of_body = ipc::body_bytes(*body);
  GBytes* bytes = g_bytes_new_with_free_func(bytes_of_body.data(), bytes_of_body.size(),
                                             [](gpointer owned) { delete static_cast<ipc::Body*>(owned); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_with_stream(request, stream, bytes_of_body.size(), reply.status, reply.content_type, reply.headers);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

HttpReply plain_reply(int status, std::string text, std::string origin) {
  return HttpReply{status, "text/plain", {{"Access-Control-Allow-Origin", std::move(origin)}}, std::move(text)};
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

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  const auto& context = app.context();
  auto served = assets::serve_app_asset(*context.assets, context.security.csp,
                                        context.security.dangerous_disable_asset_csp_modification,
                                        config::kAppOrigin, config::kAppOrigin, webkit_uri_scheme_request_get_uri(request));
  finish(request, HttpReply{served.status, served.content_type, std::move(served.headers), std::move(served.body)});
}

// Sends a decoded request on: an answer at once, or a call to dispatch.
void dispatch_decoded(GtkApp& app, WebKitURISchemeRequest* request, ipc::DecodedRequest decoded) {
  if (auto* dropped = std::get_if<ipc::Dropped>(&decoded)) return app.drop_request(request, dropped->why);
  if (auto* answer = std::get_if<HttpReply>(&decoded)) return finish(request, std::move(*answer));

  auto& call = std::get<CommandCall>(decoded);
  // The origin is the Origin header the engine set (the protocol put it in
  // the call); a request without one, or with "null" (a sandboxed frame, a
  // data: page), is never taken for the application's own page.
  auto window = app.window_of(webkit_uri_scheme_request_get_web_view(request));
  call.webview.label = window ? window->label() : std::string();
  // A document the app scheme did not serve (a blob: or data: document, an
  // error page) may carry the app's origin; it is still no app page.
  if (!window || !window->shows_app_page()) call.webview.origin = "null";
  g_object_ref(request);
  call.resolver = Resolver([request, origin = call.webview.origin](CommandReply answer) mutable {
    auto respond = [request, origin = std::move(origin), answer = std::move(answer)]() mutable {
      finish(request, ipc::encode_reply(std::move(answer), origin));
      g_object_unref(request);
    };
    // Synchronous commands answer on the main thread: respond at once.
    if (on_main_thread()) respond();
    else post_to_main(std::move(respond));
  });
  app.dispatch(std::move(call));
}

// One call's body, read on a worker thread (the engine hands it over as a
// stream) and decoded there, so that neither a large body nor its parsing
// holds the window's thread; reading stops just past the call's limit.
struct BodyRead {
  GtkApp* app;
  WebKitURISchemeRequest* request;  // referenced
  GInputStream* stream;             // referenced; none when the body is not read
  std::size_t limit;
  ipc::HttpRequest http;
  std::optional<ipc::DecodedRequest> decoded;
  // The call may be a write: until it is dispatched (and takes its turn),
  // a page loaded again waits for it as for any write.
  PendingWrites::Hold pending;

  ~BodyRead() {
    if (stream) g_object_unref(stream);
    g_object_unref(request);
  }
};

void read_and_decode(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto& read = *static_cast<BodyRead*>(data);
  if (read.stream) {
    std::vector<std::uint8_t> chunk(64 * 1024);
    while (read.http.body.size() <= read.limit) {
      gssize got = g_input_stream_read(read.stream, chunk.data(), chunk.size(), nullptr, nullptr);
      if (got <= 0) break;
      read.http.body.insert(read.http.body.end(), chunk.begin(), chunk.begin() + got);
    }
  }
  read.decoded = ipc::decode_request(std::move(read.http), read.app->invoke_key());
  g_task_return_boolean(task, TRUE);
}

void on_body_read(GObject*, GAsyncResult* result, gpointer) {
  auto& read = *static_cast<BodyRead*>(g_task_get_task_data(G_TASK(result)));
  dispatch_decoded(*read.app, read.request, std::move(*read.decoded));
}

void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  ipc::HttpRequest http{method ? method : "GET", webkit_uri_scheme_request_get_path(request), all_headers(request),
                        {}};
  // Nothing of a request without this launch's key is read or kept.
  auto screened = ipc::screen_request(http.method, http.path, http.headers, app.invoke_key());
  if (auto* dropped = std::get_if<ipc::Dropped>(&screened)) return app.drop_request(request, dropped->why);
  if (auto* answer = std::get_if<HttpReply>(&screened)) return finish(request, std::move(*answer));

  auto* read = new BodyRead{&app, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), nullptr,
                            std::get<ipc::ReadBody>(screened).limit, std::move(http), std::nullopt,
                            app.pending_writes().hold()};
  // A page other than the application's own has no grant, so admission
  // refuses its call whatever the body holds: the body is left unread.
  auto window = app.window_of(webkit_uri_scheme_request_get_web_view(request));
  auto origin = read->http.headers.find("origin");
  if (window && window->shows_app_page() && origin != read->http.headers.end() && is_own_origin(origin->second))
    read->stream = webkit_uri_scheme_request_get_http_body(request);
  else
    read->http.headers.erase("content-type");
  GTask* task = g_task_new(nullptr, nullptr, on_body_read, nullptr);
  g_task_set_task_data(task, read, [](gpointer held) { delete static_cast<BodyRead*>(held); });
  g_task_run_in_thread(task, read_and_decode);
  g_object_unref(task);
}

// What the engine may hold of the streams' pieces beyond what it held when
// they began, and how long a wait may last before that level counts as the
// new base (see StreamPacer).
constexpr std::size_t kEngineBacklogBudget = 16u << 20;
constexpr auto kPacerPatience = std::chrono::milliseconds(500);
// How long one look at the process's memory stands for the reads after it.
constexpr auto kResidentSampleLife = std::chrono::milliseconds(1);

// What the local-file scheme's handler works with: the application, the
// streams of files open at once with the requests waiting for their turn,
// and the pace of their reads (main thread).
struct AssetScheme {
  GtkApp& app;
  StreamGate streams{kMaxOpenAssetStreams};
  StreamPacer pacer{kEngineBacklogBudget, kPacerPatience};
  std::size_t resident = 0;
  StreamPacer::Clock::time_point sampled{};

  bool may_read() {
    const auto now = StreamPacer::Clock::now();
    if (now - sampled >= kResidentSampleLife) {
      auto bytes = anonymous_resident_bytes();
      // Without a reading there is nothing to pace by.
      if (!bytes) return true;
      resident = *bytes;
      sampled = now;
    }
    return pacer.may_read(resident, now);
  }

  void stream_closed() {
    streams.leave();
    if (streams.open() == 0) pacer.forget();
  }
};

// Answers a request for a local file of the scope; true when the answer is
// streamed from the file, whose closing the gate of streams then awaits.
bool answer_local_file(AssetScheme& scheme, WebKitURISchemeRequest* request, const std::string& own) {
  LocalFileResponse served;
  // Nothing thrown here may leave the engine's callback: it would end the
  // program. The request is answered once, whatever happened.
  try {
    std::string path = core::percent_decode(webkit_uri_scheme_request_get_path(request) + 1);
    served = serve_local_file(scheme.app.asset_scope(), path, request_header(request, "Range"));
  } catch (...) {
    constexpr std::string_view kFailed = "could not serve the file";
    served = LocalFileResponse{500, "text/plain", {}, core::Bytes(kFailed.begin(), kFailed.end()), std::nullopt};
  }
  served.headers.emplace_back("Access-Control-Allow-Origin", own);
  served.headers.emplace_back("Cache-Control", "no-store");
  if (!served.piece) {
    finish(request, HttpReply{served.status, served.content_type, std::move(served.headers), std::move(served.body)});
    return false;
  }
  // The file is streamed: the engine reads it a buffer at a time.
  const auto length = served.piece->length;
  GInputStream* stream = file_piece_stream_new(
      std::move(*served.piece),
      {.closed = [&scheme] { post_to_main([&scheme] { scheme.stream_closed(); }); },
       .may_read = [&scheme] { return scheme.may_read(); }});
  finish_with_stream(request, stream, length, served.status, served.content_type, served.headers);
  g_object_unref(stream);
  return true;
}

// Local files are served to the application's own documents only, and the
// engine names the requesting document's origin in the Origin header of a
// CORS request alone: a load without one (an image, a video, a style sheet;
// any frame of any origin can make those) is refused, as is one from another
// origin or while the web view shows no page of the application (a remote
// page in a popup, a blob: document). The application fetches local files
// (or loads images with crossorigin), which sends the header.
void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto& scheme = *static_cast<AssetScheme*>(data);
  auto& app = scheme.app;
  std::string own(config::kAppOrigin);
  auto origin = request_header(request, "Origin");
  // Nothing is kept by the engine's cache either: each request is judged anew.
  auto window = app.window_of(webkit_uri_scheme_request_get_web_view(request));
  if (!origin || *origin != own || !window || !window->shows_app_page()) {
    auto refused = plain_reply(403, "forbidden: not a page of the application", own);
    refused.headers.emplace_back("Cache-Control", "no-store");
    return finish(request, std::move(refused));
  }
  g_object_ref(request);
  // The file is opened when the request's turn comes (see StreamGate).
  scheme.streams.enter([&scheme, request, own = std::move(own)] {
    bool streamed = answer_local_file(scheme, request, own);
    g_object_unref(request);
    return streamed;
  });
}

// The text of member `name` of a message object, if it is a string.
std::optional<std::string> string_member(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return std::nullopt;
  JSCValue* member = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (jsc_value_is_string(member)) {
    gchar* chars = jsc_value_to_string(member);
    text = chars ? chars : "";
    g_free(chars);
  }
  g_object_unref(member);
  return text;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  // Only the relay in the top frame of an application page can post (see
  // bridge_script.h); it names the web view the shell told it it is in.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  auto label = string_member(value, "view");
  auto text = string_member(value, "message");
  auto window = label ? app.window_labelled(*label) : nullptr;
  if (!window || !text) return app.note_dropped("a script message", "named no web view of this application");
  auto decoded = ipc::decode_script_message(*text, app.invoke_key());
  if (auto* dropped = std::get_if<ipc::Dropped>(&decoded)) return app.note_dropped("a script message", dropped->why);
  if (auto* answer = std::get_if<ipc::ScriptAnswer>(&decoded)) return window->evaluate(std::move(answer->script));

  auto& message = std::get<ipc::ScriptCall>(decoded);
  auto& call = message.call;
  auto ok = message.ok_callback, error = message.error_callback;
  // The web view's committed page says which origin that was.
  const gchar* uri = webkit_web_view_get_uri(window->web_view());
  call.webview.label = window->label();
  call.webview.origin = window->shows_app_page() ? page_origin(uri ? uri : "") : "null";
  std::weak_ptr<GtkWebviewWindow> weak = window;
  call.resolver = Resolver([weak, ok, error](CommandReply answer) {
    if (auto target = weak.lock()) target->evaluate(ipc::encode_script_reply(answer, ok, error));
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
    // Local: only documents of a local scheme (the application's own pages)
    // may load from these schemes. The engine refuses any other document's
    // request itself, before a byte of its body reaches this process: a
    // remote frame's large body would otherwise be handed over whole first.
    webkit_security_manager_register_uri_scheme_as_local(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(context, std::string(config::kAppScheme).c_str(), on_app_scheme, &app,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), on_ipc_scheme, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), on_asset_scheme,
                                         new AssetScheme{app},
                                         [](gpointer held) { delete static_cast<AssetScheme*>(held); });
}

void connect_script_messages(GtkApp& app, WebKitUserContentManager* manager) {
  std::string signal = "script-message-received::" + std::string(kScriptMessageHandler);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), &app);
  // The handler lives in the bridge's own script world only.
  webkit_user_content_manager_register_script_message_handler_in_world(
      manager, std::string(kScriptMessageHandler).c_str(), std::string(kBridgeWorld).c_str());
}

}  // namespace quillmor::shell::gtk
