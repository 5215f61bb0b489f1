// The command table's entries for local servers and PostGIS tiles.
#include "app/command_table.h"
#include "core/json_writer.h"
#include "postgis_tiles/connection_settings.h"
#include "postgis_tiles/tile_commands.h"
#include "core/text.h"
#include "runtime/runtime.h"
#include "servers/child_supervision.h"
#include "servers/martin_install.h"
#include "servers/jupyter_server.h"
#include "servers/martin_server.h"
#include "servers/sidecar_server.h"
#include "servers/server_states.h"

namespace quillmor::app {

namespace {

// A JSON null shared by the commands that answer nothing and by blocking_answer for bodies whose
// result has no record.
const core::Json kNull = nullptr;

// Maps each table to an object with camelCase keys, in listing order; an empty listing answers an
// empty array, not null.
core::Json spatial_tables_json(const std::vector<postgis_tiles::SpatialTable>& tables) {
  core::Json list = core::Json::array();
  for (const auto& table : tables)
    list.push_back(core::Json{{"schema", table.schema},
                              {"table", table.table},
                              {"geometryColumn", table.geometry_column},
                              {"geometryType", table.geometry_type},
                              {"srid", table.srid}});
  return list;
}

// {layer, bounds (when known), fields: {name: type}}.
commands::JsonText source_info_json(const postgis_tiles::SourceInfo& info) {
  // Assignment by name means a field name listed twice keeps the type given last.
  core::Json fields = core::Json::object();
  for (const auto& [name, type] : info.fields) fields[name] = type;
  // Written as text rather than as one Json value, so that write_bounds_member can put its member
  // between layer and fields.
  std::string text = "{\"layer\":" + core::to_compact_json(core::Json(info.layer));
  core::write_bounds_member(text, false, info.bounds);
  text += ",\"fields\":" + core::to_compact_json(fields) + "}";
  return {std::move(text)};
}

// Runs a server's blocking body on the blocking pool and answers its record
// as JSON (null for a body without one), or its message.
template <class Work>
Task<Outcome> blocking_answer(AsyncContext& ctx, Work work) {
  // Named, not temporaries inside co_await: g++ 12 may destroy those twice.
  auto step = ctx.blocking(std::move(work));
  // done has two layers: the outer expected says whether the pool ran the job, the inner one is
  // the server body's own result.
  auto done = co_await std::move(step);
  // The job itself did not complete on the pool; its error is answered as it is.
  if (!done) co_return std::unexpected(done.error());
  // The body ran but returned an error message, which becomes the answer.
  if (!*done) co_return std::unexpected(done->error());
  // Chosen at compile time from the body's value type: a void result, such as a stop's, answers
  // null; any other type must offer to_json.
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(*done)>::value_type>) co_return kNull;
  else co_return (*done)->to_json();
}

// Every argument is read before a.failed() is checked once, and the awaited tables are then mapped
// by spatial_tables_json.
void invoke_postgis_tiles_list_sources(CommandCall& call) {
  invoke_async(call, "", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    auto state = a.state<postgis_tiles::PostgisTilesState>("state");
    auto connection = a.text("connection");
    auto default_srid = a.optional_text("defaultSrid");
    if (a.failed()) co_return argument_failure(a);
    auto listing = postgis_tiles::postgis_tiles_list_sources(state, std::move(connection), std::move(default_srid));
    co_return answer_of(co_await std::move(listing), spatial_tables_json);
  });
}

// Same shape as the listing: the state and a source request record go in, and source_info_json
// builds the answer text.
void invoke_postgis_tiles_source_info(CommandCall& call) {
  invoke_async(call, "", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    auto state = a.state<postgis_tiles::PostgisTilesState>("state");
    auto source = a.record<postgis_tiles::PostgisTileSourceRequest>("source");
    if (a.failed()) co_return argument_failure(a);
    auto describing = postgis_tiles::postgis_tiles_source_info(state, std::move(source));
    co_return answer_of(co_await std::move(describing), source_info_json);
  });
}

void invoke_postgis_tiles_tile(CommandCall& call) {
  // Starts on a worker; once its connection's socket wakes it, the tile is
  // read and answered on that connection's own thread.
  invoke_async(call, "", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    auto state = a.state<postgis_tiles::PostgisTilesState>("state");
    auto source = a.record<postgis_tiles::PostgisTileSourceRequest>("source");
    // Read as unsigned 32-bit numbers and passed unchanged to postgis_tiles_tile.
    auto z = a.u32("z");
    auto x = a.u32("x");
    auto y = a.u32("y");
    if (a.failed()) co_return argument_failure(a);
    auto rendering = postgis_tiles::postgis_tiles_tile(state, std::move(source), z, x, y);
    // A tile without features answers no bytes.
    co_return answer_of(co_await std::move(rendering), [](std::optional<core::Bytes> tile) {
      // An absent tile becomes an empty byte answer rather than null, so the page always receives
      // bytes.
      return commands::Answer(std::move(tile).value_or(core::Bytes{}));
    });
  });
}

