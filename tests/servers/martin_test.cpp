// Martin installed from a loopback HTTPS release location and run as the
// stand-in server, through the commands as the page calls them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "servers/child_supervision.h"
#include "servers/martin_install.h"
#include "servers/release_fixtures.h"
#include "servers/server_states.h"

namespace quillmor::servers {
namespace {

namespace fs = std::filesystem;
using core::Json;

Json json_of(const shell::CommandReply& reply) { return Json::parse(reply.json_text); }
using testing::make_tar_gz;
using testing::martin_archive_path;
using testing::ReleaseServer;
using testing::TarEntry;

class MartinInstall : public ::testing::Test {
 protected:
  fs::path data_dir() { return *harness_.app().dir(shell::AppDir::Data); }
  fs::path folder() { return martin_install_dir(data_dir()); }
  std::string ensure_error() { return harness_.call("ensure_martin_binary").error_message(); }
  void expect_nothing_left() {
    EXPECT_FALSE(fs::exists(folder() / "martin.download"));
    EXPECT_FALSE(fs::exists(folder() / "martin"));
  }

  app::Harness harness_;
  ReleaseServer release_;
};

TEST_F(MartinInstall, DownloadsUnpacksAndThenReusesTheExecutable) {
  auto archive = make_tar_gz({{"martin-x86_64-unknown-linux-gnu/README.md", "readme"},
                              {"martin-x86_64-unknown-linux-gnu/martin", "#!/bin/sh\necho martin\n"}});
  release_.serve(martin_archive_path(), 200, archive);
  release_.start();
  release_.inject(harness_);

  auto first = harness_.call("ensure_martin_binary");
  ASSERT_TRUE(first.ok()) << first.error_message();
  fs::path installed = folder() / "martin";
  EXPECT_EQ(json_of(first), (Json{{"path", installed.string()}, {"downloaded", true}}));
  EXPECT_EQ(testing::read_text(installed), "#!/bin/sh\necho martin\n");
  struct stat info;
  ASSERT_EQ(::stat(installed.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(folder() / "martin.download"));

  auto requests = release_.requests();
  auto second = harness_.call("ensure_martin_binary");
  EXPECT_EQ(json_of(second), (Json{{"path", installed.string()}, {"downloaded", false}}));
  EXPECT_EQ(release_.requests(), requests);
}

TEST_F(MartinInstall, AnyEntryAtTheInstallPathCountsAsInstalled) {
  release_.start();
  release_.inject(harness_);
  fs::create_directories(folder());
  std::ofstream(folder() / "martin").close();
  EXPECT_EQ(json_of(harness_.call("ensure_martin_binary"))["downloaded"], false);
  EXPECT_EQ(release_.requests(), 0u);
}

TEST_F(MartinInstall, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    core::Bytes archive;
    std::string expected;  // the message, or its beginning when it ends in "…"
  } cases[] = {
      {"no executable", make_tar_gz({{"martin-x/README.md", "readme"}}),
       "Martin archive did not contain the expected executable."},
      // Only a regular file counts: a link or a folder named martin is no executable.
      {"link and folder", make_tar_gz({{"martin", "", AE_IFLNK, "/bin/sh"}, {"x/martin", "", AE_IFDIR}}),
       "Martin archive did not contain the expected executable."},
      {"not gzip", core::Bytes{'n', 'o', 't', ' ', 'g', 'z', 'i', 'p', ' ', 'a', 't', ' ', 'a', 'l', 'l'},
       "Could not read Martin archive: …"},
  };
  std::string base;
  for (const auto& c : cases) release_.serve(martin_archive_path("/" + std::string(c.name)), 200, c.archive);
  release_.serve(martin_archive_path("/missing"), 404, {});
  release_.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::Harness harness;
    release_.inject(harness, "/" + std::string(c.name));
    auto error = harness.call("ensure_martin_binary").error_message();
    if (c.expected.ends_with("…"))
      EXPECT_TRUE(error.starts_with(c.expected.substr(0, c.expected.size() - 3))) << error;
    else
      EXPECT_EQ(error, c.expected);
    fs::path folder = martin_install_dir(*harness.app().dir(shell::AppDir::Data));
    EXPECT_FALSE(fs::exists(folder / "martin.download"));
    EXPECT_FALSE(fs::exists(folder / "martin"));
  }
  release_.inject(harness_, "/missing");
  EXPECT_EQ(ensure_error(), "Martin download failed with status 404 Not Found");
  expect_nothing_left();
}

TEST_F(MartinInstall, NeverFollowsARedirectToPlainHttp) {
  net::testing::FixtureServer plain;
  plain.server().Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("#!/bin/sh\n", "application/octet-stream");
  });
  plain.start();
  release_.redirect(martin_archive_path(), plain.url(martin_archive_path()));
  release_.start();
  release_.inject(harness_);
  auto error = ensure_error();
  EXPECT_TRUE(error.starts_with("Could not download Martin: ")) << error;
  EXPECT_EQ(plain.requests(), 0u);
  expect_nothing_left();
}

