#pragma once
// The PostgreSQL test cluster (tools/pg-test-cluster.sh writes where it is),
// an owner session for fixtures, and a schema of fixture tables of its own
// per test process, dropped at the end, so parallel tests never meet.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "app/harness.h"
#include "core/json.h"
#include "postgis_tiles/postgis_pool.h"
#include "runtime/runtime.h"
#include "support/mvt.h"

namespace quillmor::pg_testing {

// The ids of the features of a tile reply, in order, as "1,2,3".
inline std::string feature_ids(const shell::CommandReply& reply) {
  std::set<std::uint64_t> ids;
  for (const auto& layer : test_support::decode_mvt(reply.bytes))
    for (const auto& feature : layer.features) ids.insert(feature.id.value_or(0));
  std::string text;
  for (auto id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

struct Cluster {
  std::map<std::string, std::string> values;
  const std::string& operator[](const std::string& key) const {
    static const std::string none;
    auto found = values.find(key);
    return found == values.end() ? none : found->second;
  }
  bool ready() const { return !values.empty(); }
};

inline const Cluster& cluster() {
  static const Cluster loaded = [] {
    Cluster c;
    const char* named = std::getenv("QUILLMOR_PG_TEST_ENV");
    std::ifstream in(named && *named ? named : "/tmp/quillmor-pg-test/cluster.env");
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) c.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return c;
  }();
  return loaded;
}

// A key=value connection string to the test cluster; `extra` is appended.
inline std::string conn(const std::string& extra = "", const std::string& database = "",
                        const std::string& user = "") {
  const Cluster& c = cluster();
  // Each role's password is under its own key: QUILLMOR_PG_READER's under
  // QUILLMOR_PG_READER_PASSWORD, and so on.
  std::string password = c["QUILLMOR_PG_PASSWORD"];
  for (const char* role : {"QUILLMOR_PG_READER", "QUILLMOR_PG_VIEWER", "QUILLMOR_PG_INTRUDER"})
    if (!user.empty() && user == c[role]) password = c[std::string(role) + "_PASSWORD"];
  std::string text = "host=localhost port=" + c["QUILLMOR_PG_PORT"] + " dbname=" +
                     (database.empty() ? c["QUILLMOR_PG_DATABASE"] : database) +
                     " user=" + (user.empty() ? c["QUILLMOR_PG_USER"] : user) + " password=" + password;
  if (!extra.empty()) text += " " + extra;
  return text;
}

// A blocking session of the fixtures' owner.
class Session {
 public:
  explicit Session(const std::string& conninfo = conn()) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << "test session: " << PQerrorMessage(conn_);
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~Session() { PQfinish(conn_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs `sql` (several statements allowed); a failure fails the test.
  void exec(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      ADD_FAILURE() << "SQL failed: " << PQresultErrorMessage(result) << "\n" << sql;
    PQclear(result);
  }
  // The first value of the first row, or "" (and a failure).
  std::string value(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    std::string out;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) out = PQgetvalue(result, 0, 0);
    else ADD_FAILURE() << "SQL gave no value: " << PQresultErrorMessage(result) << "\n" << sql;
    PQclear(result);
    return out;
  }

 private:
  PGconn* conn_;
};

inline std::string unique_name(const std::string& prefix) {
  std::random_device device;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", device());
  return prefix + std::to_string(::getpid()) + "_" + suffix;
}

// Tests against the real cluster: a schema of their own, dropped at the end.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster().ready()) << "No PostgreSQL test cluster: run tools/test-services.sh start";
    schema_ = unique_name("qt_");
    session_ = std::make_unique<Session>();
    session_->exec("CREATE SCHEMA " + schema_ + "; GRANT USAGE ON SCHEMA " + schema_ + " TO " +
                   cluster()["QUILLMOR_PG_READER"]);
  }
  void TearDown() override {
    if (session_) session_->exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }

  // The page's `source` record for a table of this test's schema.
  core::Json source(const std::string& table, const std::string& geometry = "geom",
                    const std::string& connection = conn()) const {
    return core::Json{{"connection", connection}, {"schema", schema_}, {"table", table}, {"geometryColumn", geometry}};
  }

  std::shared_ptr<postgis_tiles::PostgisTilesState> state() {
    return harness_.app().states().get<postgis_tiles::PostgisTilesState>();
  }

  std::shared_ptr<postgis_tiles::PostgisPoolEntry> pool_entry(const std::string& connection) {
    auto pooling = postgis_tiles::postgis_pool(*state(), connection);
    auto entry = runtime::block_on(std::move(pooling));
    EXPECT_TRUE(entry.has_value()) << entry.error();
    return entry ? *entry : nullptr;
  }

  app::Harness harness_;
  std::string schema_;
  std::unique_ptr<Session> session_;
};

}  // namespace quillmor::pg_testing