// With no connection given, the empty optional is passed on as it is. The call is not awaited, and
// the command answers null.
void invoke_postgis_tiles_disconnect(CommandCall& call) {
  invoke_async(call, "", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    auto state = a.state<postgis_tiles::PostgisTilesState>("state");
    auto connection = a.optional_text("connection");
    if (a.failed()) co_return argument_failure(a);
    postgis_tiles::postgis_tiles_disconnect(*state, connection);
    co_return kNull;
  });
}

// The format string is what invoke_async answers with when the startup task cannot be joined.
void invoke_start_martin_server(CommandCall& call) {
  invoke_async(call, "Could not join Martin startup task: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto connection = a.text("connectionString");
    auto default_srid = a.optional_text("defaultSrid");
    if (a.failed()) co_return argument_failure(a);
    // The body runs later on a pool thread, so it captures the app handle and moves the strings in
    // rather than referring to this frame.
    auto answer = blocking_answer(ctx, [app = a.app(), connection = std::move(connection),
                                        default_srid = std::move(default_srid)] {
      // Trimmed once, so the start and connection_secrets see the same text; for example, " host=h
      // dbname=d " becomes "host=h dbname=d".
      std::string trimmed(core::trim_white_space(connection));
      return servers::start_martin_server(*app, trimmed, default_srid, postgis_tiles::connection_secrets(trimmed));
    });
    co_return co_await std::move(answer);
  });
}

// Registered as Sync: the state argument is read only to check it, and the stop itself runs off
// the main thread.
void invoke_stop_martin_server(CommandCall& call) {
  ArgReader a(call);
  a.state<servers::MartinServerState>("state");
  // Bad arguments resolve the call at once with the failure reply, and no stop is attempted.
  if (a.failed()) return call.resolver.resolve(commands::reply_of(argument_failure(a)));
  answer_off_main_thread(call, [](shell::App& app) -> Outcome {
    auto stopped = servers::stop_martin_server(app);
    if (!stopped) return std::unexpected(stopped.error());
    return kNull;
  });
}

// Answers {path, downloaded}. The path goes through utf8_lossy, so a file name that is not UTF-8
// still gives valid JSON text.
void invoke_ensure_martin_binary(CommandCall& call) {
  answer_off_main_thread(call, [](shell::App& app) -> Outcome {
    auto binary = servers::ensure_martin_binary(app);
    if (!binary) return std::unexpected(binary.error());
    core::Json answer = core::Json::object();
    answer["path"] = core::utf8_lossy(binary->path.string());
    answer["downloaded"] = binary->downloaded;
    return answer;
  });
}

// Sent to the pages when a recorded server child ended on its own:
// {"server": "processing" or "notebook", "message"}.
constexpr char kServerEndedEvent[] = "local-server-ended";
// The polling period of follow_server_child, so a child's own end is noticed within about half a
// second.
constexpr auto kEndLookInterval = std::chrono::milliseconds(500);

// Follows the recorded child `pid` until it ends on its own: it is then
// reaped at once (never left a zombie until the next start), its process
// group stopped, and the pages told, so the Servers panel shows the real
// state. Ends quietly once the child is no longer recorded (a stop took it)
// or the application is gone.
template <class State>
Task<void> follow_server_child(std::weak_ptr<shell::App> app, std::weak_ptr<State> state, std::mutex State::*mutex,
                               pid_t pid, std::string server, std::string ended_text) {
  for (;;) {
    co_await runtime::sleep(kEndLookInterval);
    // Only a weak reference is held between polls, so following never keeps the state alive; once
    // the state is gone the loop ends.
    auto held = state.lock();
    if (!held) co_return;
    // A fresh slot each round, filled by take_if_ended when the child ended; it is shared so that
    // the blocking stop below keeps it alive.
    auto ended = std::make_shared<servers::ChildSlot>();
    std::string status;
    servers::ChildLook look;
    {
      // The lock covers only the look, not the sleep or the group stop, so start and stop commands
      // are not held up by a follower.
      std::lock_guard lock((*held).*mutex);
      look = servers::take_if_ended(held->child, pid, *ended, status);
    }
    if (look == servers::ChildLook::NotRecorded) co_return;
    if (look == servers::ChildLook::Running) continue;
    // Stopping the process group can block, so it runs through runtime::blocking, and its result
    // is ignored.
    auto stopped = runtime::blocking([ended] { servers::stop_group_child(*ended); });
    (void)co_await std::move(stopped);
    // The event goes out only while the application exists; its message is ended_text followed by
    // the status that take_if_ended wrote.
    if (auto owner = app.lock())
      (void)owner->emit(kServerEndedEvent, core::Json{{"server", server}, {"message", ended_text + status}});
    co_return;
  }
}