TEST_F(MartinInstall, ExtractionWritesOnlyTheTemporaryFileAndNeverThroughALink) {
  fs::path dir = *harness_.root() / "extract";
  fs::create_directories(dir);
  auto archive = make_tar_gz({{"../../escape/martin", "payload"}});
  ASSERT_TRUE(extract_martin_binary(archive, dir / "martin.download"));
  EXPECT_EQ(testing::read_text(dir / "martin.download"), "payload");
  EXPECT_FALSE(fs::exists(*harness_.root() / "escape"));

  // A link planted at the temporary path is not written through.
  fs::remove(dir / "martin.download");
  fs::create_symlink(dir / "target", dir / "martin.download");
  auto refused = extract_martin_binary(archive, dir / "martin.download");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not create Martin binary: ")) << refused.error();
  EXPECT_FALSE(fs::exists(dir / "target"));
}

// A tar.gz holding "martin" as a sparse file: `hole` bytes of hole, then
// `tail`, made by GNU tar (which writes only the data, whatever the hole).
core::Bytes sparse_archive(const fs::path& work, std::int64_t hole, const std::string& tail) {
  fs::create_directories(work);
  fs::path file = work / "martin";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
  }
  fs::resize_file(file, static_cast<std::uintmax_t>(hole));
  std::ofstream(file, std::ios::binary | std::ios::app) << tail;
  std::string command = "cd '" + work.string() + "' && tar --sparse --format=posix -czf sparse.tgz martin";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
  fs::remove(file);
  auto text = testing::read_text(work / "sparse.tgz");
  return core::Bytes(text.begin(), text.end());
}

TEST_F(MartinInstall, SparseEntriesStaySparseAndOversizedOnesAreRefused) {
  fs::path dir = *harness_.root() / "sparse";
  fs::create_directories(dir);
  // A 64 MiB hole and a few bytes: written as a hole, never as zeros.
  const std::int64_t hole = 64ll << 20;
  auto extracted = extract_martin_binary(sparse_archive(dir / "work", hole, "tail"), dir / "martin.download");
  ASSERT_TRUE(extracted) << extracted.error();
  struct stat info {};
  ASSERT_EQ(::stat((dir / "martin.download").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, hole + 4);
  EXPECT_LT(info.st_blocks * 512, 1 << 20);
  auto written = testing::read_text(dir / "martin.download");
  EXPECT_EQ(written.substr(written.size() - 4), "tail");

  // Larger than any executable: refused before anything is written, and the
  // temporary file is gone.
  const std::string too_large = "Could not extract Martin binary: the executable is larger than 256 MiB";
  const std::pair<const char*, std::int64_t> cases[] = {
      {"a terabyte of hole", 1ll << 40},
      {"one byte past the limit", static_cast<std::int64_t>(kMartinSizeLimit)},
  };
  for (const auto& [name, size] : cases) {
    SCOPED_TRACE(name);
    fs::remove(dir / "martin.download");
    auto refused = extract_martin_binary(sparse_archive(dir / "work", size, "x"), dir / "martin.download");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), too_large);
    EXPECT_FALSE(fs::exists(dir / "martin.download"));
  }
}

TEST_F(MartinInstall, EnsureDoesNotHoldTheCallingThread) {
  release_.serve(martin_archive_path(), 200, make_tar_gz({{"martin", "x"}}));
  release_.start();
  release_.inject(harness_);
  auto pending = harness_.invoke("ensure_martin_binary");
  auto reply = pending.wait();
  EXPECT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_FALSE(pending.answered_on_calling_thread());
}

// The stand-in server, installed from the release location.
class MartinServer : public MartinInstall {
 protected:
  void SetUp() override {
    release_.serve(martin_archive_path(), 200, make_tar_gz({{"martin", testing::fake_martin_script(), AE_IFREG, "", 0755}}));
    release_.start();
    release_.inject(harness_);
  }
  void TearDown() override { harness_.call("stop_martin_server"); }

  ChildSlot& slot() { return harness_.app().states().get<MartinServerState>()->child; }

  std::string proc_text(pid_t pid, const char* file) {
    auto text = testing::read_text("/proc/" + std::to_string(pid) + "/" + file);
    std::replace(text.begin(), text.end(), '\0', '\n');
    return text;
  }

  bool answers(const std::string& url) {
    auto client = readiness_probe_client();
    return client && probe_ok(*client, url);
  }
};

