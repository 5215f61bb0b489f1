// The command table's entries for local data access: files, projects, images, MBTiles, policy and plugins.
#include "app/command_table.h"
#include "local/deployment_policy.h"
#include "local/env_allow_list.h"
#include "local/external_plugins.h"
#include "local/geojson_save.h"
#include "local/local_files.h"
#include "local/mbtiles.h"
#include "local/picked_images.h"
#include "local/plugin_archive_install.h"

namespace quillmor::app {

namespace {

constexpr std::string_view kNativeDuckDbOff = "Native DuckDB is not enabled in this build.";

void invoke_read_local_file(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto path = a.text("path");
    if (a.failed()) return argument_failure(a);
    return local::read_local_file(path);
  });
}

void invoke_write_local_geojson_file(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto path = a.text("path");
    auto contents = a.text("contents");
    if (a.failed()) return argument_failure(a);
    return local::write_local_geojson_file(path, contents);
  });
}

void invoke_read_project_file(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto path = a.text("path");
    if (a.failed()) return argument_failure(a);
    return local::read_project_file(path);
  });
}

void invoke_read_shapefile_siblings(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto path = a.text("path");
    if (a.failed()) return argument_failure(a);
    return local::read_shapefile_siblings(path);
  });
}

void invoke_allow_raster_asset(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto path = a.text("path");
    auto import_project_path = a.optional_text("importProjectPath");
    if (a.failed()) return argument_failure(a);
    return local::allow_raster_asset(*a.app(), path, import_project_path);
  });
}

void invoke_pick_image_paths(CommandCall& call) {
  invoke_async(call, "Could not open the image picker: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto selected = a.state<local::SelectedImagePaths>("state");
    if (a.failed()) co_return argument_failure(a);
    co_return co_await local::pick_image_paths(*a.app(), *selected, ctx);
  });
}

void invoke_read_selected_image(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto path = a.text("path");
    auto selected = a.state<local::SelectedImagePaths>("state");
    if (a.failed()) return argument_failure(a);
    return local::read_selected_image(*selected, path);
  });
}

void invoke_read_mbtiles_metadata(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto path = a.text("path");
    if (a.failed()) return argument_failure(a);
    return local::read_mbtiles_metadata(path);
  });
}

void invoke_read_mbtiles_tile(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto path = a.text("path");
    auto z = a.u32("z");
    auto x = a.u32("x");
    auto y = a.u32("y");
    if (a.failed()) return argument_failure(a);
    return local::read_mbtiles_tile(path, z, x, y);
  });
}

void invoke_read_deployment_policy(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    return local::read_deployment_policy(*a.app(), local::machine_policy_path(*a.app()));
  });
}

void invoke_is_machine_deployment_policy(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    return local::is_machine_deployment_policy(local::machine_policy_path(*a.app()));
  });
}

void invoke_read_admin_profile(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome { return local::read_admin_profile(*a.app()); });
}

void invoke_read_allowed_file(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto plugin_id = a.text("pluginId");
    auto path = a.text("path");
    if (a.failed()) return argument_failure(a);
    return local::read_allowed_file(local::machine_policy_path(*a.app()), plugin_id, path);
  });
}

void invoke_read_env_vars(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto names = a.text_list("names");
    if (a.failed()) return argument_failure(a);
    return local::read_env_vars(names);
  });
}

void invoke_load_external_plugin_bundles(CommandCall& call) {
  invoke_async(call, "External plugin scan task failed: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto folders = a.text_list("additionalPluginDirectories");
    if (a.failed()) co_return argument_failure(a);
    co_return co_await local::load_external_plugin_bundles(*a.app(), std::move(folders), ctx);
  });
}

void invoke_install_external_plugin_archive(CommandCall& call) {
  invoke_async(call, "Plugin install task failed: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto source_path = a.text("sourcePath");
    if (a.failed()) co_return argument_failure(a);
    co_return co_await local::install_external_plugin_archive(*a.app(), std::move(source_path), ctx);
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
