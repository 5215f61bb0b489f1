// The command table's entries for local data access: files, projects, images, MBTiles, policy and plugins.
#include "app/command_table.h"
#include "core/bounds_member.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "local/deployment_policy.h"
#include "local/env_allow_list.h"
#include "local/plugin_bundles.h"
#include "local/geojson_save.h"
#include "local/local_files.h"
#include "local/mbtiles.h"
#include "local/picked_images.h"
#include "local/plugin_bundle_install.h"

namespace quillmor::app {

namespace {

constexpr std::string_view kNativeDuckDbOff = "Native DuckDB is not enabled in this build.";

// Text that may be absent answers null when it is.
core::Json optional_text_json(std::optional<std::string> text) {
  return text ? core::Json(std::move(*text)) : core::Json(nullptr);
}

// The sidecar files as one raw body: a line of JSON naming each file and its
// size ([{"name", "size"}]), then the files' bytes one after another. Each
// file is let go once copied, so the answer takes about the files' size
// once more at most, where byte values as JSON numbers took four times it.
commands::Answer sidecar_files_body(std::vector<local::SidecarFile> files) {
  core::Json listing = core::Json::array();
  std::size_t total = 0;
  for (const auto& file : files) {
    listing.push_back({{"name", file.name}, {"size", file.data.size()}});
    total += file.data.size();
  }
  const std::string line = core::to_compact_json(listing) + "\n";
  core::Bytes body;
  body.reserve(line.size() + total);
  body.insert(body.end(), line.begin(), line.end());
  for (auto& file : files) {
    body.insert(body.end(), file.data.begin(), file.data.end());
    core::Bytes().swap(file.data);
  }
  return body;
}

void append_string(std::string& out, std::string_view text) { out += core::to_compact_json(core::Json(text)); }

void append_zoom(std::string& out, const std::optional<std::int64_t>& zoom) {
  out += zoom ? std::to_string(*zoom) : "null";
}

// The tile set's description with its members in the page's order; the
// centre is [longitude, latitude, zoom] (zoom 0 when not stored) or null.
commands::JsonText mbtiles_metadata_json(const local::MbtilesMetadata& metadata) {
  std::string out = "{\"name\":";
  append_string(out, metadata.name);
  out += ",\"format\":";
  append_string(out, metadata.format);
  out += ",\"tileType\":";
  append_string(out, metadata.vector ? "vector" : "raster");
  out += ",\"sourceLayers\":";
  out += core::to_compact_json(core::Json(metadata.source_layers));
  out += ",\"minZoom\":";
  append_zoom(out, metadata.min_zoom);
  out += ",\"maxZoom\":";
  append_zoom(out, metadata.max_zoom);
  core::write_bounds_member(out, false, metadata.bounds);
  out += ",\"center\":";
  const auto& center = metadata.center;
  if (center.size() >= 2) {
    out += '[';
    core::append_json_number_or_null(out, center[0]);
    out += ',';
    core::append_json_number_or_null(out, center[1]);
    out += ',';
    core::append_json_number_or_null(out, center.size() > 2 ? center[2] : 0.0);
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"scheme\":";
  append_string(out, metadata.scheme);
  out += '}';
  return {std::move(out)};
}

// A command that reads a whole local file named by its "path" argument: the
// file is read on the blocking pool, so that the window's thread never waits
// on a disk (a file of a gigabyte takes seconds, many on a busy machine).
template <auto read, auto... to_answer>
void invoke_file_read(CommandCall& call) {
  ArgReader a(call);
  auto path = a.text("path");
  if (a.failed()) return call.resolver.resolve(commands::reply_of(argument_failure(a)));
  answer_off_main_thread(call, [path = std::move(path)](shell::App&) -> Outcome {
    return answer_of(read(path), to_answer...);
  });
}

void invoke_read_local_file(CommandCall& call) {
  invoke_file_read<local::read_local_file>(call);
}

void invoke_write_local_geojson_file(CommandCall& call) {
  ArgReader a(call);
  auto path = a.text("path");
  auto contents = a.text("contents");
  if (a.failed()) return call.resolver.resolve(commands::reply_of(argument_failure(a)));
  // Saves of one file land in the order their calls arrived: each waits on
  // the pool for the ones before it to end.
  auto turn = call.webview.app->pending_writes().turn(path);
  // The file it replaces is read whole and checked first, then the new one
  // written and synced: on the blocking pool, as a read is.
  answer_off_main_thread(call, [turn = std::move(turn), path = std::move(path),
                                contents = std::move(contents)](shell::App&) -> Outcome {
    turn.wait();
    return answer_of(local::write_local_geojson_file(path, contents));
  });
}

void invoke_read_project_file(CommandCall& call) {
  // Raw UTF-8: as a JSON string each byte could take six.
  invoke_file_read<local::read_project_file>(call);
}

void invoke_read_shapefile_siblings(CommandCall& call) {
  invoke_file_read<local::read_shapefile_siblings, sidecar_files_body>(call);
}

void invoke_allow_raster_asset(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto path = a.text("path");
    auto import_project_path = a.optional_text("importProjectPath");
    if (a.failed()) return argument_failure(a);
    return answer_of(local::allow_raster_asset(*a.app(), path, import_project_path));
  });
}

void invoke_pick_image_paths(CommandCall& call) {
  invoke_async(call, "Could not open the image picker: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto selected = a.state<local::SelectedImagePaths>("state");
    if (a.failed()) co_return argument_failure(a);
    shell::App& app = *a.app();
    // The step captures only a reference: objects owned by a lambda inside a
    // co_await expression are not reliably destroyed once by g++ 12.
    auto picked = co_await ctx.blocking([&app] { return app.dialogs().pick(local::image_dialog()); });
    if (!picked) co_return std::unexpected(std::move(picked.error()));
    if (!*picked) co_return std::unexpected("Could not open the image picker: " + picked->error());
    co_return answer_of(local::accept_picked_images(*selected, **picked), [](std::vector<std::string> paths) {
      core::Json answer = core::Json::array();
      for (const auto& path : paths) answer.push_back(core::utf8_lossy(path));
      return answer;
    });
  });
}