TEST_F(MartinServer, StartsServesItsCatalogueRefusesASecondStartAndStops) {
  std::string connection = "postgresql://quillmor:s3cret@127.0.0.1:5432/gis";
  auto started = harness_.call("start_martin_server", {{"connectionString", "  " + connection + "\n"},
                                                       {"defaultSrid", " 3857 "}});
  ASSERT_TRUE(started.ok()) << started.error_message();
  auto info = json_of(started);
  std::uint16_t port = info["port"];
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(info, (Json{{"baseUrl", base}, {"binaryPath", (folder() / "martin").string()}, {"port", port}}));
  EXPECT_TRUE(answers(base + "/catalog"));
  EXPECT_TRUE(answers(base + "/public.places"));

  ASSERT_TRUE(slot());
  pid_t pid = slot()->pid();
  // The password travels in the environment, never on the command line.
  auto environment = proc_text(pid, "environ");
  EXPECT_NE(environment.find("\nDATABASE_URL=" + connection + "\n"), std::string::npos);
  EXPECT_NE(environment.find("\nDEFAULT_SRID=3857\n"), std::string::npos);
  EXPECT_EQ(proc_text(pid, "cmdline").find("s3cret"), std::string::npos);

  EXPECT_EQ(harness_.call("start_martin_server", {{"connectionString", connection}}).error_message(),
            "A Martin server is already running. Stop it before starting a new one.");
  EXPECT_TRUE(answers(base + "/health"));

  auto stopped = harness_.invoke("stop_martin_server");
  EXPECT_EQ(json_of(stopped.wait()), nullptr);
  EXPECT_FALSE(stopped.answered_on_calling_thread());
  EXPECT_FALSE(slot());
  EXPECT_FALSE(answers(base + "/health"));
  EXPECT_EQ(json_of(harness_.call("stop_martin_server")), nullptr);
}

TEST_F(MartinServer, BlankSridIsNotPassedOn) {
  auto started = harness_.call("start_martin_server", {{"connectionString", "postgres://a@b/c"}, {"defaultSrid", "  "}});
  ASSERT_TRUE(started.ok()) << started.error_message();
  EXPECT_EQ(proc_text(slot()->pid(), "environ").find("DEFAULT_SRID="), std::string::npos);
}

TEST_F(MartinServer, BlankConnectionFailsBeforeAnyDownload) {
  EXPECT_EQ(harness_.call("start_martin_server", {{"connectionString", " \t "}}).error_message(),
            "Enter a PostgreSQL connection string.");
  EXPECT_EQ(release_.requests(), 0u);
}

TEST_F(MartinServer, AnEarlyExitQuotesMartinsOutputAfterThreeAttempts) {
  auto error = harness_.call("start_martin_server", {{"connectionString", "not a connection string"}}).error_message();
  EXPECT_EQ(error,
            "Martin exited before it was ready (exit status: 1).\n\nLast output:\n"
            "Error: Unable to parse connection string: invalid connection string");
  EXPECT_FALSE(slot());
}

// A Martin that prints the connection it was given, as a failing one may,
// and exits.
TEST_F(MartinInstall, AFailedStartNeverShowsTheConnectionsPassword) {
  release_.serve(martin_archive_path(), 200,
                 make_tar_gz({{"martin", "#!/bin/sh\necho \"Could not connect to $DATABASE_URL\" >&2\nexit 1\n",
                               AE_IFREG, "", 0755}}));
  release_.start();
  release_.inject(harness_);
  const std::string failed = "Martin exited before it was ready (exit status: 1).\n\nLast output:\nCould not connect to ";
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://quillmor:s3cret@127.0.0.1:5432/gis", "postgresql://quillmor:****@127.0.0.1:5432/gis"},
      {"postgres://quillmor:s3cr%65t@db/gis", "postgres://quillmor:****@db/gis"},
      {"host=db user=quillmor password='s3cret' dbname=gis", "host=db user=quillmor password=**** dbname=gis"},
      {"postgres://db/gis?user=quillmor&password=s3cret", "postgres://db/gis?user=quillmor&password=****"},
  };
  for (const auto& [connection, shown] : cases) {
    SCOPED_TRACE(connection);
    ::testing::internal::CaptureStderr();
    auto error = harness_.call("start_martin_server", {{"connectionString", connection}}).error_message();
    std::string echoed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, failed + shown);
    EXPECT_EQ(echoed.find("s3cr"), std::string::npos) << echoed;
    EXPECT_NE(echoed.find("Could not connect to " + shown + "\n"), std::string::npos) << echoed;
  }
}

}  // namespace
}  // namespace quillmor::servers
