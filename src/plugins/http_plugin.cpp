/*
 * Runs page-initiated HTTP in steps that share the app's resource table. fetch parses
 * clientConfig, checks the URL against the carried scopes, and builds a client whose redirect
 * policy rechecks every hop. It stores the result as a PreparedFetch under a new rid. fetch_send
 * consumes that rid, sends the request, and stores the response as a FetchBody under a second rid,
 * which it returns with the head. fetch_read_body drains and releases that body. The cancel
 * commands release either handle, and fetch_cancel first trips the prepared request's abort
 * signal.
 */
#include "plugins/http_plugin.h"

#include "commands/command_wrappers.h"
#include "core/json_writer.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "plugins/resource_table.h"
#include "plugins/url_scope.h"

namespace quillmor::plugins {

namespace {
using commands::ArgReader;
using commands::AsyncContext;
using commands::Outcome;
using core::Json;
using runtime::Task;

// Stays in the table while its request is awaited, so fetch_cancel can still find it and trip the
// abort signal.
struct PreparedFetch : Resource {
  net::HttpRequest request;
  std::optional<net::HttpClient> client;
  net::AbortSignal abort = net::AbortSignal::make();
};

// The mutex keeps two concurrent reads from pulling chunks from the same response.
struct FetchBody : Resource {
  std::mutex mutex;
  std::optional<net::HttpResponse> response;
};

std::string refused(const std::string& url) { return "url not allowed on the configured scope: " + url; }

// Reads clientConfig straight from the JSON body instead of through the reader. The method
// defaults to GET and the url to an empty string.
Outcome prepare(ArgReader& a, shell::CommandCall& call) {
  const auto* body = std::get_if<Json>(&call.body);
  if (!body || !body->contains("clientConfig") || !(*body)["clientConfig"].is_object())
    return std::unexpected("invalid args `clientConfig` for command `" + call.command +
                           "`: missing required key clientConfig");
  (void)a;
  const auto& config = (*body)["clientConfig"];
  auto fetch = std::make_shared<PreparedFetch>();
  fetch->request.method = config.value("method", std::string("GET"));
  fetch->request.url = config.value("url", std::string());
  // A header entry that is not a pair of strings is silently dropped rather than failing the call.
  if (auto headers = config.find("headers"); headers != config.end() && headers->is_array())
    for (const auto& pair : *headers)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        fetch->request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  // A null or absent data means no body; anything else must parse as a byte array, or the call
  // fails.
  if (auto data = config.find("data"); data != config.end() && !data->is_null()) {
    auto bytes = core::parse_byte_array_json(*data);
    if (!bytes) return std::unexpected("invalid args `clientConfig` for command `" + call.command + "`: " + bytes.error());
    fetch->request.body = std::move(*bytes);
  }
  auto& app = *call.webview.app;
  // The URL is checked before any client is built, so a refused URL leaves nothing in the resource
  // table.
  auto lists = carried_scopes(app.context().access_control.get(), call.scope_ids);
  if (!lists) return std::unexpected(lists.error());
  auto admitted = url_in_scope(*lists, fetch->request.url);
  if (!admitted) return std::unexpected(admitted.error());
  if (!*admitted) return std::unexpected(refused(fetch->request.url));

  // Defaults to 20 when maxRedirections is absent.
  auto redirects = config.value("maxRedirections", 20u);
  net::HttpClientBuilder builder;
  if (auto connect = config.find("connectTimeout"); connect != config.end() && connect->is_number_unsigned())
    builder.connect_timeout = std::chrono::milliseconds(connect->get<std::uint64_t>());
  // The scope lists are copied into the policy, so it stays valid after this call returns.
  builder.redirect_policy = [lists = *lists, redirects](const net::RedirectAttempt& attempt) {
    // The hop limit is tested before scope: with maxRedirections 0 the first redirect stops. An
    // out-of-scope hop fails the request with the same message as a refused URL.
    if (attempt.previous.size() > redirects || redirects == 0) return net::RedirectDecision::stop();
    auto admitted_hop = url_in_scope(lists, attempt.target.text());
    if (!admitted_hop || !*admitted_hop) return net::RedirectDecision::fail(refused(attempt.target.text()));
    return net::RedirectDecision::follow();
  };
  auto client = builder.build();
  if (!client) return std::unexpected(client.error());
  fetch->client = std::move(*client);
  // The page gets only the numeric handle; the request stays server-side until fetch_send.
  return Json(resource_table(app).add(fetch));
}

// Repeated headers stay as separate [name, value] pairs; a status without a canonical reason gets
// an empty statusText.
Json head_of(const net::HttpResponse& response, std::uint32_t body_rid) {
  Json headers = Json::array();
  for (const auto& [name, value] : response.headers()) headers.push_back(Json::array({name, value}));
  return Json{{"status", response.status()},
              {"statusText", std::string(net::canonical_reason(response.status()).value_or(""))},
              {"url", response.url()},
              {"headers", headers},
              {"rid", body_rid}};
}

void send(shell::CommandCall& call) {
  commands::invoke_async(call, "{}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto rid = a.u32("rid");
    if (a.failed()) co_return commands::argument_failure(a);
    auto& table = resource_table(*ctx.call().webview.app);
    auto fetch = table.get<PreparedFetch>(rid);
    if (!fetch) co_return std::unexpected(invalid_resource(rid));
    auto response = co_await fetch->client->send_async(fetch->request, fetch->abort);
    // The prepared handle is closed whether or not the send succeeded, so a request can be sent
    // only once; a second fetch_send fails as an invalid resource.
    table.close(rid);
    if (!response) co_return std::unexpected(response.error().text());
    auto body = std::make_shared<FetchBody>();
    // The head is built with rid 0 while the response is still local, then given the body's real
    // rid once the response is moved into the table.
    auto head = head_of(*response, 0);
    body->response.emplace(std::move(*response));
    head["rid"] = table.add(body);
    co_return head;
  });
}

void read_body(shell::CommandCall& call) {
  commands::invoke_async(call, "{}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto rid = a.u32("rid");
    if (a.failed()) co_return commands::argument_failure(a);
    auto& table = resource_table(*ctx.call().webview.app);
    auto body = table.get<FetchBody>(rid);
    if (!body) co_return std::unexpected(invalid_resource(rid));
    // Chunks are appended until next_chunk yields an empty chunk; an error on any chunk fails the
    // read, and the bytes gathered so far are discarded.
    auto read = co_await ctx.blocking([&]() -> Outcome {
      std::lock_guard lock(body->mutex);
      core::Bytes all;
      while (body->response) {
        auto chunk = body->response->next_chunk();
        if (!chunk) return std::unexpected(chunk.error().text());
        if (!*chunk) break;
        all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
      }
      return all;
    });
    // The body handle is released on success and on failure alike, so a body can be read only
    // once.
    table.close(rid);
    if (!read) co_return std::unexpected(read.error());
    co_return std::move(*read);
  });
}

