// The command table's entries for local servers and PostGIS tiles.
#include "app/command_table.h"
#include "postgis_tiles/postgis_tiles.h"
#include "servers/server_states.h"

namespace quillmor::app {

namespace {

void invoke_postgis_tiles_list_sources(CommandCall& call) {
  invoke_async(call, "", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.state<postgis_tiles::PostgisTilesState>("state");
    a.text("connection");
    a.optional_text("defaultSrid");
    co_return later(a);
  });
}

void invoke_postgis_tiles_source_info(CommandCall& call) {
  invoke_async(call, "", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.state<postgis_tiles::PostgisTilesState>("state");
    a.record<postgis_tiles::PostgisTileSourceRequest>("source");
    co_return later(a);
  });
}

void invoke_postgis_tiles_tile(CommandCall& call) {
  invoke_async(call, "", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.state<postgis_tiles::PostgisTilesState>("state");
    a.record<postgis_tiles::PostgisTileSourceRequest>("source");
    a.u32("z");
    a.u32("x");
    a.u32("y");
    co_return later(a);
  });
}

void invoke_postgis_tiles_disconnect(CommandCall& call) {
  invoke_async(call, "", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.state<postgis_tiles::PostgisTilesState>("state");
    a.optional_text("connection");
    co_return later(a);
  });
}

void invoke_start_martin_server(CommandCall& call) {
  invoke_async(call, "Could not join Martin startup task: {}", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("connectionString");
    a.optional_text("defaultSrid");
    co_return later(a);
  });
}

void invoke_stop_martin_server(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    a.state<servers::MartinServerState>("state");
    return later(a);
  });
}

void invoke_ensure_martin_binary(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome { return later(a); });
}

void invoke_start_jupyter_server(CommandCall& call) {
  invoke_async(call, "Could not join Jupyter startup task: {}",
               [](ArgReader& a, AsyncContext&) -> Task<Outcome> { co_return later(a); });
}

void invoke_stop_jupyter_server(CommandCall& call) {
  invoke_async(call, "Could not join Jupyter stop task: {}",
               [](ArgReader& a, AsyncContext&) -> Task<Outcome> { co_return later(a); });
}

void invoke_start_quillmor_sidecar(CommandCall& call) {
  invoke_async(call, "Could not join sidecar startup task: {}",
               [](ArgReader& a, AsyncContext&) -> Task<Outcome> { co_return later(a); });
}

void invoke_stop_quillmor_sidecar(CommandCall& call) {
  invoke_async(call, "Could not join sidecar stop task: {}",
               [](ArgReader& a, AsyncContext&) -> Task<Outcome> { co_return later(a); });
}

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

std::span<const CommandEntry> server_commands() { return kEntries; }

}  // namespace quillmor::app