void invoke_read_selected_image(CommandCall& call) {
  ArgReader a(call);
  auto path = a.text("path");
  auto selected = a.state<local::SelectedImagePaths>("state");
  if (a.failed()) return call.resolver.resolve(commands::reply_of(argument_failure(a)));
  // A photo of tens of megabytes is read on the blocking pool, as a local file is.
  answer_off_main_thread(call, [path = std::move(path), selected = std::move(selected)](shell::App&) -> Outcome {
    return answer_of(local::read_selected_image(*selected, path));
  });
}

// The MBTiles commands read on the blocking pool: a file's statements are
// bounded in work, but its disk may be slow and its log long, and the
// window's thread waits on neither.
template <class Read>
Task<Outcome> mbtiles_read_on_pool(AsyncContext& ctx, Read read) {
  auto reading = ctx.blocking(std::move(read));  // named: see AsyncContext::blocking
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

void invoke_read_mbtiles_metadata(CommandCall& call) {
  invoke_async(call, "Could not read MBTiles metadata: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto path = a.text("path");
    if (a.failed()) co_return argument_failure(a);
    auto read = [&path] { return answer_of(local::read_mbtiles_metadata(path), mbtiles_metadata_json); };
    auto reading = mbtiles_read_on_pool(ctx, std::move(read));
    co_return co_await std::move(reading);
  });
}

void invoke_read_mbtiles_tile(CommandCall& call) {
  invoke_async(call, "Could not read MBTiles tile: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto path = a.text("path");
    auto z = a.u32("z");
    auto x = a.u32("x");
    auto y = a.u32("y");
    if (a.failed()) co_return argument_failure(a);
    auto read = [&path, z, x, y] { return answer_of(local::read_mbtiles_tile(path, z, x, y)); };
    auto reading = mbtiles_read_on_pool(ctx, std::move(read));
    co_return co_await std::move(reading);
  });
}

void invoke_read_deployment_policy(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    return answer_of(local::read_deployment_policy(*a.app(), local::machine_policy_path(*a.app())),
                     optional_text_json);
  });
}