void fetch(shell::CommandCall& call) {
  commands::invoke_sync(call, [&call](ArgReader& a) { return prepare(a, call); });
}

// fetch_cancel aborts the prepared request; both release the handle.
template <bool abort>
void cancel(shell::CommandCall& call) {
  // Captures the app pointer by value rather than the call itself.
  commands::invoke_sync(call, [app = call.webview.app](ArgReader& a) -> Outcome {
    auto rid = a.u32("rid");
    if (a.failed()) return commands::argument_failure(a);
    auto& table = resource_table(*app);
    // Only fetch_cancel trips the signal, and only when the rid names a prepared request; both
    // variants then close the rid and answer null regardless.
    if (abort)
      if (auto fetch = table.get<PreparedFetch>(rid)) fetch->abort.abort();
    table.close(rid);
    return Json(nullptr);
  });
}
}  // namespace

shell::Plugin http_plugin() {
  return shell::Plugin{.name = "http",
                       .setup = nullptr,
                       .commands = {{"plugin:http|fetch", fetch},
                                    {"plugin:http|fetch_send", send},
                                    {"plugin:http|fetch_read_body", read_body},
                                    {"plugin:http|fetch_cancel", cancel<true>},
                                    {"plugin:http|fetch_cancel_body", cancel<false>}}};
}

}  // namespace quillmor::plugins
