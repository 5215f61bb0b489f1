#include "app/command_table.h"

#include <algorithm>
#include <array>

#include "app/command_wrappers.h"
#include "app/close_oauth_popups.h"
#include "app/project_files.h"
#include "cloud/aws_credentials.h"
#include "cloud/earth_engine_oauth.h"
#include "cloud/sealed_webviews.h"
#include "local/geojson_save.h"
#include "local/local_files.h"
#include "local/mbtiles.h"
#include "local/picked_images.h"
#include "net/arcgis_http.h"
#include "net/plugin_http.h"
#include "net/remote_download.h"
#include "net/url_fetch.h"
#include "postgis_tiles/postgis_tiles.h"
#include "servers/server_states.h"

namespace quillmor::app {

using runtime::Task;
using shell::CommandCall;

namespace {
// The answer of a body that ran with its arguments read but is still to come.
Outcome later(const ArgReader& args) {
  if (args.failed()) return argument_failure(args);
  return unavailable(args.command());
}

const core::Json kNull = nullptr;

constexpr std::string_view kNativeDuckDbOff = "Native DuckDB is not enabled in this build.";
constexpr std::string_view kSecureStoreJoin = "Could not join secure storage task: {}";
constexpr std::string_view kRuntimeDescription = "{}";
}  // namespace

// ---- Application shell ----

void invoke_take_pending_project_paths(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto state = a.state<PendingProjectPaths>("state");
    if (a.failed()) return argument_failure(a);
    return take_pending_project_paths(*state);
  });
}

// ---- Outbound web access ----

void invoke_fetch_url_response(CommandCall& call) {
  invoke_async(call, "Fetch task failed: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto url = a.text("url");
    auto timeout_secs = a.optional_u64("timeoutSecs");
    auto max_bytes = a.optional_u64("maxBytes");
    if (a.failed()) co_return argument_failure(a);
    co_return co_await net::fetch_url_response(ctx, std::move(url), timeout_secs, max_bytes);
  });
}

void invoke_fetch_url_bytes(CommandCall& call) {
  invoke_async(call, "Tile fetch task failed: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto url = a.text("url");
    auto timeout_secs = a.optional_u64("timeoutSecs");
    auto max_bytes = a.optional_u64("maxBytes");
    if (a.failed()) co_return argument_failure(a);
    co_return co_await net::fetch_url_bytes(ctx, std::move(url), timeout_secs, max_bytes);
  });
}

void invoke_resolve_url_redirect(CommandCall& call) {
  invoke_async(call, "URL resolve task failed: {}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto url = a.text("url");
    if (a.failed()) co_return argument_failure(a);
    co_return co_await net::resolve_url_redirect(ctx, std::move(url));
  });
}

void invoke_plugin_http_request(CommandCall& call) {
  invoke_async(call, "Request cancelled.", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.record<net::PluginHttpRequest>("request");
    a.text("requestId");
    a.channel("ready");
    a.state<net::PluginHttpRequests>("requests");
    co_return later(a);
  });
}

void invoke_cancel_plugin_http_request(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto id = a.text("requestId");
    auto requests = a.state<net::PluginHttpRequests>("requests");
    if (a.failed()) return argument_failure(a);
    requests->cancel(id);
    return kNull;
  });
}

void invoke_fetch_arcgis_response(CommandCall& call) {
  invoke_async(call, "ArcGIS request cancelled.", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("url");
    a.text("requestId");
    a.optional_text("body");
    a.optional_text("bodyBase64");
    a.optional_text("contentType");
    a.channel("ready");
    a.state<net::ArcGISRequests>("requests");
    co_return later(a);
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
  invoke_async(call, "The download task failed: {}", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.record<net::RemoteDownloadRequest>("request");
    a.text("requestId");
    a.channel("progress");
    a.state<net::RemoteDownloads>("downloads");
    co_return later(a);
  });
}

void invoke_cancel_remote_download(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto id = a.text("requestId");
    auto downloads = a.state<net::RemoteDownloads>("downloads");
    if (a.failed()) return argument_failure(a);
    downloads->cancel(id);
    return kNull;
  });
}

void invoke_take_cached_download(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    a.text("requestId");
    a.state<net::RemoteDownloads>("downloads");
    return later(a);
  });
}

void invoke_pick_download_folder(CommandCall& call) {
  invoke_async(call, "Could not open the folder picker: {}", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.state<net::RemoteDownloads>("downloads");
    co_return later(a);
  });
}

void invoke_write_file_to_folder(CommandCall& call) {
  invoke_async(call, "Write task failed: {}", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.state<net::RemoteDownloads>("downloads");
    a.raw_request();
    co_return later(a);
  });
}

// ---- Local data access ----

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
  invoke_sync(call, [](ArgReader& a) -> Outcome { return later(a); });
}