// After a start: follows the child the start recorded, when it recorded a
// new one (a start that found its server running, or adopted one, did not).
template <class State>
void follow_new_child(const std::shared_ptr<shell::App>& app, std::mutex State::*mutex, std::optional<pid_t> before,
                      std::string server, std::string ended_text) {
  auto state = servers::managed_state<State>(*app);
  std::optional<pid_t> now;
  {
    std::lock_guard lock((*state).*mutex);
    now = servers::recorded_pid(state->child);
  }
  // No pid, or the same pid as before the start, means no new child: before 4120 and now 4120
  // gives no follower, while before none and now 4120 follows 4120.
  if (!now || now == before) return;
  // Spawned without being awaited; the shared app and state turn into the follower's weak pointers
  // here.
  runtime::Runtime::get().spawn(follow_server_child<State>(app, state, mutex, *now, std::move(server),
                                                           std::move(ended_text)));
}

// Runs a server's start and follows the child it recorded.
template <class State, class Start>
auto start_and_follow(const std::shared_ptr<shell::App>& app, std::mutex State::*mutex, const char* server,
                      const char* ended_text, Start start) {
  // Read before the start, so that follow_new_child can tell a newly recorded child from one that
  // was already recorded.
  std::optional<pid_t> before;
  {
    auto state = servers::managed_state<State>(*app);
    std::lock_guard lock((*state).*mutex);
    before = servers::recorded_pid(state->child);
  }
  // The state lock above is already released when the start runs.
  auto answer = start(*app);
  // Only a successful start is followed; a failed answer is returned unchanged.
  if (answer) follow_new_child<State>(app, mutex, before, server, ended_text);
  return answer;
}

// Start and follow both run on the blocking pool; an end is reported with server "notebook".
void invoke_start_jupyter_server(CommandCall& call) {
  invoke_async(call, "Could not join Jupyter startup task: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto answer = blocking_answer(ctx, [app = a.app()] {
      return start_and_follow(app, &servers::JupyterServerState::process_mutex, "notebook",
                              "The notebook server ended: ", servers::start_jupyter_server);
    });
    co_return co_await std::move(answer);
  });
}

// Runs the stop on the blocking pool; it answers null, or the stop's error message.
void invoke_stop_jupyter_server(CommandCall& call) {
  invoke_async(call, "Could not join Jupyter stop task: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto answer = blocking_answer(ctx, [app = a.app()] { return servers::stop_jupyter_server(*app); });
    co_return co_await std::move(answer);
  });
}

// Like the notebook start, but guarded by SidecarServerState::mutex and reported as "processing"
// when the child ends.
void invoke_start_quillmor_sidecar(CommandCall& call) {
  invoke_async(call, "Could not join sidecar startup task: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto answer = blocking_answer(ctx, [app = a.app()] {
      return start_and_follow(app, &servers::SidecarServerState::mutex, "processing", "Quillmor sidecar ended: ",
                              servers::start_quillmor_sidecar);
    });
    co_return co_await std::move(answer);
  });
}

// Runs the sidecar stop on the blocking pool; it answers null, or the stop's error message.
void invoke_stop_quillmor_sidecar(CommandCall& call) {
  invoke_async(call, "Could not join sidecar stop task: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto answer = blocking_answer(ctx, [app = a.app()] { return servers::stop_quillmor_sidecar(*app); });
    co_return co_await std::move(answer);
  });
}

// Each name is the command the pages invoke; two entries are marked Sync yet hand their work off
// the main thread themselves.
constexpr CommandEntry kEntries[] = {
    {"postgis_tiles_list_sources", Run::Async, invoke_postgis_tiles_list_sources},
    {"postgis_tiles_source_info", Run::Async, invoke_postgis_tiles_source_info},
    {"postgis_tiles_tile", Run::Async, invoke_postgis_tiles_tile},
    {"postgis_tiles_disconnect", Run::Async, invoke_postgis_tiles_disconnect},
    {"start_martin_server", Run::Async, invoke_start_martin_server},
    {"stop_martin_server", Run::Sync, invoke_stop_martin_server},
    {"ensure_martin_binary", Run::Sync, invoke_ensure_martin_binary},
    {"start_jupyter_server", Run::Async, invoke_start_jupyter_server},
    {"stop_jupyter_server", Run::Async, invoke_stop_jupyter_server},
    {"start_quillmor_sidecar", Run::Async, invoke_start_quillmor_sidecar},
    {"stop_quillmor_sidecar", Run::Async, invoke_stop_quillmor_sidecar},
};

}  // namespace

// The table is a static array, so the span stays valid for the whole run.
std::span<const CommandEntry> server_commands() { return kEntries; }

}  // namespace quillmor::app
