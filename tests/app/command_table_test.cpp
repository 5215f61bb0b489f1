// The 53 own commands: each is found by its exact name and runs the way the
// command table promises (synchronous on the calling thread, or as a task).
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>

#include "app/command_table.h"
#include "app/harness.h"
#include "runtime/runtime.h"

namespace quillmor::app {
namespace {

using core::Json;

// Typed from the list of synchronous and asynchronous commands, not from the code.
const std::set<std::string> kSync = {
    "take_pending_project_paths", "cancel_plugin_http_request", "cancel_arcgis_request", "cancel_remote_download",
    "take_cached_download", "read_local_file", "write_local_geojson_file", "read_project_file",
    "read_shapefile_siblings", "allow_raster_asset", "read_selected_image", "read_mbtiles_metadata",
    "read_mbtiles_tile", "read_deployment_policy", "is_machine_deployment_policy", "read_admin_profile",
    "read_allowed_file", "read_env_vars", "stop_martin_server", "ensure_martin_binary", "secure_store_seal",
    "start_earth_engine_oauth", "poll_earth_engine_oauth", "close_oauth_popups"};
const std::set<std::string> kAsync = {
    "fetch_url_response", "fetch_url_bytes", "resolve_url_redirect", "plugin_http_request", "fetch_arcgis_response",
    "download_remote_file", "pick_download_folder", "write_file_to_folder", "pick_image_paths",
    "load_external_plugin_bundles", "install_external_plugin_archive", "count_native_vector_file_features",
    "load_native_vector_file", "postgis_tiles_list_sources", "postgis_tiles_source_info", "postgis_tiles_tile",
    "postgis_tiles_disconnect", "start_martin_server", "start_jupyter_server", "stop_jupyter_server",
    "start_quillmor_sidecar", "stop_quillmor_sidecar", "aws_list_profiles", "aws_sso_login_start",
    "aws_sso_login_poll", "aws_resolve_credentials", "secure_store_set", "secure_store_get_many",
    "secure_store_delete"};

// Synchronous in the table, but their blocking work (a download, killing a
// child, reading a tile set or a whole file) runs off the calling thread so
// that the window is never held.
const std::set<std::string> kOffMainThread = {
    "ensure_martin_binary", "stop_martin_server",      "read_local_file",     "write_local_geojson_file",
    "read_project_file",    "read_shapefile_siblings", "read_selected_image", "read_mbtiles_metadata",
    "read_mbtiles_tile"};

TEST(CommandTable, HoldsExactlyTheFiftyThreeCommandsWithTheirRunKind) {
  ASSERT_EQ(kSync.size(), 24u);
  ASSERT_EQ(kAsync.size(), 29u);
  std::set<std::string> sync, async;
  for (const auto& entry : command_entries())
    (entry.run == Run::Sync ? sync : async).insert(std::string(entry.name));
  EXPECT_EQ(sync, kSync);
  EXPECT_EQ(async, kAsync);
}

TEST(CommandTable, EveryCommandAnswersOnceTheWayItRuns) {
  Harness harness;
  for (const auto& entry : command_entries()) {
    std::string name(entry.name);
    SCOPED_TRACE(name);
    // A non-object body: required arguments fail as missing, so no body does
    // real work, yet every command answers. Those that work off the calling
    // thread get a path to a missing file, so that their work runs.
    auto pending = harness.invoke(name, kOffMainThread.contains(name)
                                            ? Json{{"path", "/missing/a.geojson"}, {"contents", ""}}
                                            : Json::array());
    auto reply = pending.wait();
    EXPECT_NE(reply.error_message(), "harness: the call was not answered in time");
    if (kOffMainThread.contains(name)) {
      EXPECT_FALSE(pending.answered_on_calling_thread());
    } else if (kSync.contains(name)) {
      EXPECT_TRUE(pending.answered_on_return());
      EXPECT_TRUE(pending.answered_on_calling_thread());
    } else {
      EXPECT_FALSE(pending.answered_on_calling_thread());
    }
  }
}

TEST(CommandTable, FirstAsyncCommandCreatesTheRuntime) {
  // In a fresh process: the harness and sync commands leave the runtime
  // uncreated; the first async command creates it. "threadsafe" re-runs the
  // test program, so an earlier test's runtime is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Harness harness;
        harness.call("take_pending_project_paths");
        harness.call("secure_store_seal", Json::object(), {.webview_label = "w1"});
        bool before = runtime::Runtime::exists();
        harness.call("aws_list_profiles");
        std::_Exit(!before && runtime::Runtime::exists() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CommandTable, NamesMatchOnlyByExactBytes) {
  Harness harness;
  for (std::string name : {"Read_local_file", "read_local_file ", "read_local", "READ_LOCAL_FILE", ""}) {
    SCOPED_TRACE(name);
    auto pending = harness.invoke(name, Json{{"path", "/a.geojson"}});
    EXPECT_TRUE(pending.answered_on_return());
    EXPECT_EQ(pending.wait().error_message(), "Command " + name + " not found");
  }
}

TEST(CommandTable, PluginCommandsAndRemotePagesNeverReachTheTable) {
  Harness harness;
  EXPECT_EQ(harness.call("plugin:fs|read_file", Json::object(), {.webview_label = "oauthPopup0"}).error_message(),
            "Command plugin:fs|read_file not allowed by ACL");
  EXPECT_EQ(harness.call("plugin:fs|rename", Json::object()).error_message(),
            "Command plugin:fs|rename not allowed by ACL");
  EXPECT_EQ(harness.call("take_pending_project_paths", Json::object(), {.origin = "https://accounts.example.com"})
                .error_message(),
            "Command take_pending_project_paths not allowed by ACL");
}

// A huge path comes back in its error cut short: the refusal quotes a few
// hundred characters of it and marks the cut.
TEST(CommandTable, ErrorsRepeatAHugePathOnlyInPart) {
  Harness harness;
  const std::string huge = "/" + std::string(3 << 20, 'a') + ".exe";
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"read_local_file", Json{{"path", huge}}},
           {"read_project_file", Json{{"path", huge}}},
           {"write_local_geojson_file", Json{{"path", huge}, {"contents", "{}"}}},
           {"allow_raster_asset", Json{{"path", huge}}}}) {
    SCOPED_TRACE(command);
    auto message = harness.call(command, args).error_message();
    EXPECT_TRUE(message.starts_with("Refusing to")) << message.substr(0, 200);
    EXPECT_LT(message.size(), 600u);
    EXPECT_NE(message.find("/aaaa"), std::string::npos);
    EXPECT_NE(message.find("…"), std::string::npos);
  }
}

