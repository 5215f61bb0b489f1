// What the program makes of a connection string before libpq sees it: the
// TLS keys it takes out, the TLS mode it chooses, the root certificates it
// checks, the settings it always gives explicitly, and the secrets it keeps
// out of messages.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <libpq-fe.h>

#include <map>
#include <memory>

#include "postgis_tiles/connection_settings.h"
#include "postgis_tiles/service_file.h"
#include "support/child_process.h"
#include "support/scoped_env.h"

namespace quillmor::postgis_tiles {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBhTCCASugAwIBAgIUEm1QJD+gZma4H2aFNki7K/peiPEwCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMVW5pdCB0ZXN0IENBMCAXDTI2MTIxMzIyMzQ0MloYDzIxMjYx
MTE5MjIzNDQyWjAXMRUwEwYDVQQDDAxVbml0IHRlc3QgQ0EwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAAQlI0lN480IAFUuKhuNA6JZOivVHmjlnnsVa2QqBVK3/Dxw
Y0q6EySAS5wdXEiKQn3h+8LzT8frD9ab78kOV/Cpo1MwUTAdBgNVHQ4EFgQU+/c0
fuH3bL9sw+Rin1A2zOcGVzswHwYDVR0jBBgwFoAU+/c0fuH3bL9sw+Rin1A2zOcG
VzswDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiBclcb5ELDDW8u8
/OQ214BodKa4h+MS3Z+ZUxwsoc6BrgIhAJ/qaFlU9v1MIEhNDn2DOB+wM7++3TNq
ftrGjQdp53gY
-----END CERTIFICATE-----
)";

class TempFile {
 public:
  explicit TempFile(const std::string& contents)
      : path_(fs::temp_directory_path() / ("pg-settings-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(counter()++) + ".pem")) {
    std::ofstream(path_) << contents;
  }
  ~TempFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path path_;
};

TEST(StripTlsParameters, TakesOutOnlyTheTwoKeys) {
  struct Case {
    std::string text, remaining;
    std::map<std::string, std::string> removed;
  };
  const Case cases[] = {
      {"host=h sslmode=verify-full dbname=d", "host=h dbname=d", {{"sslmode", "verify-full"}}},
      {"postgres://h/d?sslmode=require&sslrootcert=%2Ftmp%2Fca.pem", "postgres://h/d",
       {{"sslmode", "require"}, {"sslrootcert", "/tmp/ca.pem"}}},
      {"postgresql://h/d?sslmode=disable", "postgresql://h/d", {{"sslmode", "disable"}}},
      {"postgres://h/d?a=1&ssl%6Dode=x&b=%41", "postgres://h/d?a=1&b=%41", {{"sslmode", "x"}}},
      {"postgres://h/d", "postgres://h/d", {}},
      // The last of a repeated key wins; other pairs keep their exact text.
      {"  host = 'a b'  sslmode=prefer sslmode=disable  password='it\\'s' ", "host = 'a b' password='it\\'s'",
       {{"sslmode", "disable"}}},
      {"sslrootcert='/p q/ca.pem' host=h", "host=h", {{"sslrootcert", "/p q/ca.pem"}}},
      // Text that does not split into pairs goes on untouched for libpq to refuse.
      {"host=h sslmode='open", "host=h sslmode='open", {}},
      {"=x sslmode=disable", "=x sslmode=disable", {}},
      {"host sslmode=disable", "host sslmode=disable", {}},
      {"Postgres://h/d?sslmode=x", "Postgres://h/d?sslmode=x", {}},
  };
  for (const auto& c : cases) {
    auto stripped = strip_tls_parameters(c.text);
    EXPECT_EQ(stripped.remaining, c.remaining) << c.text;
    EXPECT_EQ(stripped.removed, c.removed) << c.text;
  }
}

TEST(ChooseTls, FollowsTheModeTable) {
  struct Case {
    std::map<std::string, std::string> removed;
    TlsMode mode;
    TlsVerifier verifier;
    std::optional<std::string> root;
  };
  const std::string ca = "/tmp/ca.pem";
  const Case cases[] = {
      {{{"sslmode", "disable"}}, TlsMode::Disable, TlsVerifier::None, {}},
      {{{"sslmode", "allow"}}, TlsMode::Prefer, TlsVerifier::EncryptOnly, {}},
      {{{"sslmode", "prefer"}}, TlsMode::Prefer, TlsVerifier::EncryptOnly, {}},
      {{{"sslmode", "require"}}, TlsMode::Require, TlsVerifier::EncryptOnly, {}},
      {{{"sslmode", "require"}, {"sslrootcert", ca}}, TlsMode::Require, TlsVerifier::ChainOnly, ca},
      {{{"sslmode", "verify-ca"}, {"sslrootcert", "system"}}, TlsMode::Require, TlsVerifier::ChainOnly, {}},
      {{{"sslmode", "verify-full"}}, TlsMode::Require, TlsVerifier::Full, {}},
      {{}, TlsMode::Prefer, TlsVerifier::EncryptOnly, {}},
      {{{"sslrootcert", ca}}, TlsMode::Require, TlsVerifier::ChainOnly, ca},
      {{{"sslrootcert", ""}}, TlsMode::Prefer, TlsVerifier::EncryptOnly, {}},
  };
  for (const auto& c : cases) {
    auto choice = choose_tls(c.removed);
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->mode, c.mode);
    EXPECT_EQ(choice->verifier, c.verifier);
    EXPECT_EQ(choice->root_cert_path, c.root);
  }
  EXPECT_EQ(choose_tls({{"sslmode", "Require"}}).error(), "Unsupported sslmode \"Require\".");
}