void invoke_is_machine_deployment_policy(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    return core::Json(local::is_machine_deployment_policy(local::machine_policy_path(*a.app())));
  });
}

void invoke_read_admin_profile(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    return answer_of(local::read_admin_profile(*a.app()), optional_text_json);
  });
}

void invoke_read_allowed_file(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto plugin_id = a.text("pluginId");
    auto path = a.text("path");
    if (a.failed()) return argument_failure(a);
    return answer_of(local::read_allowed_file(local::machine_policy_path(*a.app()), plugin_id, path),
                     [](std::string text) { return core::Json(std::move(text)); });
  });
}

void invoke_read_env_vars(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto names = a.text_list("names");
    if (a.failed()) return argument_failure(a);
    core::Json answer = core::Json::object();
    for (auto& [name, value] : local::read_env_vars(names)) answer[name] = std::move(value);
    return answer;
  });
}

void invoke_load_external_plugin_bundles(CommandCall& call) {
  invoke_async(call, "External plugin scan task failed: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto folders = a.text_list("additionalPluginDirectories");
    if (a.failed()) co_return argument_failure(a);
    shell::App& app = *a.app();
    auto scan = co_await ctx.blocking([&app, &folders] { return local::scan_plugin_bundles(app, folders); });
    if (!scan) co_return std::unexpected(std::move(scan.error()));
    co_return answer_of(std::move(*scan), local::scan_json);
  });
}

void invoke_install_external_plugin_archive(CommandCall& call) {
  invoke_async(call, "Plugin install task failed: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto source_path = a.text("sourcePath");
    if (a.failed()) co_return argument_failure(a);
    shell::App& app = *a.app();
    auto installed = co_await ctx.blocking([&app, &source_path] { return local::install_bundle_archive(app, source_path); });
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return answer_of(std::move(*installed), [](std::string id) { return core::Json(std::move(id)); });
  });
}

void invoke_count_native_vector_file_features(CommandCall& call) {
  invoke_async(call, "", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("path");
    a.optional_text("layer");
    if (a.failed()) co_return argument_failure(a);
    co_return std::unexpected(std::string(kNativeDuckDbOff));
  });
}

void invoke_load_native_vector_file(CommandCall& call) {
  invoke_async(call, "", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("path");
    a.optional_text("layer");
    a.optional_text("overrideSourceCrs");
    if (a.failed()) co_return argument_failure(a);
    co_return std::unexpected(std::string(kNativeDuckDbOff));
  });
}

constexpr CommandEntry kEntries[] = {
    {"read_local_file", Run::Sync, invoke_read_local_file},
    {"write_local_geojson_file", Run::Sync, invoke_write_local_geojson_file},
    {"read_project_file", Run::Sync, invoke_read_project_file},
    {"read_shapefile_siblings", Run::Sync, invoke_read_shapefile_siblings},
    {"allow_raster_asset", Run::Sync, invoke_allow_raster_asset},
    {"pick_image_paths", Run::Async, invoke_pick_image_paths},
    {"read_selected_image", Run::Sync, invoke_read_selected_image},
    {"read_mbtiles_metadata", Run::Sync, invoke_read_mbtiles_metadata},
    {"read_mbtiles_tile", Run::Sync, invoke_read_mbtiles_tile},
    {"read_deployment_policy", Run::Sync, invoke_read_deployment_policy},
    {"is_machine_deployment_policy", Run::Sync, invoke_is_machine_deployment_policy},
    {"read_admin_profile", Run::Sync, invoke_read_admin_profile},
    {"read_allowed_file", Run::Sync, invoke_read_allowed_file},
    {"read_env_vars", Run::Sync, invoke_read_env_vars},
    {"load_external_plugin_bundles", Run::Async, invoke_load_external_plugin_bundles},
    {"install_external_plugin_archive", Run::Async, invoke_install_external_plugin_archive},
    {"count_native_vector_file_features", Run::Async, invoke_count_native_vector_file_features},
    {"load_native_vector_file", Run::Async, invoke_load_native_vector_file},
};

}  // namespace

std::span<const CommandEntry> local_commands() { return kEntries; }

}  // namespace quillmor::app
