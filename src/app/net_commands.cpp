// The command table's entries for outbound web access.
#include "app/command_table.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "net/arcgis_http.h"
#include "net/picked_folders.h"
#include "net/plugin_http.h"
#include "net/remote_download.h"
#include "net/url_fetch.h"

namespace quillmor::app {

namespace {

// The answer of each cancel command and of a folder pick that keeps no folder: JSON null.
const core::Json kNull = nullptr;

// Wraps text that is already JSON in the answer type that carries JSON text, as the plugin and
// ArcGIS request steps hand back.
commands::JsonText json_text(std::string text) { return {std::move(text)}; }

// {path, size}: the written file's path (null for the cache), or null when
// the save dialog was cancelled.
commands::JsonText finished_download_json(const std::optional<net::FinishedDownload>& finished) {
  if (!finished) return {"null"};
  const auto& path = finished->path;
  // The path is made UTF-8 lossily, so an odd byte in a file name still gives valid JSON; a
  // download kept in the cache answers {"path":null,"size":1024} for 1024 bytes.
  core::Json answer = {{"path", path ? core::Json(core::utf8_lossy(path->string())) : core::Json(nullptr)},
                       {"size", finished->size}};
  return {core::to_compact_json(answer)};
}

// A failed fetch's message; a URL check that could not be joined is worded
// by the command.
std::string fetch_failure_text(const AsyncContext& ctx, const net::FetchFailure& failure) {
  if (auto* join = std::get_if<runtime::JoinError>(&failure)) return ctx.join_failure_text(*join);
  // Any other failure holds its message as the string alternative; std::get would throw if it held
  // neither.
  return std::get<std::string>(failure);
}

// The answer written as JSON text: a large body on the blocking pool, so that
// writing it out never stalls a worker of the runtime.
template <class Write>
Task<Outcome> answer_written(AsyncContext& ctx, std::size_t body_size, Write write) {
  // Bodies up to 262144 bytes are written on the current thread; a 5 MB body goes to the pool. The
  // text can be about four times the body, since each byte becomes up to three digits and a comma.
  constexpr std::size_t kWrittenInPlace = 256 * 1024;
  if (body_size <= kWrittenInPlace) co_return json_text(write());
  // A task that could not be joined becomes this command's error instead of an answer.
  auto joined = co_await ctx.blocking(std::move(write));
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return json_text(std::move(*joined));
}

// {status, content_type, body}: the body as an array of byte values.
std::string fetched_response_json(const net::FetchedResponse& response) {
  // The status as a JSON number, then the content type as a JSON string or null when the response
  // had none.
  std::string out = "{\"status\":" + std::to_string(response.status) + ",\"content_type\":";
  out += response.content_type ? core::to_compact_json(*response.content_type) : "null";
  out += ",\"body\":";
  // Each byte becomes a JSON number, so two bytes 0 and 255 are written as [0,255].
  core::append_byte_array_json(out, response.body);
  out += "}";
  return out;
}

void invoke_fetch_url_response(CommandCall& call) {
  invoke_async(call, "Fetch task failed: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto url = a.text("url");
    auto timeout_secs = a.optional_u64("timeoutSecs");
    auto max_bytes = a.optional_u64("maxBytes");
    // All arguments are read before the check, so one failure reports the reader's error and no
    // fetch starts.
    if (a.failed()) co_return argument_failure(a);
    auto fetching = net::fetch_url_response(std::move(url), timeout_secs, max_bytes);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(fetch_failure_text(ctx, fetched.error()));
    // Taken before the next line moves the response into the closure.
    auto size = fetched->body.size();
    auto write = [response = std::move(*fetched)] { return fetched_response_json(response); };
    co_return co_await answer_written(ctx, size, std::move(write));
  });
}

void invoke_fetch_url_bytes(CommandCall& call) {
  invoke_async(call, "Tile fetch task failed: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto url = a.text("url");
    auto timeout_secs = a.optional_u64("timeoutSecs");
    auto max_bytes = a.optional_u64("maxBytes");
    if (a.failed()) co_return argument_failure(a);
    auto fetching = net::fetch_url_bytes(std::move(url), timeout_secs, max_bytes);
    auto body = co_await std::move(fetching);
    if (!body) co_return std::unexpected(fetch_failure_text(ctx, body.error()));
    // A raw body: as JSON byte values it took four times its size more.
    co_return commands::Answer(std::move(*body));
  });
}

