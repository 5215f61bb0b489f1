// Connection pools against the real cluster: one pool per trimmed string,
// the settings every pooled connection gets, the PostGIS check, the
// ready-pool cap, TLS modes against the test CA, and what the PG*
// environment, ~/.pgpass and ~/.postgresql may no longer change.

#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "pg/pg_test_support.h"
#include "support/sockets.h"
#include "postgis_tiles/service_file.h"
#include "postgis_tiles/tile_commands.h"

namespace quillmor::pg_testing {
namespace {

using core::Json;
using postgis_tiles::PgParam;

// The first value of `sql` on a connection of `pool`.
std::string value_on(std::shared_ptr<postgis_tiles::PgPool> pool, std::string sql) {
  auto run = [](std::shared_ptr<postgis_tiles::PgPool> p, std::string text) -> runtime::Task<std::string> {
    auto getting = p->get();
    auto got = co_await std::move(getting);
    if (!got) co_return "pool failed: " + postgis_tiles::describe_pool_error(got.error());
    auto querying = (*got)->query(text, {});
    auto rows = co_await std::move(querying);
    if (!rows) co_return "query failed: " + rows.error().text;
    co_return rows->rows() ? std::string(rows->value(0, 0)) : std::string("no row");
  };
  return runtime::block_on(run(std::move(pool), std::move(sql)));
}

// The first value of `sql` on a connection of the entry's pool for tiles.
std::string pooled_value(PgTest& test, std::shared_ptr<postgis_tiles::PostgisPoolEntry> entry, std::string sql) {
  (void)test;
  return value_on(entry->pool, std::move(sql));
}

class Pools : public PgTest {
 protected:
  shell::CommandReply list(const std::string& connection) {
    return harness_.call("postgis_tiles_list_sources", Json{{"connection", connection}});
  }
  std::size_t pool_count() {
    std::lock_guard lock(state()->mutex);
    return state()->pools.size();
  }
  bool has_pool(const std::string& key) {
    std::lock_guard lock(state()->mutex);
    return state()->pools.contains(key);
  }
};

TEST_F(Pools, BlanksAroundTheStringShareOnePoolAndAnyOtherDifferenceDoesNot) {
  auto plain = pool_entry(conn());
  auto padded = pool_entry("  \t" + conn() + " \n");
  EXPECT_EQ(plain, padded);
  auto other = pool_entry(conn("application_name=Other"));
  EXPECT_NE(plain, other);
  EXPECT_EQ(pool_count(), 2u);

  EXPECT_EQ(list("   ").error_message(), "Enter a PostgreSQL connection string.");
  EXPECT_EQ(pool_count(), 2u);
}

TEST_F(Pools, ConnectionsReportTheApplicationA30SecondStatementTimeoutAndNoJitUnlessTheStringSetsThem) {
  auto defaults = pool_entry(conn());
  EXPECT_EQ(pooled_value(*this, defaults, "SHOW statement_timeout"), "30s");
  EXPECT_EQ(pooled_value(*this, defaults, "SHOW application_name"), "Quillmor");
  EXPECT_EQ(pooled_value(*this, defaults, "SHOW client_encoding"), "UTF8");
  // Tile statements are not compiled once per call, also on the bounds' connections.
  EXPECT_EQ(pooled_value(*this, defaults, "SHOW jit"), "off");
  EXPECT_EQ(value_on(defaults->bounds, "SHOW jit"), "off");

  auto own = pool_entry(conn("options='-c statement_timeout=1234 -c jit=on' application_name=Mine"));
  EXPECT_EQ(pooled_value(*this, own, "SHOW statement_timeout"), "1234ms");
  EXPECT_EQ(pooled_value(*this, own, "SHOW application_name"), "Mine");
  EXPECT_EQ(pooled_value(*this, own, "SHOW jit"), "on");

  // Other options leave the hooks in place.
  auto other = pool_entry(conn("options='-c work_mem=8MB'"));
  EXPECT_EQ(pooled_value(*this, other, "SHOW statement_timeout"), "30s");
  EXPECT_EQ(pooled_value(*this, other, "SHOW work_mem"), "8MB");
  EXPECT_EQ(pooled_value(*this, other, "SHOW jit"), "off");
}

TEST_F(Pools, ADatabaseWithoutPostgisFailsAndLeavesNoPool) {
  std::string plain = conn("", cluster()["QUILLMOR_PG_PLAIN_DATABASE"]);
  EXPECT_EQ(list(plain).error_message(), "This database does not have the PostGIS extension enabled.");
  EXPECT_FALSE(has_pool(plain));
  // The next call starts again from scratch, with the same answer.
  EXPECT_EQ(list(plain).error_message(), "This database does not have the PostGIS extension enabled.");
}

// The PostGIS check reads the extension's own record: a slow function of
// the same name first on the connection's search path is never called
// (it would outlast the statement time-out), and the database is found to
// have PostGIS. A database without the extension, whatever functions it
// has, does not.
TEST_F(Pools, ThePostgisCheckReadsTheExtensionNotTheSearchPath) {
  session_->exec("CREATE FUNCTION " + schema_ + ".postgis_lib_version() RETURNS text LANGUAGE sql AS "
                 "'SELECT pg_sleep(5)::text'");
  std::string path_first = conn("options='-c search_path=" + schema_ + ",public -c statement_timeout=200'");
  auto listed = list(path_first);
  EXPECT_TRUE(listed.ok()) << listed.error_message();
  EXPECT_TRUE(has_pool(path_first));
}

TEST_F(Pools, AFifthReadyPoolEvictsTheLeastRecentlyUsed) {
  std::vector<std::string> strings;
  for (int i = 0; i < 5; ++i) strings.push_back(conn("application_name=evict" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(list(strings[i]).ok());
  // Using the first again makes the second the least recently used.
  ASSERT_TRUE(list(strings[0]).ok());
  ASSERT_TRUE(list(strings[4]).ok());
  EXPECT_EQ(pool_count(), 4u);
  EXPECT_TRUE(has_pool(strings[0]));
  EXPECT_FALSE(has_pool(strings[1]));
  for (int i : {2, 3, 4}) EXPECT_TRUE(has_pool(strings[i])) << i;
}

TEST_F(Pools, ConcurrentFirstCallsShareOnePoolOfAtMostFourConnections) {
  session_->exec("CREATE TABLE " + schema_ + ".pts (id int PRIMARY KEY, geom geometry(Point, 4326));"
                 "INSERT INTO " + schema_ + ".pts VALUES (1, 'SRID=4326;POINT(1 1)')");
  std::string app = unique_name("concurrent");
  std::string connection = conn("application_name=" + app);
  std::vector<app::PendingReply> replies;
  for (int i = 0; i < 12; ++i)
    replies.push_back(harness_.invoke("postgis_tiles_source_info", Json{{"source", source("pts", "geom", connection)}}));
  for (auto& reply : replies) EXPECT_TRUE(reply.wait().ok()) << reply.wait().error_message();

  auto entry = pool_entry(connection);
  EXPECT_EQ(entry->plans.builds.load(), 1u) << "one set of catalogue queries";
  int opened = std::stoi(session_->value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'"));
  EXPECT_GE(opened, 1);
  EXPECT_LE(opened, 4);
}

// After a burst has opened every connection, calls one at a time keep to the
// connection used last instead of going round all four, whose backends have
// gone cold meanwhile.
TEST_F(Pools, CallsOneAtATimeKeepToTheConnectionUsedLast) {
  auto entry = pool_entry(conn("application_name=" + unique_name("reuse")));
  auto hold_four = [](std::shared_ptr<postgis_tiles::PostgisPoolEntry> e) -> runtime::Task<std::set<std::string>> {
    std::vector<postgis_tiles::PooledConnection> held;
    std::set<std::string> backends;
    for (int i = 0; i < 4; ++i) {
      auto getting = e->pool->get();
      auto got = co_await std::move(getting);
      if (!got) co_return backends;
      auto asking = (*got)->query("SELECT pg_backend_pid()::text", {});
      auto pid = co_await std::move(asking);
      if (pid) backends.insert(std::string(pid->value(0, 0)));
      held.push_back(std::move(*got));
    }
    co_return backends;
  };
  ASSERT_EQ(runtime::block_on(hold_four(entry)).size(), 4u);

  std::set<std::string> serial;
  for (int i = 0; i < 6; ++i) serial.insert(pooled_value(*this, entry, "SELECT pg_backend_pid()::text"));
  EXPECT_EQ(serial.size(), 1u);
}

struct TlsCase {
  std::string name;
  std::string host;
  std::string tls;  // appended to the string; {ca} and {other} name the test CAs
  bool connects;
  bool encrypted;
};

TEST_F(Pools, TlsModesAgainstTheTestCa) {
  const TlsCase cases[] = {
      {"verify-full by name", "localhost", "sslmode=verify-full sslrootcert={ca}", true, true},
      {"verify-full by address", "127.0.0.1", "sslmode=verify-full sslrootcert={ca}", false, false},
      {"verify-ca by address", "127.0.0.1", "sslmode=verify-ca sslrootcert={ca}", true, true},
      {"verify-ca with an unknown CA", "localhost", "sslmode=verify-ca sslrootcert={other}", false, false},
      {"require with an unknown CA checks the chain", "localhost", "sslmode=require sslrootcert={other}", false, false},
      {"require without a CA", "127.0.0.1", "sslmode=require", true, true},
      {"a root certificate alone means require and chain", "127.0.0.1", "sslrootcert={ca}", true, true},
      {"nothing said: prefer, encrypted, not verified", "127.0.0.1", "", true, true},
      {"disable", "localhost", "sslmode=disable", true, false},
  };
  for (const auto& c : cases) {
    std::string tls = c.tls;
    for (auto [token, path] : {std::pair{std::string("{ca}"), cluster()["QUILLMOR_PG_CA"]},
                               std::pair{std::string("{other}"), cluster()["QUILLMOR_PG_OTHER_CA"]}})
      if (auto at = tls.find(token); at != std::string::npos) tls.replace(at, token.size(), path);
    std::string connection = conn(tls);
    connection.replace(connection.find("host=localhost"), 14, "host=" + c.host);
    auto reply = list(connection);
    EXPECT_EQ(reply.ok(), c.connects) << c.name << ": " << reply.error_message();
    if (!c.connects) {
      EXPECT_TRUE(reply.error_message().starts_with("Could not connect to PostgreSQL: ")) << c.name;
      continue;
    }
    auto entry = pool_entry(connection);
    EXPECT_EQ(pooled_value(*this, entry, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"),
              c.encrypted ? "true" : "false")
        << c.name;
  }
}

TEST_F(Pools, TlsSettingsThatCannotBeUsedAreNamed) {
  std::filesystem::path key_only = std::filesystem::temp_directory_path() / (unique_name("key") + ".pem");
  {
    std::ofstream out(key_only);
    out << "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
           "-----END PRIVATE KEY-----\n";
  }
  EXPECT_EQ(list(conn("sslmode=Require")).error_message(), "Unsupported sslmode \"Require\".");
  EXPECT_EQ(list(conn("sslmode=verify-ca sslrootcert=" + key_only.string())).error_message(),
            "Could not read sslrootcert " + key_only.string() + ": no certificates found");
  EXPECT_EQ(list(conn("sslmode=verify-ca sslrootcert=/nonexistent/ca.pem")).error_message(),
            "Could not read sslrootcert /nonexistent/ca.pem: No such file or directory (os error 2)");
  std::filesystem::remove(key_only);
}

TEST_F(Pools, LibpqTextIsOneLineAndAFolderIsNoCertificateFile) {
  test_support::LoopbackListener closed;
  ASSERT_TRUE(closed.ok());
  auto port = std::to_string(closed.port);
  closed.close();  // nothing listens there now
  auto refused = list("host=127.0.0.1 port=" + port + " user=x dbname=x sslmode=disable").error_message();
  EXPECT_EQ(refused.find_first_of("\r\n\t"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Connection refused Is the server running"), std::string::npos) << refused;

  auto folder = std::filesystem::temp_directory_path();
  EXPECT_EQ(list(conn("sslmode=verify-ca sslrootcert=" + folder.string())).error_message(),
            "Could not read sslrootcert " + folder.string() + ": Is a directory (os error 21)");
}

TEST_F(Pools, PasswordsNeverReachAMessage) {
  const std::string password = cluster()["QUILLMOR_PG_PASSWORD"];
  const std::string port = cluster()["QUILLMOR_PG_PORT"];
  const std::string user = cluster()["QUILLMOR_PG_USER"];
  struct Case {
    std::string connection;
    std::string message;
  };
  const Case cases[] = {
      {"host=localhost port=" + port + " user=" + user + " password=wrong-Secret-1 dbname=quillmor_gis",
       "Could not connect to PostgreSQL: password authentication failed for user \"" + user + "\""},
      // The parser quotes the piece it could not place: here half the password.
      {"host=localhost password=my Secret-2 dbname=quillmor_gis",
       "Could not parse the PostgreSQL connection string: missing \"=\" after \"****\" in connection info string"},
      {"postgresql://" + user + ":Secret-3%zz@localhost:" + port + "/quillmor_gis",
       "Could not parse the PostgreSQL connection string: invalid percent-encoded token: \"****\""},
      {"postgresql://" + user + ":Secret-4@[::1/quillmor_gis",
       "Could not parse the PostgreSQL connection string: end of string reached when looking for matching \"]\" in "
       "IPv6 host address in URI: \"****\""},
      {"host=localhost port=not-a-port password=Secret-5",
       "Could not connect to PostgreSQL: invalid integer value \"not-a-port\" for connection option \"port\""},
  };
  for (const auto& c : cases) {
    auto reply = list(c.connection);
    ASSERT_FALSE(reply.ok()) << c.connection;
    if (!c.message.empty()) {
      EXPECT_EQ(reply.error_message(), c.message);
    }
    EXPECT_EQ(reply.error_message().find("Secret"), std::string::npos) << reply.error_message();
  }
  std::string with_nul = conn() + std::string("\0 password=Secret-7", 19);
  auto reply = list(with_nul);
  EXPECT_EQ(reply.error_message(),
            "Could not parse the PostgreSQL connection string: the text contains a NUL character");
}

TEST_F(Pools, OpeningAConnectionIsBoundedByTheConnectTimeOut) {
  // A server that accepts and then never says a word.
  test_support::LoopbackListener listener(8);
  ASSERT_TRUE(listener.ok());
  std::string connection = "host=127.0.0.1 port=" + std::to_string(listener.port) +
                           " user=x password=Secret dbname=x sslmode=disable connect_timeout=2";
  auto started = std::chrono::steady_clock::now();
  auto reply = list(connection);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.error_message(), "Could not connect to PostgreSQL: timeout expired");
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_GE(took, std::chrono::milliseconds(1900));
}

// Runs `body` with environment variables set, restoring them afterwards.
template <class Body>
void with_environment(const std::map<std::string, std::string>& values, Body body) {
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  body();
  for (const auto& [name, old] : saved) {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

TEST_F(Pools, TheEnvironmentAndHomeFilesChangeNothingTheStringAsksFor) {
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / unique_name("home");
  fs::create_directories(home / ".postgresql");
  auto write = [](const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
  };
  // A client certificate that could not even be read, a CA that signed
  // nothing the server has, and a password file with the right password.
  write(home / ".postgresql" / "postgresql.crt", "not a certificate");
  write(home / ".postgresql" / "postgresql.key", "not a key");
  fs::copy_file(cluster()["QUILLMOR_PG_OTHER_CA"], home / ".postgresql" / "root.crt");
  write(home / ".pgpass", "*:*:*:*:" + cluster()["QUILLMOR_PG_PASSWORD"] + "\n");
  fs::permissions(home / ".pgpass", fs::perms::owner_read | fs::perms::owner_write);

  with_environment({{"HOME", home.string()},
                    {"PGSSLMODE", "verify-full"},
                    {"PGSSLROOTCERT", "/nonexistent/root.crt"},
                    {"PGSSLCERT", (home / ".postgresql" / "postgresql.crt").string()},
                    // Long enough that the connection's own setting is not cancelled by it on a busy machine.
                    {"PGOPTIONS", "-c statement_timeout=5000"},
                    {"PGAPPNAME", "FromEnvironment"},
                    {"PGCONNECT_TIMEOUT", "1"},
                    {"PGGSSENCMODE", "require"},
                    {"PGCLIENTENCODING", "LATIN1"},
                    {"PGPASSWORD", cluster()["QUILLMOR_PG_PASSWORD"]},
                    {"PGHOST", "localhost"},
                    {"PGPORT", cluster()["QUILLMOR_PG_PORT"]},
                    {"PGUSER", cluster()["QUILLMOR_PG_USER"]},
                    {"PGDATABASE", cluster()["QUILLMOR_PG_DATABASE"]}},
                   [&] {
                     auto entry = pool_entry(conn());
                     ASSERT_TRUE(entry);
                     EXPECT_EQ(pooled_value(*this, entry, "SHOW statement_timeout"), "30s");
                     EXPECT_EQ(pooled_value(*this, entry, "SHOW application_name"), "Quillmor");
                     EXPECT_EQ(pooled_value(*this, entry, "SHOW client_encoding"), "UTF8");
                     EXPECT_EQ(pooled_value(*this, entry,
                                            "SELECT ssl::text || coalesce(client_dn, '-') FROM pg_stat_ssl "
                                            "WHERE pid = pg_backend_pid()"),
                               "true-");
                     // A string without a password gets none from PGPASSWORD or ~/.pgpass.
                     std::string no_password = "host=localhost port=" + cluster()["QUILLMOR_PG_PORT"] +
                                               " user=" + cluster()["QUILLMOR_PG_USER"] + " dbname=quillmor_gis";
                     auto refused = list(no_password).error_message();
                     EXPECT_TRUE(refused.starts_with("Could not connect to PostgreSQL: ")) << refused;
                     EXPECT_TRUE(refused.ends_with("fe_sendauth: no password supplied")) << refused;
                   });
  fs::remove_all(home);
}

// What the string leaves out of where and as whom to connect comes from the
// service it names (or PGSERVICE), then from the PG* variables, as psql has
// it.
TEST_F(Pools, AServiceAndPgVariablesFillInWhatTheStringLeavesOut) {
  namespace fs = std::filesystem;
  const Cluster& c = cluster();
  const std::string file = fs::temp_directory_path() / unique_name("service");
  std::ofstream(file) << "[hp]\nhost=127.0.0.1\nport=" << c["QUILLMOR_PG_PORT"] << "\n[whole]\nhost=localhost\nport="
                      << c["QUILLMOR_PG_PORT"] << "\ndbname=" << c["QUILLMOR_PG_DATABASE"]
                      << "\nuser=" << c["QUILLMOR_PG_USER"] << "\npassword=" << c["QUILLMOR_PG_PASSWORD"] << "\n";
  const std::string who =
      "dbname=" + c["QUILLMOR_PG_DATABASE"] + " user=" + c["QUILLMOR_PG_USER"] + " password=" + c["QUILLMOR_PG_PASSWORD"];
  const struct {
    std::map<std::string, std::string> environment;
    std::string connection;
  } cases[] = {
      {{{"PGSERVICEFILE", file}}, "service=hp " + who},
      {{{"PGSERVICEFILE", file}},
       "postgresql:///" + c["QUILLMOR_PG_DATABASE"] + "?service=hp&user=" + c["QUILLMOR_PG_USER"] +
           "&password=" + c["QUILLMOR_PG_PASSWORD"]},
      {{{"PGSERVICEFILE", file}, {"PGSERVICE", "hp"}}, who},
      {{{"PGSERVICEFILE", file}}, "service=whole"},
      {{{"PGHOST", "127.0.0.1"}, {"PGPORT", c["QUILLMOR_PG_PORT"]}}, who + " application_name=by-variables"},
  };
  for (const auto& k : cases) {
    with_environment(k.environment, [&] {
      auto reply = list(k.connection);
      EXPECT_TRUE(reply.ok()) << k.connection.substr(0, 20) << ": " << reply.error_message();
      // The service file's password is hidden like one in the string.
      EXPECT_EQ(reply.error_message().find(c["QUILLMOR_PG_PASSWORD"]), std::string::npos);
    });
  }
  fs::remove(file);
}

// A PostgreSQL server in name only: it accepts TLS with the certificate and
// key it is given, then keeps whatever a client sends after the handshake
// (the start-up message, and the password it gives when asked for one in
// clear text).
class RecordingTlsServer {
 public:
  RecordingTlsServer(const std::string& certificate, const std::string& key) : context_(SSL_CTX_new(TLS_server_method())) {
    ok_ = listener_.ok() && context_ &&
          SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~RecordingTlsServer() {
    ::shutdown(listener_.fd, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(context_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return listener_.port; }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static bool read_exactly(int fd, char* out, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      ssize_t n = ::read(fd, out + done, size - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      talk(fd);
      ::close(fd);
    }
  }
  void talk(int fd) {
    constexpr std::uint32_t kSslRequest = 80877103, kGssRequest = 80877104;
    for (;;) {
      char request[8];
      if (!read_exactly(fd, request, sizeof request)) return;
      std::uint32_t code = ntohl(*reinterpret_cast<std::uint32_t*>(request + 4));
      if (code == kGssRequest && ::write(fd, "N", 1) == 1) continue;
      if (code != kSslRequest || ::write(fd, "S", 1) != 1) return;
      break;
    }
    SSL* tls = SSL_new(context_);
    SSL_set_fd(tls, fd);
    if (SSL_accept(tls) == 1) {
      char buffer[4096];
      int n = SSL_read(tls, buffer, sizeof buffer);  // the start-up message
      if (n > 0) {
        record(std::string(buffer, static_cast<std::size_t>(n)));
        const char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};  // a password, in clear text
        if (SSL_write(tls, ask, sizeof ask) == sizeof ask && (n = SSL_read(tls, buffer, sizeof buffer)) > 0)
          record(std::string(buffer, static_cast<std::size_t>(n)));
      }
    }
    SSL_free(tls);
  }
  void record(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    received_ += bytes;
  }

  test_support::LoopbackListener listener_{8};
  SSL_CTX* context_;
  bool ok_ = false;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// A service's own TLS settings hold as psql has them: one that asks for
// full verification against the test CA refuses a server of another CA
// before anything, a password least of all, reaches it; the same service at
// the real server connects, and a service's sslmode=disable and application
// name reach the connection.
TEST_F(Pools, AServicesTlsSettingsHoldAndItsPasswordNeverReachesAServerTheyRefuse) {
  namespace fs = std::filesystem;
  const Cluster& c = cluster();
  std::string other_key = c["QUILLMOR_PG_OTHER_CA"];
  other_key.replace(other_key.rfind(".crt"), 4, ".key");
  RecordingTlsServer impostor(c["QUILLMOR_PG_OTHER_CA"], other_key);
  ASSERT_TRUE(impostor.ok());
  const std::string who = "dbname=" + c["QUILLMOR_PG_DATABASE"] + "\nuser=" + c["QUILLMOR_PG_USER"] +
                          "\npassword=" + c["QUILLMOR_PG_PASSWORD"] + "\n";
  const std::string file = fs::temp_directory_path() / unique_name("service");
  std::ofstream(file) << "[impostor]\nhost=localhost\nport=" << impostor.port() << "\n" << who
                      << "sslmode=verify-full\nsslrootcert=" << c["QUILLMOR_PG_CA"] << "\n"
                      << "[real]\nhost=localhost\nport=" << c["QUILLMOR_PG_PORT"] << "\n" << who
                      << "sslmode=verify-full\nsslrootcert=" << c["QUILLMOR_PG_CA"] << "\napplication_name=from-service\n"
                      << "[plain]\nhost=localhost\nport=" << c["QUILLMOR_PG_PORT"] << "\n" << who << "sslmode=disable\n";
  with_environment({{"PGSERVICEFILE", file}}, [&] {
    auto refused = list("service=impostor").error_message();
    EXPECT_TRUE(refused.starts_with("Could not connect to PostgreSQL: ")) << refused;
    EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
    EXPECT_EQ(impostor.received().find(c["QUILLMOR_PG_PASSWORD"]), std::string::npos) << "the password was sent";
    EXPECT_EQ(impostor.received(), "") << "the program spoke after the handshake";
    // psql, with the same service, refuses the same way.
    std::string psql;
    if (FILE* out = ::popen("psql -X -w service=impostor -c 'SELECT 1' 2>&1", "r")) {
      char buffer[1024];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) psql.append(buffer, n);
      EXPECT_NE(::pclose(out), 0) << psql;
    }
    EXPECT_NE(psql.find("certificate verify failed"), std::string::npos) << psql;
    EXPECT_EQ(impostor.received(), "") << "psql spoke after the handshake";

    auto real = pool_entry("service=real");
    ASSERT_TRUE(real);
    EXPECT_EQ(pooled_value(*this, real, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");
    EXPECT_EQ(pooled_value(*this, real, "SHOW application_name"), "from-service");
    auto plain = pool_entry("service=plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(pooled_value(*this, plain, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "false");
  });
  fs::remove(file);
}

// libpq reads a service file itself, with blocking reads and outside the
// connect time-out. One that is no regular file, or too large, is refused
// before libpq is handed the string, whichever way the service is named.
TEST_F(Pools, AServiceFileLibpqWouldBlockOnIsRefusedFirst) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / unique_name("services");
  fs::create_directories(dir / "system");
  const std::string fifo = dir / "fifo", large = dir / "large", good = dir / "good";
  const std::string system = dir / "system" / "pg_service.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(system.c_str(), 0600), 0);
  std::ofstream(large).close();
  fs::resize_file(large, postgis_tiles::kServiceFileLimit + 1);
  std::ofstream(good) << "[quillmor]\napplication_name=from-service\n";
  struct Case {
    std::map<std::string, std::string> environment;
    std::string named;  // the string's service setting
    std::string file, why;
  } cases[] = {
      {{{"PGSERVICEFILE", fifo}}, "service=quillmor", fifo, "not a regular file"},
      {{{"PGSERVICEFILE", "/dev/zero"}, {"PGSERVICE", "quillmor"}}, "", "/dev/zero", "not a regular file"},
      {{{"PGSERVICEFILE", large}}, "service=quillmor", large, "the file is larger than 1 MiB"},
      // No service file of the user's: libpq goes on to the system's.
      {{{"HOME", dir}, {"PGSYSCONFDIR", dir / "system"}}, "service=quillmor", system, "not a regular file"},
  };
  for (const auto& c : cases) {
    with_environment(c.environment, [&] {
      EXPECT_EQ(list(conn(c.named)).error_message(),
                "Could not connect to PostgreSQL: service file \"" + c.file + "\": " + c.why)
          << c.file;
    });
  }
  // A regular service file is libpq's to read, as before.
  with_environment({{"PGSERVICEFILE", good}}, [&] {
    auto reply = list(conn("service=quillmor"));
    EXPECT_TRUE(reply.ok()) << reply.error_message();
  });
  fs::remove_all(dir);
}

// A program that returns from main while 64 tile calls still open their
// connections (a TLS handshake in a blocking step) must end cleanly: nothing
// of the connection may run on while the process tears its libraries down.
TEST_F(Pools, QuittingWhileConnectionsOpenEndsCleanly) {
  session_->exec("CREATE TABLE " + schema_ + ".dots (geom geometry(Point, 4326));"
                 "INSERT INTO " + schema_ + ".dots SELECT ST_Point(i, i / 4.0, 4326) FROM generate_series(-170, 170) i");
  std::string connection = conn("sslmode=require");
  std::string failures;
  for (int run = 0; run < 60; ++run) {
    // The quit falls at a different step of the connecting in each run.
    std::string delay = std::to_string(run % 15 * 1500);
    std::vector<char*> argv{const_cast<char*>(QUILLMOR_QUIT_WHILE_CONNECTING), connection.data(), schema_.data(),
                            const_cast<char*>("dots"), delay.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) failures += " run " + std::to_string(run) + ": signal " + std::to_string(WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0) failures += " run " + std::to_string(run) + ": status " + std::to_string(WEXITSTATUS(status));
  }
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace quillmor::pg_testing
