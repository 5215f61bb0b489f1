// Against a throw-away cluster of the test's own (tests/pg/own-cluster.sh):
// a restart of the database, and roles that the shared cluster's owner may
// not create.
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "pg/pg_test_support.h"
#include "support/sockets.h"

namespace quillmor::pg_testing {
namespace {

using core::Json;

class OwnCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-own-pg-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    {
      test_support::LoopbackListener free_port;
      ASSERT_TRUE(free_port.ok());
      port_ = std::to_string(free_port.port);
    }
    ASSERT_EQ(run("start " + dir_ + " " + port_), 0) << "could not start a cluster in " << dir_;
  }
  void TearDown() override {
    if (!dir_.empty()) run("stop " + dir_);
  }

  static int run(const std::string& arguments) {
    return std::system(("bash " QUILLMOR_OWN_CLUSTER_SCRIPT " " + arguments).c_str());
  }
  std::string conn(const std::string& user = "postgres") const {
    return "host=localhost port=" + port_ + " dbname=gis user=" + user + " sslmode=disable";
  }
  Json source(const std::string& schema, const std::string& table) const {
    return Json{{"connection", conn()}, {"schema", schema}, {"table", table}, {"geometryColumn", "geom"}};
  }
  shell::CommandReply tile(std::uint32_t z, std::uint32_t x, std::uint32_t y) {
    return harness_.call("postgis_tiles_tile", Json{{"source", source("public", "pts")}, {"z", z}, {"x", x}, {"y", y}});
  }

  app::Harness harness_;
  std::string dir_, port_;
};

TEST_F(OwnCluster, ASchemaWithoutUsageLeavesOnlyItsOwnTablesOutOfTheList) {
  Session(conn()).exec(
      "CREATE ROLE lister LOGIN; CREATE SCHEMA open_sch; CREATE SCHEMA hidden_sch;"
      "CREATE TABLE open_sch.a (geom geometry(Point, 4326)); CREATE TABLE hidden_sch.b (geom geometry(Point, 4326));"
      "CREATE TABLE open_sch.c (geom geometry(Point, 4326));"
      "GRANT USAGE ON SCHEMA open_sch TO lister; GRANT SELECT ON open_sch.a, hidden_sch.b TO lister");
  auto listed = harness_.call("postgis_tiles_list_sources", Json{{"connection", conn("lister")}});
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  std::vector<std::string> tables;
  for (const auto& row : Json::parse(listed.json_text))
    tables.push_back(row["schema"].get<std::string>() + "." + row["table"].get<std::string>());
  EXPECT_EQ(tables, std::vector<std::string>{"open_sch.a"});
}

// A role whose own statement time limit is shorter than a new connection's
// setup has that setup cancelled; the message says why. The setup reads the
// server's settings view, which another session holds locked here, so the
// role's limit strikes inside the setup every time.
TEST_F(OwnCluster, ARoleWhoseStatementLimitStopsTheSetupIsToldSo) {
  Session owner(conn());
  owner.exec("CREATE ROLE hasty LOGIN; ALTER ROLE hasty SET statement_timeout = 1");
  owner.exec("BEGIN; LOCK TABLE pg_catalog.pg_settings IN ACCESS EXCLUSIVE MODE");
  auto stopped = harness_.call("postgis_tiles_list_sources", Json{{"connection", conn("hasty")}});
  owner.exec("COMMIT");
  EXPECT_EQ(stopped.error_message(),
            "Could not get a PostgreSQL connection: the statement time limit (statement_timeout) set for this role "
            "or database stopped the new connection's setup. Raise that limit, or set one in the connection string "
            "(options='-c statement_timeout=30000').");
  // The way out the message names.
  auto listed = harness_.call("postgis_tiles_list_sources",
                              Json{{"connection", conn("hasty") + " options='-c statement_timeout=30000'"}});
  EXPECT_TRUE(listed.ok()) << listed.error_message();
}

TEST_F(OwnCluster, ARestartedDatabaseFailsNoCall) {
  Session(conn()).exec(
      "CREATE TABLE pts (id int PRIMARY KEY, geom geometry(Point, 4326));"
      "INSERT INTO pts SELECT i, ST_SetSRID(ST_Point(-170 + i * 0.34, -80 + i * 0.16), 4326) FROM "
      "generate_series(1, 1000) i");
  // Four calls at once fill the pool with its four connections.
  auto burst = [&](int calls) {
    std::vector<app::PendingReply> replies;
    for (int i = 0; i < calls; ++i)
      replies.push_back(harness_.invoke("postgis_tiles_tile", Json{{"source", source("public", "pts")},
                                                                   {"z", 3}, {"x", i % 8}, {"y", (i / 8) % 8}}));
    return replies;
  };
  for (auto& reply : burst(8)) ASSERT_TRUE(reply.wait().kind == shell::CommandReply::Kind::Raw);

  // Each pooled connection was ended by the server on its way down.
  ASSERT_EQ(run("restart " + dir_ + " fast"), 0);
  for (std::uint32_t i = 0; i < 8; ++i) {
    auto answer = tile(2, i % 4, 1);
    EXPECT_EQ(answer.kind, shell::CommandReply::Kind::Raw) << "call " << i << ": " << answer.error_message();
  }
  auto listed = harness_.call("postgis_tiles_list_sources", Json{{"connection", conn()}});
  EXPECT_TRUE(listed.ok()) << listed.error_message();

  // An immediate restart in the middle of a burst: calls that meet the
  // server down may fail, every call after it is back must not.
  auto during = burst(64);
  ASSERT_EQ(run("restart " + dir_ + " immediate"), 0);
  std::size_t failed_during = 0;
  for (auto& reply : during) failed_during += reply.wait(std::chrono::seconds(60)).kind != shell::CommandReply::Kind::Raw;
  for (std::uint32_t i = 0; i < 8; ++i) {
    auto answer = tile(3, i, 2);
    EXPECT_EQ(answer.kind, shell::CommandReply::Kind::Raw) << "call " << i << ": " << answer.error_message();
  }
  auto info = harness_.call("postgis_tiles_source_info",
                            Json{{"source", Json{{"connection", conn()}, {"schema", "public"}, {"table", "pts"},
                                                 {"geometryColumn", "geom"}, {"defaultSrid", "4326"}}}});
  EXPECT_TRUE(info.ok()) << info.error_message();
  std::printf("calls that met the restart: %zu of %zu failed\n", failed_during, during.size());
}

}  // namespace
}  // namespace quillmor::pg_testing