TEST(LoadRootCertificates, CountsCertificatesAndNamesWhatIsWrong) {
  TempFile good(std::string("# comment\n") + kCertificate + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                kCertificate);
  auto roots = load_root_certificates(good.path());
  ASSERT_TRUE(roots.has_value()) << roots.error();
  EXPECT_EQ(roots->count, 2u);
  EXPECT_EQ(roots->file, good.path());

  TempFile key_only("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(load_root_certificates(key_only.path()).error(),
            "Could not read sslrootcert " + key_only.path() + ": no certificates found");
  TempFile broken("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  EXPECT_TRUE(load_root_certificates(broken.path()).error().starts_with("Could not read sslrootcert " + broken.path() + ": "));
  EXPECT_EQ(load_root_certificates("/nonexistent/ca.pem").error(),
            "Could not read sslrootcert /nonexistent/ca.pem: No such file or directory (os error 2)");
  // A folder is no file without certificates: its read fails.
  EXPECT_EQ(load_root_certificates("/tmp").error(), "Could not read sslrootcert /tmp: Is a directory (os error 21)");
  EXPECT_EQ(load_root_certificates("/dev/zero").error(), "Could not read sslrootcert /dev/zero: not a regular file");
  // No path: the system's public authorities, not read here.
  EXPECT_FALSE(load_root_certificates(std::nullopt)->file.empty());
}

// The value of `keyword` in the key=value text, or none.
std::optional<std::string> setting(const std::string& conninfo, const std::string& keyword) {
  auto at = conninfo.find(" " + keyword + "='");
  if (conninfo.starts_with(keyword + "='")) at = 0;
  else if (at == std::string::npos) return std::nullopt;
  else at += 1;
  std::string value;
  for (std::size_t i = at + keyword.size() + 2; i < conninfo.size() && conninfo[i] != '\''; ++i) {
    if (conninfo[i] == '\\') ++i;
    value += conninfo[i];
  }
  return value;
}

TEST(ConnectionSettings, GivesTheProgramsSettingsExplicitly) {
  auto settings = connection_settings("host=db.example user=u password='p w' dbname=d sslcert=/home/u/c.crt");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  const std::string& text = settings->conninfo;
  const std::pair<std::string, std::string> given[] = {
      {"host", "db.example"},
      {"password", "p w"},
      {"sslmode", "prefer"},
      {"sslrootcert", "/dev/null/quillmor-none"},
      // No client certificate is ever sent, even one the string names.
      {"sslcert", "/dev/null/quillmor-none"},
      {"passfile", "/dev/null/quillmor-none"},
      {"application_name", "Quillmor"},
      {"client_encoding", "UTF8"},
      {"gssencmode", "disable"},
      {"keepalives", "1"},
      {"connect_timeout", "15"},
  };
  for (const auto& [keyword, value] : given) EXPECT_EQ(setting(text, keyword), value) << keyword;
  // What the string leaves out of where to connect is libpq's to fill in
  // (a service, PGHOST, PGPORT, ...), as psql would.
  for (const char* keyword : {"service", "port", "hostaddr", "options", "target_session_attrs"})
    EXPECT_FALSE(setting(text, keyword).has_value()) << keyword;
  EXPECT_EQ(settings->connect_timeout, std::chrono::seconds(15));
  EXPECT_TRUE(settings->statement_timeout_hook);
  EXPECT_TRUE(settings->jit_off_hook);
  EXPECT_EQ(settings->secrets, std::vector<std::string>{"p w"});

  auto url = connection_settings("postgresql://u:s%40cret@h:6000/d?sslmode=verify-full&connect_timeout=0&"
                                 "options=-c%20statement_timeout%3D0&application_name=Mine");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(setting(url->conninfo, "sslmode"), "verify-full");
  EXPECT_EQ(setting(url->conninfo, "password"), "s@cret");
  EXPECT_EQ(setting(url->conninfo, "application_name"), "Mine");
  EXPECT_FALSE(url->connect_timeout.has_value());
  EXPECT_FALSE(url->statement_timeout_hook);
  EXPECT_TRUE(url->jit_off_hook);
  EXPECT_FALSE(connection_settings("host=h options='-c jit=on'")->jit_off_hook);
}

// What libpq itself takes from the service PGSERVICE names: PQconndefaults
// applies that service over the PG* variables, which the test sets to
// `kFromEnvironment` so that only the service's values differ.
constexpr const char* kFromEnvironment = "from-the-environment";

std::map<std::string, std::string> libpq_service_values(const std::vector<std::string>& keywords) {
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> defaults(PQconndefaults(), PQconninfoFree);
  std::map<std::string, std::string> values;
  for (const PQconninfoOption* option = defaults.get(); option && option->keyword; ++option) {
    if (std::find(keywords.begin(), keywords.end(), option->keyword) == keywords.end() || !option->val) continue;
    if (std::string_view(option->val) != kFromEnvironment) values[option->keyword] = option->val;
  }
  return values;
}

// What the program takes from the service PGSERVICE names, for the same keywords.
std::map<std::string, std::string> our_service_values(const std::vector<std::string>& keywords) {
  auto ours = service_settings("");
  std::erase_if(ours, [&](const auto& entry) {
    return std::find(keywords.begin(), keywords.end(), entry.first) == keywords.end();
  });
  return ours;
}

TEST(ServiceSettings, ReadsTheNamedServiceAsLibpqDoes) {
  const std::vector<std::string> keywords = {"host", "port", "dbname", "user", "options", "application_name"};
  const fs::path dir = fs::temp_directory_path() / ("pg-services-" + std::to_string(::getpid()));
  fs::create_directories(dir / "system");
  const std::string user_file = (dir / "user.conf").string(), system_file = (dir / "system" / "pg_service.conf").string();
  struct Case {
    std::string user, system;
  } cases[] = {
      {"[hp]\nhost=127.0.0.1\nport=55432\n", ""},
      {"  # a comment\n\n [hp] \n\thost=db.example  \ndbname=gis\n", ""},
      {"[other]\nport=1\n[hpx]\nport=3\n[hp]\nport=2\n[later]\nhost=elsewhere\n", ""},
      {"[hp]\nport=1\nport=2\noptions=-c search_path=a,b\n", ""},
      {"[hp] trailing text\nuser=someone\n", ""},
      // Not in the user's file: the system's file is read.
      {"[other]\nport=1\n", "[hp]\nhost=from-system\napplication_name=sys\n"},
      // Found in the user's file: the system's is not read.
      {"[hp]\nport=7\n", "[hp]\nhost=from-system\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(user_file) << c.user;
    std::ofstream(system_file) << c.system;
    test_support::ScopedEnv env{{"PGSERVICEFILE", user_file}, {"PGSYSCONFDIR", (dir / "system").string()},
                                {"PGSERVICE", "hp"}};
    for (const char* variable : {"PGHOST", "PGPORT", "PGDATABASE", "PGUSER", "PGOPTIONS", "PGAPPNAME"})
      env.set(variable, kFromEnvironment);
    EXPECT_EQ(our_service_values(keywords), libpq_service_values(keywords)) << c.user << "|" << c.system;
    // Named by the string, the same service.
    env.set("PGSERVICE", std::nullopt);
    EXPECT_EQ(service_settings("service=hp"), service_settings("service=hp dbname=x")) << c.user;
  }
  fs::remove_all(dir);
}

// Puts this process in a mount namespace of its own (in a user namespace of
// its own where the machine allows only that) with `passwd` over
// /etc/passwd, so that the password database says what the test wrote.
bool with_password_database(const fs::path& passwd, const std::string& home) {
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
    return false;
  const struct passwd* entry = ::getpwuid(::geteuid());  // not answered by a cache that ignores the file
  return entry && entry->pw_dir && home == entry->pw_dir;
}

// HOME names the user's folder; the password database's entry counts only
// when HOME is unset or empty. The login home here holds a service with a
// password: read where libpq does not look, it would leave PGPASSWORD free
// to reach the server the string names.
TEST(ServiceSettings, FindsTheUsersFileInHomeAsLibpqDoes) {
  const fs::path dir = fs::temp_directory_path() / ("pg-homes-" + std::to_string(::getpid()));
  for (const char* folder : {"home", "login", "system"}) fs::create_directories(dir / folder);
  std::ofstream(dir / "login" / ".pg_service.conf") << "[hp]\nhost=from-login\npassword=login-secret\n";
  std::ofstream(dir / "system" / "pg_service.conf") << "[hp]\nhost=from-system\n";
  // The user's entry, for the user id in a user namespace of its own too.
  std::ofstream(dir / "passwd") << "tester:x:" << ::geteuid() << ":" << ::getegid() << "::" << (dir / "login").string()
                                << ":/bin/sh\ntester:x:65534:65534::" << (dir / "login").string() << ":/bin/sh\n";
  const std::vector<std::string> keywords = {"host", "password"};
  struct Case {
    std::optional<std::string> home;
    std::string home_file;  // the .pg_service.conf in HOME; none when empty
  } cases[] = {
      {(dir / "home").string(), ""},
      {(dir / "home").string(), "[hp]\nhost=from-home\n"},
      {(dir / "home").string(), "[other]\nhost=from-home\n"},
      {"", ""},
      {std::nullopt, ""},
  };

  // In a child process: the namespace and the environment stay its own.
  auto out = test_support::text_from_child([&] {
    if (!with_password_database(dir / "passwd", (dir / "login").string())) return std::string("skip");
    for (const char* variable : {"PGHOST", "PGPASSWORD"}) ::setenv(variable, kFromEnvironment, 1);
    ::setenv("PGSERVICE", "hp", 1);
    ::setenv("PGSYSCONFDIR", (dir / "system").c_str(), 1);
    ::unsetenv("PGSERVICEFILE");
    std::string mismatches;
    for (const auto& c : cases) {
      fs::remove(dir / "home" / ".pg_service.conf");
      if (!c.home_file.empty()) std::ofstream(dir / "home" / ".pg_service.conf") << c.home_file;
      if (c.home) ::setenv("HOME", c.home->c_str(), 1);
      else ::unsetenv("HOME");
      auto libpq = libpq_service_values(keywords);
      auto ours = our_service_values(keywords);
      auto settings = connection_settings("dbname=gis");
      auto password = settings ? setting(settings->conninfo, "password") : std::nullopt;
      // The program blanks the password unless the service gives libpq one.
      auto expected_password = libpq.contains("password") ? std::nullopt : std::optional<std::string>("");
      if (ours != libpq || password != expected_password)
        mismatches += "HOME=" + c.home.value_or("(unset)") + " with '" + c.home_file + "': libpq host " +
                      (libpq.contains("host") ? libpq["host"] : "-") + ", ours " +
                      (ours.contains("host") ? ours["host"] : "-") + "; password " +
                      (password ? "'" + *password + "'" : "left to libpq") + "\n";
    }
    return mismatches;
  });
  fs::remove_all(dir);
  ASSERT_TRUE(out.has_value());
  if (*out == "skip") GTEST_SKIP() << "no mount namespace of the test's own on this machine";
  EXPECT_EQ(*out, "");
}

TEST(ConnectionSettings, LeavesWhatTheServiceSetsToIt) {
  TempFile ca(kCertificate);
  const fs::path file = fs::temp_directory_path() / ("pg-service-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(file) << "[hp]\nhost=127.0.0.1\nport=55432\npassword=from-the-file\napplication_name=svc\n"
                         "sslmode=verify-full\nsslrootcert=" << ca.path() << "\nsslcert=/home/u/c.crt\n"
                         "sslpassword=key-secret\nconnect_timeout=7\noptions=-c jit=on\n"
                         "[plain]\nsslmode=disable\n";
  test_support::ScopedEnv env{{"PGSERVICEFILE", file.string()}, {"PGSERVICE", std::nullopt}};
  auto settings = connection_settings("service=hp dbname=gis user=u sslcert=/elsewhere/c.crt");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  const std::string& text = settings->conninfo;
  EXPECT_EQ(setting(text, "service"), "hp");
  // The service's own values are libpq's to apply: nothing of the program's
  // stands in their way, not even its defaults.
  for (const char* keyword : {"host", "port", "password", "application_name", "connect_timeout", "options",
                              "sslcert", "sslkey", "sslpassword"})
    EXPECT_FALSE(setting(text, keyword).has_value()) << keyword;
  // Its TLS keys are the program's TLS choice, given explicitly.
  EXPECT_EQ(settings->tls.verifier, TlsVerifier::Full);
  EXPECT_EQ(setting(text, "sslmode"), "verify-full");
  EXPECT_EQ(setting(text, "sslrootcert"), ca.path());
  EXPECT_EQ(settings->connect_timeout, std::chrono::seconds(7));
  EXPECT_FALSE(settings->jit_off_hook);
  EXPECT_TRUE(settings->statement_timeout_hook);
  // The service's passwords are hidden in messages like the string's.
  EXPECT_EQ(settings->secrets, (std::vector<std::string>{"from-the-file", "key-secret"}));

  // The string's own TLS keys win over the service's.
  auto own = connection_settings("service=hp sslmode=disable");
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(setting(own->conninfo, "sslmode"), "disable");
  EXPECT_EQ(setting(own->conninfo, "sslrootcert"), "/dev/null/quillmor-none");
  auto plain = connection_settings("service=plain");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(setting(plain->conninfo, "sslmode"), "disable");
  // Where the service says nothing, the program's defaults stand, and no
  // password comes from PGPASSWORD.
  EXPECT_EQ(setting(plain->conninfo, "application_name"), "Quillmor");
  EXPECT_EQ(setting(plain->conninfo, "sslcert"), "/dev/null/quillmor-none");
  EXPECT_EQ(setting(plain->conninfo, "password"), "");
  // Without a service, no password comes from PGPASSWORD either.
  auto none = connection_settings("dbname=gis user=u");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(setting(none->conninfo, "password"), "");
  fs::remove(file);
}

TEST(ConnectionSettings, FailsInTheOrderOfItsSteps) {
  EXPECT_EQ(connection_settings("host=h sslmode=Require bogus=1").error(), "Unsupported sslmode \"Require\".");
  EXPECT_EQ(connection_settings("host=h sslmode=verify-ca sslrootcert=/nonexistent/ca.pem bogus=1").error(),
            "Could not parse the PostgreSQL connection string: invalid connection option \"****\"");
  // Text that does not split into pairs keeps its TLS keys for libpq to refuse.
  EXPECT_EQ(connection_settings("host=h sslmode=Require password='x").error(),
            "Could not parse the PostgreSQL connection string: unterminated quoted string in connection info string");
  EXPECT_EQ(connection_settings("host=h sslmode=verify-ca sslrootcert=/nonexistent/ca.pem").error(),
            "Could not read sslrootcert /nonexistent/ca.pem: No such file or directory (os error 2)");
  EXPECT_EQ(connection_settings(std::string("host=h\0x", 8)).error(),
            "Could not parse the PostgreSQL connection string: the text contains a NUL character");
}

TEST(Redaction, HidesThePiecesOfTheStringAParseErrorQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"missing \"=\" after \"secret\" in connection info string",
       "missing \"=\" after \"****\" in connection info string"},
      {"missing \"=\" after \"se\"cr\"et\" in connection info string",
       "missing \"=\" after \"****\" in connection info string"},
      {"invalid connection option \"pass\"", "invalid connection option \"****\""},
      {"end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"postgres://u:pw@[::1\"",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"****\""},
      {"unterminated quoted string in connection info string", "unterminated quoted string in connection info string"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(redact_parse_error(raw), shown);
  EXPECT_EQ(redact_secrets("user pw failed pw", {"pw"}), "user **** failed ****");
  EXPECT_EQ(redact_secrets("nothing", {""}), "nothing");
}

TEST(Redaction, ConnectionSecretsAreThePasswordsLibpqReads) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"postgresql://quillmor:p%40ss@127.0.0.1/gis", {"p@ss"}},
      {"host=db password='two words' sslpassword=k3y sslmode=require", {"two words", "k3y"}},
      {"postgres://db/gis?password=s3cret", {"s3cret"}},
      {"postgres://quillmor@db/gis", {}},
      {"not a connection string", {}},
  };
  for (const auto& [text, secrets] : cases) {
    auto found = connection_secrets(text);
    std::sort(found.begin(), found.end());
    auto expected = secrets;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << text;
  }
}

}  // namespace
}  // namespace quillmor::postgis_tiles