void invoke_resolve_url_redirect(CommandCall& call) {
  invoke_async(call, "URL resolve task failed: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto url = a.text("url");
    if (a.failed()) co_return argument_failure(a);
    // A named closure: g++ 12 mishandles a capturing temporary inside co_await.
    auto resolve = [url = std::move(url)] { return net::resolve_url_redirect(url); };
    // Named and awaited separately for the same reason as the closure above.
    auto resolving = ctx.blocking(std::move(resolve));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    // The resolved URL is answered as a JSON string literal, quotes and escapes included.
    co_return answer_of(std::move(*resolved), [](const std::string& template_url) {
      return json_text(core::to_compact_json(template_url));
    });
  });
}

void invoke_plugin_http_request(CommandCall& call) {
  invoke_async(call, "Request cancelled.", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    auto request = a.record<net::PluginHttpRequest>("request");
    auto id = a.text("requestId");
    auto ready = a.channel("ready");
    auto requests = a.state<net::PluginHttpRequests>("requests");
    if (a.failed()) co_return argument_failure(a);
    // The same PendingHttpRequests state is what cancel_plugin_http_request reaches with this
    // requestId.
    auto step = net::plugin_http_request(*requests, std::move(request), std::move(id), std::move(ready));
    co_return answer_of(co_await std::move(step), json_text);
  });
}

void invoke_cancel_plugin_http_request(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto id = a.text("requestId");
    auto requests = a.state<net::PluginHttpRequests>("requests");
    if (a.failed()) return argument_failure(a);
    // The answer is null whenever the arguments are valid, whether or not anything was cancelled.
    requests->cancel(id);
    return kNull;
  });
}

void invoke_fetch_arcgis_response(CommandCall& call) {
  invoke_async(call, "ArcGIS request cancelled.", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    auto url = a.text("url");
    auto id = a.text("requestId");
    auto body = a.optional_text("body");
    // Both body forms are optional and passed on as they are.
    auto body_base64 = a.optional_text("bodyBase64");
    auto content_type = a.optional_text("contentType");
    auto ready = a.channel("ready");
    auto requests = a.state<net::ArcGISRequests>("requests");
    if (a.failed()) co_return argument_failure(a);
    auto step = net::fetch_arcgis_response(*requests, std::move(url), std::move(id), std::move(body),
                                                  std::move(body_base64), std::move(content_type), std::move(ready));
    co_return answer_of(co_await std::move(step), json_text);
  });
}

void invoke_cancel_arcgis_request(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto id = a.text("requestId");
    auto requests = a.state<net::ArcGISRequests>("requests");
    if (a.failed()) return argument_failure(a);
    requests->cancel(id);
    return kNull;
  });
}

void invoke_download_remote_file(CommandCall& call) {
  // The identifier is claimed here, on the calling thread, before the task
  // starts: a cancel the page sends right after this call finds it.
  auto claim = [&call]() -> std::optional<net::DownloadClaim> {
    // The claim reads its arguments with its own reader; if they fail, the claim is empty and the
    // task's reader below reports the failure.
    ArgReader early(call);
    auto id = early.text("requestId");
    auto downloads = early.state<net::RemoteDownloads>("downloads");
    if (early.failed()) return std::nullopt;
    // Claiming before invoke_async is what lets a cancel sent right after the call find this id.
    return net::claim_download_id(*downloads, id);
  }();
  // Mutable, so the claim can be moved once more into the download step.
  invoke_async(call, "The download task failed: {}",
               [claim = std::move(claim)](ArgReader& a, AsyncContext&) mutable -> Task<Outcome> {
    auto request = a.record<net::RemoteDownloadRequest>("request");
    auto id = a.text("requestId");
    auto progress = a.channel("progress");
    auto downloads = a.state<net::RemoteDownloads>("downloads");
    if (a.failed()) co_return argument_failure(a);
    auto step = net::download_remote_file(a.app(), *downloads, std::move(request), std::move(id), std::move(claim),
                                                 std::move(progress));
    // Null when the save dialog was cancelled, else the written path and size.
    co_return answer_of(co_await std::move(step), finished_download_json);
  });
}

