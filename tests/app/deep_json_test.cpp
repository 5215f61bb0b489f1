// JSON nested 100,000 deep, fed to every reader of outside text: server
// answers, plugin manifests in folders and archives, deployment policies,
// MBTiles metadata, AWS answers, the Earth Engine token post, GeoJSON saves
// and the harness's channels. Each answers as it answers any text it cannot
// parse; none crashes while it copies, compares or writes the value.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/harness.h"
#include "cloud/aws_credential_process.h"
#include "cloud/aws_metadata_credentials.h"
#include "cloud/aws_sso_token_cache.h"
#include "cloud/aws_test_support.h"
#include "cloud/earth_engine_oauth.h"
#include "local/zip_fixture.h"
#include "net/fixture_servers.h"

namespace quillmor::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The value is 100,000 nested empty arrays in 200,000 characters, far past the 512-level limit
// that kTooDeep quotes.
const std::string kDeep = std::string(100'000, '[') + std::string(100'000, ']');
const std::string kTooDeep = "the value is nested deeper than 512 levels";

// Wraps the deep value as one member of an object, e.g. deep_object("id") gives {"id":[[[...]]]},
// so readers that expect an object still reach the nesting.
std::string deep_object(std::string_view member) { return "{\"" + std::string(member) + "\":" + kDeep + "}"; }

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A vector tile set whose "json" metadata is `json` (which holds no quote mark).
void write_mbtiles(const fs::path& path, const std::string& json) {
  sqlite3* db = nullptr;
  // An ASSERT in a void helper returns from the helper on failure, so no statement runs on a
  // database that failed to open.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Only the metadata rows are filled; the tiles table stays empty because only metadata is read.
  const std::string sql = "CREATE TABLE metadata (name TEXT, value TEXT);"
                          "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
                          "tile_data BLOB);"
                          "INSERT INTO metadata VALUES ('name','Deep'),('format','pbf'),('json','" + json + "');";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// What a reader answered: its value's JSON text, or "error: " and its message.
std::string answer_of(const shell::CommandReply& reply) {
  // Turns both reply kinds into one string so that every row compares alike.
  return reply.ok() ? reply.json_text : "error: " + reply.error_message();
}
template <class T>
std::string answer_of(const std::expected<T, std::string>& result) {
  // For expected results, only success or failure matters, so a value is reduced to the fixed text
  // "a value".
  return result ? std::string("a value") : "error: " + result.error();
}

TEST(DeepJson, EveryReaderOfOutsideTextAnswersWithItsParseFailure) {
  Harness harness;
  // The root is made canonical so that paths built from it match the path quoted in the
  // deep.geojson refusal.
  const fs::path root = fs::canonical(*harness.root());
  const fs::path files = root / "files";

  net::testing::FixtureServer server;
  // HEAD is answered 405, and every other method gets the deep JSON body.
  server.server().Get("/deep", [](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "HEAD") {
      response.status = 405;
      return;
    }
    response.set_content(deep_object("url"), "application/json");
  });
  server.start();

  write(files / "plugins" / "folder" / "plugin.json", kDeep);
  local::testing::ZipFixture().add("plugin.json", deep_object("id")).write(files / "plugins" / "archive.zip");
  // The app is pointed at the machine policy path before the policy file is written.
  place_machine_policy(harness.app(), files / "machine-policy.json");
  write(files / "machine-policy.json", deep_object("version"));
  write(root / "config" / "deployment.json", kDeep);
  write(root / "config" / "admin-profile.json", kDeep);
  write_mbtiles(files / "deep.mbtiles", deep_object("vector_layers"));
  write(files / "layer.geojson", R"({"type":"FeatureCollection","features":[]})");
  write(files / "deep.geojson", R"({"type":"FeatureCollection","features":)" + kDeep + "}");
  write(files / "credentials.json", kDeep);

  // Both the folder plugin and the archive plugin report this, so the scan row expects it twice.
  const std::string plugin_error = "Could not parse plugin.json: " + kTooDeep;
  // as_text is kDeep written as a JSON string, which is how readers that hand stored text back to
  // the page answer it.
  const std::string as_text = core::to_compact_json(Json(kDeep));
  struct Reader {
    std::string name;
    std::function<std::string()> read;
    // When part is true, the answer only needs to appear somewhere in the reply.
    std::string answer;  // the whole answer, or where it is marked so, a part of it
    bool part = false;
  };
  // The rows differ in how deep input shows. Parse errors quote kTooDeep, stored text comes back
  // as as_text, and the MBTiles metadata still answers successfully with an empty sourceLayers
  // list.
  const Reader readers[] = {
      {"resolve_url_redirect",
       [&] { return answer_of(harness.call("resolve_url_redirect", {{"url", server.url("/deep")}})); },
       "error: Could not resolve URL"},
      {"plugin.json in a plugin folder and in an archive there",
       [&] {
         auto reply = harness.call("load_external_plugin_bundles",
                                   {{"additionalPluginDirectories", Json::array({(files / "plugins").string()})}});
         // When the scan itself succeeds, each plugin's error is joined one per line so that both
         // failures are compared at once.
         if (!reply.ok()) return answer_of(reply);
         const Json scan = Json::parse(reply.json_text);
         std::string messages;
         for (const auto& error : scan.at("errors")) messages += error.at("message").get<std::string>() + "\n";
         return messages;
       },
       plugin_error + "\n" + plugin_error + "\n"},
      {"plugin.json in an archive to install",
       [&] {
         const auto archive = (files / "plugins" / "archive.zip").string();
         return answer_of(harness.call("install_external_plugin_archive", {{"sourcePath", archive}}));
       },
       "error: " + plugin_error},
      {"machine deployment policy",
       [&] {
         // The expected answer is the machine policy's parse failure, not anything about
         // deep.geojson.
         const auto path = (files / "deep.geojson").string();
         return answer_of(harness.call("read_allowed_file", {{"pluginId", "p"}, {"path", path}}));
       },
       "error: Could not parse machine deployment policy: " + kTooDeep},
      // The page reads these two; the native side answers their text as stored.
      {"user deployment policy",
       [&] {
         // The machine policy is moved away only for this call so that the user policy row reads
         // config text. It is moved back for the later rows.
         fs::rename(files / "machine-policy.json", files / "machine-policy.moved");
         auto reply = harness.call("read_deployment_policy");
         fs::rename(files / "machine-policy.moved", files / "machine-policy.json");
         return answer_of(reply);
       },
       as_text},
      {"admin profile", [&] { return answer_of(harness.call("read_admin_profile")); }, as_text},
      {"MBTiles metadata json",
       [&] { return answer_of(harness.call("read_mbtiles_metadata", {{"path", (files / "deep.mbtiles").string()}})); },
       R"("sourceLayers":[],)",
       true},
      {"GeoJSON save contents",
       [&] {
         // Here the deep text is in the contents sent, while the file on disk is a valid
         // FeatureCollection.
         return answer_of(harness.call("write_local_geojson_file",
                                       {{"path", (files / "layer.geojson").string()},
                                        {"contents", R"({"type":"FeatureCollection","features":)" + kDeep + "}"}}));
       },
       "error: Refusing to write: the edited layer is not a GeoJSON FeatureCollection"},
      {"GeoJSON file saved over",
       [&] {
         // Here the contents are valid but the file on disk is deep, and the refusal names that
         // file's path.
         return answer_of(harness.call("write_local_geojson_file",
                                       {{"path", (files / "deep.geojson").string()},
                                        {"contents", R"({"type":"FeatureCollection","features":[]})"}}));
       },
       "error: Refusing to write \"" + (files / "deep.geojson").string() +
           "\": the file is not a GeoJSON FeatureCollection"},
      {"AWS container credentials answer",
       [&] {
         // The full URI points at the deep endpoint, and the three other container variables are
         // unset while the call runs.
         cloud::testing::ScopedEnv env{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url("/deep")},
                                       {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", std::nullopt},
                                       {"AWS_CONTAINER_AUTHORIZATION_TOKEN", std::nullopt},
                                       {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", std::nullopt}};
         return answer_of(cloud::container_credentials({}));
       },
       "error: The credential endpoint returned invalid JSON: " + kTooDeep},
      {"AWS credential process output",
       [&] {
         const auto output = (files / "credentials.json").string();
         // The process is cat of the deep file, so its output is exactly kDeep.
         return answer_of(cloud::run_credential_process("deep", "cat '" + output + "'", {}));
       },
       "error: The credential process returned invalid JSON: " + kTooDeep},
      {"AWS SSO token cache", [&] { return answer_of(cloud::read_sso_token_cache(kDeep)); }, "error: " + kTooDeep},
      {"Earth Engine token post",
       [&] { return answer_of(cloud::parse_earth_engine_token(kDeep)); },
       "error: " + kTooDeep},
      {"harness channel message",
       [&] {
         shell::RecordingChannel channel;
         // The channel accepts the deep text and records it as one string value, which
         // re-serializes to as_text.
         EXPECT_TRUE(channel.send(kDeep));
         return core::to_compact_json(channel.messages().at(0));
       },
       as_text},
  };
  for (const auto& reader : readers) {
    const std::string answer = reader.read();
    // On failure, only the first 600 characters are printed, because a full answer can run to
    // 200,000.
    if (reader.part)
      EXPECT_NE(answer.find(reader.answer), std::string::npos) << reader.name << ": " << answer.substr(0, 600);
    else
      EXPECT_EQ(answer, reader.answer) << reader.name;
  }
}

}  // namespace
}  // namespace quillmor::app