void invoke_is_machine_deployment_policy(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome { return later(a); });
}

void invoke_read_admin_profile(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome { return later(a); });
}

void invoke_read_allowed_file(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    a.text("pluginId");
    a.text("path");
    return later(a);
  });
}

void invoke_read_env_vars(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    a.text_list("names");
    return later(a);
  });
}

void invoke_load_external_plugin_bundles(CommandCall& call) {
  invoke_async(call, "External plugin scan task failed: {}", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text_list("additionalPluginDirectories");
    co_return later(a);
  });
}

void invoke_install_external_plugin_archive(CommandCall& call) {
  invoke_async(call, "Plugin install task failed: {}", [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("sourcePath");
    co_return later(a);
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

// ---- Local servers and PostGIS tiles ----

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

// ---- Cloud sign-in and secrets ----

void invoke_aws_list_profiles(CommandCall& call) {
  invoke_async(call, kRuntimeDescription, [](ArgReader& a, AsyncContext&) -> Task<Outcome> { co_return later(a); });
}

void invoke_aws_sso_login_start(CommandCall& call) {
  invoke_async(call, kRuntimeDescription, [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("profile");
    a.state<cloud::AwsSsoLoginState>("state");
    co_return later(a);
  });
}

void invoke_aws_sso_login_poll(CommandCall& call) {
  invoke_async(call, kRuntimeDescription, [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("loginId");
    a.state<cloud::AwsSsoLoginState>("state");
    co_return later(a);
  });
}

void invoke_aws_resolve_credentials(CommandCall& call) {
  invoke_async(call, kRuntimeDescription, [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("source");
    a.optional_text("profile");
    a.optional_record<cloud::AwsKeysInput>("keys");
    a.optional_record<cloud::AwsRoleInput>("role");
    a.optional_text("region");
    co_return later(a);
  });
}

void invoke_secure_store_set(CommandCall& call) {
  invoke_async(call, kSecureStoreJoin, [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("account");
    a.text("secret");
    co_return later(a);
  });
}

void invoke_secure_store_get_many(CommandCall& call) {
  invoke_async(call, kSecureStoreJoin, [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.webview_label();
    a.text_list("accounts");
    co_return later(a);
  });
}

void invoke_secure_store_delete(CommandCall& call) {
  invoke_async(call, kSecureStoreJoin, [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("account");
    co_return later(a);
  });
}

void invoke_secure_store_seal(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    cloud::seal_webview(a.webview_label());
    return kNull;
  });
}

void invoke_start_earth_engine_oauth(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    a.text("clientId");
    a.state<cloud::EarthEngineOAuthState>("state");
    return later(a);
  });
}

void invoke_poll_earth_engine_oauth(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    a.text("stateId");
    a.state<cloud::EarthEngineOAuthState>("state");
    return later(a);
  });
}

void invoke_close_oauth_popups(CommandCall& call) {
  invoke_sync(call, [app = call.webview.app](ArgReader& a) -> Outcome {
    if (a.failed()) return argument_failure(a);
    return close_oauth_popups(*app);
  });
}

namespace {
constexpr auto make_table() {
  std::array<CommandEntry, 53> table = {{
      {"take_pending_project_paths", Run::Sync, invoke_take_pending_project_paths},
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
      {"aws_list_profiles", Run::Async, invoke_aws_list_profiles},
      {"aws_sso_login_start", Run::Async, invoke_aws_sso_login_start},
      {"aws_sso_login_poll", Run::Async, invoke_aws_sso_login_poll},
      {"aws_resolve_credentials", Run::Async, invoke_aws_resolve_credentials},
      {"secure_store_set", Run::Async, invoke_secure_store_set},
      {"secure_store_get_many", Run::Async, invoke_secure_store_get_many},
      {"secure_store_delete", Run::Async, invoke_secure_store_delete},
      {"secure_store_seal", Run::Sync, invoke_secure_store_seal},
      {"start_earth_engine_oauth", Run::Sync, invoke_start_earth_engine_oauth},
      {"poll_earth_engine_oauth", Run::Sync, invoke_poll_earth_engine_oauth},
      {"close_oauth_popups", Run::Sync, invoke_close_oauth_popups},
  }};
  std::ranges::sort(table, {}, &CommandEntry::name);
  return table;
}

constexpr auto kTable = make_table();
}  // namespace

std::span<const CommandEntry> command_entries() { return kTable; }

bool invoke_handler(CommandCall& call) {
  auto it = std::ranges::lower_bound(kTable, std::string_view(call.command), {}, &CommandEntry::name);
  if (it == kTable.end() || it->name != call.command) return false;
  it->invoke(call);
  return true;
}

}  // namespace quillmor::app