// Forgetting PostGIS pools answers null, whether or not one was open.
TEST(CommandTable, PostgisDisconnectAnswersNull) {
  Harness harness;
  for (const Json& args : {Json::object(), Json{{"connection", " host=nowhere.invalid "}}}) {
    auto reply = harness.call("postgis_tiles_disconnect", args);
    EXPECT_EQ(reply.kind, shell::CommandReply::Kind::Value) << reply.error_message();
    EXPECT_EQ(reply.json_text, "null");
  }
}

// A command has let go of the application by the time it answers, whether it
// ran as a task or handed its work to the blocking pool: a caller that ends
// the application on the answer ends it there and then, not later on a
// thread of the pool, and nothing the command held (a place in a line of
// writes) outlives it.
TEST(CommandTable, ACommandLetsGoOfTheApplicationBeforeItAnswers) {
  Harness harness;
  std::weak_ptr<shell::App> app = harness.builder().app();
  const long holders = app.use_count();
  const Json missing_file{{"path", "/missing/a.geojson"}, {"contents", ""}};
  for (const auto& [command, args] : {std::pair<std::string, Json>{"postgis_tiles_disconnect", Json::object()},
                                      {"read_local_file", missing_file},
                                      {"write_local_geojson_file", missing_file},
                                      {"plugin:fs|write_text_file", missing_file},
                                      {"start_martin_server", Json{{"connectionString", " "}}}}) {
    SCOPED_TRACE(command);
    std::promise<long> at_answer;
    auto answer = at_answer.get_future();
    shell::CommandCall call;
    call.command = command;
    call.body = args;
    call.webview.label = "main";
    call.webview.origin = std::string(config::kAppOrigin);
    call.resolver = shell::Resolver([&](shell::CommandReply) { at_answer.set_value(app.use_count()); });
    harness.builder().dispatch(std::move(call));
    EXPECT_EQ(answer.get(), holders);
  }
}

}  // namespace
}  // namespace quillmor::app