void invoke_cancel_remote_download(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto id = a.text("requestId");
    auto downloads = a.state<net::RemoteDownloads>("downloads");
    if (a.failed()) return argument_failure(a);
    // Reaches the same downloads state as download_remote_file, under the same requestId.
    downloads->cancel(id);
    return kNull;
  });
}

void invoke_take_cached_download(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto id = a.text("requestId");
    auto downloads = a.state<net::RemoteDownloads>("downloads");
    if (a.failed()) return argument_failure(a);
    return answer_of(net::take_cached_download(*downloads, id));
  });
}

void invoke_pick_download_folder(CommandCall& call) {
  invoke_async(call, "Could not open the folder picker: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto downloads = a.state<net::RemoteDownloads>("downloads");
    if (a.failed()) co_return argument_failure(a);
    shell::App& app = *a.app();
    // The dialog waits on the blocking pool, and the closure captures only a reference to the
    // application.
    auto picking = ctx.blocking([&app] {
      shell::OpenDialog dialog;
      dialog.directory = true;
      return app.dialogs().pick(dialog);
    });
    auto picked = co_await std::move(picking);
    // The pool task itself failed; the check below is the dialog's own failure.
    if (!picked) co_return std::unexpected(std::move(picked.error()));
    if (!*picked) co_return std::unexpected("Could not open the folder picker: " + picked->error());
    co_return answer_of(net::remember_picked_folder(*downloads, **picked),
                        [](const std::optional<net::PickedFolder>& folder) {
                          // A folder it does not keep answers null; a kept one answers its id and
                          // its path as UTF-8.
                          if (!folder) return kNull;
                          return core::Json{{"id", folder->id}, {"path", core::utf8_lossy(folder->path)}};
                        });
  });
}

void invoke_write_file_to_folder(CommandCall& call) {
  invoke_async(call, "Write task failed: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto downloads = a.state<net::RemoteDownloads>("downloads");
    if (a.failed()) co_return argument_failure(a);
    // The target folder, file name and subfolder come from the request headers, and the file's
    // bytes are the raw body, not a JSON argument.
    auto request = a.raw_request();
    auto write = net::folder_write_of(*downloads, request.headers, std::move(request.body));
    if (!write) co_return std::unexpected(std::move(write.error()));
    // write is captured by reference: it lives in the coroutine frame until the awaited write
    // ends.
    auto writing = ctx.blocking(
        [&write] { return net::write_into_folder(write->folder, write->file_name, write->subfolder, write->bytes); });
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return answer_of(std::move(*written), [](const net::WrittenFile& file) {
      // The written file's path and size in bytes.
      return core::Json{{"path", file.path}, {"size", file.size}};
    });
  });
}

// The cancel and take commands run Sync; every command that fetches, downloads, picks or writes
// runs Async.
constexpr CommandEntry kEntries[] = {
    {"fetch_url_response", Run::Async, invoke_fetch_url_response},
    {"fetch_url_bytes", Run::Async, invoke_fetch_url_bytes},
    {"resolve_url_redirect", Run::Async, invoke_resolve_url_redirect},
    {"plugin_http_request", Run::Async, invoke_plugin_http_request},
    {"cancel_plugin_http_request", Run::Sync, invoke_cancel_plugin_http_request},
    {"fetch_arcgis_response", Run::Async, invoke_fetch_arcgis_response},
    {"cancel_arcgis_request", Run::Sync, invoke_cancel_arcgis_request},
    {"download_remote_file", Run::Async, invoke_download_remote_file},
    {"cancel_remote_download", Run::Sync, invoke_cancel_remote_download},
    {"take_cached_download", Run::Sync, invoke_take_cached_download},
    {"pick_download_folder", Run::Async, invoke_pick_download_folder},
    {"write_file_to_folder", Run::Async, invoke_write_file_to_folder},
};

}  // namespace

// A view over the static table, which lives for the whole program.
std::span<const CommandEntry> net_commands() { return kEntries; }

}  // namespace quillmor::app
