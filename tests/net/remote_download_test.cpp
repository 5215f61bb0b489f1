// Remote downloads as the page makes them: progress, the three targets,
// credentials rules, cancellation, and what is left on disk when a download
// does not finish.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/harness.h"
#include "fixture_servers.h"
#include "net/remote_download.h"
#include "support/files.h"

namespace quillmor::net {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::add_body_routes;
using testing::FixtureServer;
using testing::header_pairs;
using testing::RawServer;
using testing::ScopedEnv;
using testing::TestPki;

// One mebibyte, 1,048,576 bytes: the step between progress reports.
constexpr std::uint64_t kMiB = 1024 * 1024;

// The bytes /bytes/<size> serves, to compare with a saved file; 5 bytes read "abcde".
std::string pattern(std::size_t size) { return testing::pattern_bytes(0, size); }

// The entries of a folder, by name.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  // With an error_code, a missing folder yields no entries instead of throwing, so a cache folder
  // that was never made lists as empty.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  // Sorted so a test can compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// The plain fixture server, the HTTPS server and the CA variable last for the whole suite; the
// harness and the picked folder are new for each test.
class Downloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FixtureServer();
    auto& s = server_->server();
    add_body_routes(s);
    // Sends its first mebibyte and then trickles, until the client goes away.
    s.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
      // The first call writes a whole mebibyte; each later one waits 20 ms and writes 1 KiB, so
      // the other 63 MiB would take 64,512 × 20 ms, about 21 minutes, and the download is still
      // running when a test cancels it.
      response.set_content_provider(64 * kMiB, "application/octet-stream",
                                    [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset >= kMiB) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                      std::string piece(offset < kMiB ? kMiB : 1024, 's');
                                      return sink.write(piece.data(), piece.size());
                                    });
    });
    // Answers any status taken from the path, with the body "no".
    s.Get("/status/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
      response.set_content("no", "text/plain");
    });
    // An answer that names itself, as the query asks, and one that does not.
    s.Get("/named", [](const httplib::Request& request, httplib::Response& response) {
      // Content-Disposition is whatever the query's cd value holds, so each case can name the file
      // in its own way.
      response.set_header("Content-Disposition", request.get_param_value("cd"));
      response.set_content("{}", "application/json");
    });
    // Names nothing; the saved name comes from the asked name and the geo+json type.
    s.Get("/collections/roads/items", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("{}", "application/geo+json");
    });
    // Writes each received header as name=value, one per line, into the body that gets saved.
    s.Get("/echo-headers", [](const httplib::Request& request, httplib::Response& response) {
      std::string seen;
      for (const auto& [name, value] : request.headers) seen += name + "=" + value + "\n";
      response.set_content(seen, "text/plain");
    });
    server_->start();

    // The download clients are built once, on first use, with the
    // authority of the test servers.
    ca_ = new ScopedEnv("QUILLMOR_HTTP_CA_CERT", TestPki::get().ca_pem());
    // release() leaves the server to the static pointer, which TearDownTestSuite deletes.
    tls_ = FixtureServer::https().release();
    // Returns the Authorization header it received, so the saved file shows what arrived.
    tls_->server().Get("/secret.bin", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content("auth=" + request.get_header_value("Authorization"), "application/octet-stream");
    });
    tls_->server().Get("/to-plain", [](const httplib::Request&, httplib::Response& response) {
      // Redirects from HTTPS to the plain server's /bytes/3.
      response.set_redirect(server_->url("/bytes/3"));
    });
    tls_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tls_;
    // The CA variable goes last, after both servers.
    delete ca_;
  }

  // Each test gets an empty "picked" folder under the harness root.
  void SetUp() override { folder_ = harness_.root().value() / "picked"; fs::create_directories(folder_); }

  // A download as the page starts it; progress goes to channel `channel`.
  app::PendingReply start(Json request, const std::string& id, std::uint64_t channel = 1) {
    // Requests that do not ask for the save dialog go without it.
    if (!request.contains("save")) request["save"] = false;
    return harness_.invoke("download_remote_file",
                           {{"request", request}, {"requestId", id}, {"progress", app::Harness::channel_arg(channel)}});
  }
  shell::CommandReply download(Json request, const std::string& id, std::uint64_t channel = 1) {
    return start(std::move(request), id, channel).wait(std::chrono::seconds(150));
  }

  // Scripts the folder dialog to answer with path, asks the app to pick a folder, and returns the
  // ID the app gives it.
  std::string pick_folder(const fs::path& path) {
    harness_.app().scripted_dialogs().answer_pick(std::vector<std::string>{path.string()});
    auto reply = harness_.call("pick_download_folder");
    EXPECT_TRUE(reply.ok()) << reply.error_message();
    return Json::parse(reply.json_text).at("id");
  }

  // Where downloads with no folder or save target are kept until taken.
  fs::path cache_dir() { return harness_.app().dir(shell::AppDir::Cache).value() / "remote-downloads"; }

  static FixtureServer* server_;
  static FixtureServer* tls_;
  static ScopedEnv* ca_;
  app::Harness harness_;
  fs::path folder_;
};

FixtureServer* Downloads::server_ = nullptr;
FixtureServer* Downloads::tls_ = nullptr;
ScopedEnv* Downloads::ca_ = nullptr;

Json answer_of(const shell::CommandReply& reply) {
  // A failed reply records a failure and yields an empty Json, so the checks that follow fail
  // instead of parsing an error text.
  EXPECT_TRUE(reply.ok()) << reply.error_message();
  return reply.ok() ? Json::parse(reply.json_text) : Json();
}

TEST_F(Downloads, ProgressStartsAtZeroStepsByAMebibyteAndEndsAtTheTotal) {
  // 3.5 MiB, 3,670,016 bytes, so the transfer passes three whole mebibytes and ends half way into
  // the fourth.
  const std::uint64_t size = 3 * kMiB + 512 * 1024;
  auto id = pick_folder(folder_);
  auto answer = answer_of(download({{"url", server_->url("/bytes/" + std::to_string(size))}, {"folderId", id},
                                    {"fileName", "data.bin"}}, "p1"));
  EXPECT_EQ(answer, Json({{"path", (folder_ / "data.bin").string()}, {"size", size}}));
  EXPECT_EQ(test_support::read_text(folder_ / "data.bin"), pattern(size));
  auto messages = harness_.channel_messages(1);
  ASSERT_GE(messages.size(), 3u);
  // The first report comes before any bytes and already holds the stated total.
  EXPECT_EQ(messages.front(), Json({{"received", 0}, {"total", size}}));
  EXPECT_EQ(messages.back(), Json({{"received", size}, {"total", size}}));
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    // Each report between the first and the last follows the one before it by at least a mebibyte;
    // the last may follow by less, here the final half mebibyte.
    EXPECT_GE(messages[i]["received"].get<std::uint64_t>() - messages[i - 1]["received"].get<std::uint64_t>(), kMiB);
    EXPECT_EQ(messages[i]["total"], size);
  }
  // Only the finished file remains; no part file is left.
  EXPECT_EQ(listing(folder_), std::vector<std::string>{"data.bin"});
}

TEST_F(Downloads, WithoutAStatedLengthTheTotalIsNullAndAnEmptyBodyReportsTwice) {
  auto folder = pick_folder(folder_);
  EXPECT_EQ(answer_of(download({{"url", server_->url("/chunked/2500000")}, {"folderId", folder}}, "c", 1))["size"],
            2500000);
  // With no stated length every report, the final one included, has a null total.
  for (const auto& message : harness_.channel_messages(1)) EXPECT_EQ(message["total"], nullptr) << message;

  auto empty = answer_of(download({{"url", server_->url("/bytes/0")}, {"folderId", folder}, {"fileName", "e"}}, "z", 2));
  EXPECT_EQ(empty["size"], 0);
  // An empty body gives a start report and a final report, both 0 of 0, and still leaves an empty
  // file.
  EXPECT_EQ(harness_.channel_messages(2), (std::vector<Json>{{{"received", 0}, {"total", 0}},
                                                             {{"received", 0}, {"total", 0}}}));
  EXPECT_TRUE(fs::is_regular_file(folder_ / "e"));
  EXPECT_EQ(fs::file_size(folder_ / "e"), 0u);
}

TEST_F(Downloads, AFolderTargetNeverReplacesAFileButTakesTheNextFreeName) {
  for (const char* existing : {"data.csv", "archive.tar.gz", "README"}) std::ofstream(folder_ / existing) << "old";
  auto id = pick_folder(folder_);
  // The counter goes before the last dot, so archive.tar.gz becomes "archive.tar (1).gz"; a name
  // without a dot gets it at the end; data.csv asked again gets (2) because (1) is taken by then.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data.csv", "data (1).csv"}, {"archive.tar.gz", "archive.tar (1).gz"}, {"README", "README (1)"},
      {"data.csv", "data (2).csv"}};
  int n = 0;
  for (const auto& [wanted, written] : cases) {
    ++n;
    auto answer = answer_of(download({{"url", server_->url("/bytes/5")}, {"folderId", id}, {"fileName", wanted}},
                                     "f" + std::to_string(n), n));
    EXPECT_EQ(answer["path"], (folder_ / written).string());
  }
  // The file that was already there keeps its content.
  EXPECT_EQ(test_support::read_text(folder_ / "data.csv"), "old");
  EXPECT_EQ(test_support::read_text(folder_ / "data (2).csv"), "abcde");
}

TEST_F(Downloads, AFolderDownloadIsNamedByTheAnswerAndStaysInTheFolder) {
  auto id = pick_folder(folder_);
  std::ofstream(folder_ / "passwd.json") << "old";
  struct Case {
    std::string url;
    std::string asked;
    std::string written;
  };
  // filename* wins over filename and its %20 is decoded, then the space becomes an underscore;
  // "../../passwd" loses its folder parts and gains .json from the JSON answer, and since
  // passwd.json exists it becomes "passwd (1).json"; a filename* of ".." names nothing usable, so
  // the asked name is kept; with no Content-Disposition, "items" gains .geojson from the geo+json
  // type.
  const std::vector<Case> cases = {
      {"/named?cd=" + httplib::detail::encode_query_param("attachment; filename*=UTF-8''roads%20export.csv; filename=x.csv"),
       "named", "roads_export.csv"},
      {"/named?cd=" + httplib::detail::encode_query_param("attachment; filename=\"../../passwd\""), "named", "passwd (1).json"},
      {"/named?cd=" + httplib::detail::encode_query_param("attachment; filename*=UTF-8''%2E%2E"), "asked.json", "asked.json"},
      {"/collections/roads/items?f=json", "items", "items.geojson"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    auto answer = answer_of(download({{"url", server_->url(c.url)}, {"folderId", id}, {"fileName", c.asked}},
                                     "named" + std::to_string(n), n));
    EXPECT_EQ(answer["path"], (folder_ / c.written).string()) << c.url;
  }
  EXPECT_EQ(test_support::read_text(folder_ / "passwd.json"), "old");
  // Nothing is written outside the picked folder, and the old passwd.json is untouched.
  EXPECT_EQ(listing(folder_), (std::vector<std::string>{"asked.json", "items.geojson", "passwd (1).json", "passwd.json",
                                                        "roads_export.csv"}));
}

TEST_F(Downloads, FileNamesAreSanitised) {
  // Folder parts go with either slash; an empty or all-dot name becomes "download"; each non-ASCII
  // character (é is two bytes) becomes one underscore, as does a space; leading dots go; names are
  // cut to 120 characters. The last case shows the cut comes before the dots go: 131 characters
  // cut to 120, then the dot dropped, leaves 119.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../x/report.csv", "report.csv"}, {"", "download"},       {"...", "download"},
      {"été.txt", "_t_.txt"},                {"a\\b\\c d.txt", "c_d.txt"}, {"..hidden", "hidden"},
      {std::string(300, 'n'), std::string(120, 'n')}, {"." + std::string(130, 'm'), std::string(119, 'm')}};
  for (const auto& [text, name] : cases) EXPECT_EQ(sanitize_download_name(text), name) << text;
}

TEST_F(Downloads, AMissingFileNameIsAnEmptyOne) {
  auto id = pick_folder(folder_);
  // A missing fileName is handled as "", which falls back to "download".
  EXPECT_EQ(answer_of(download({{"url", server_->url("/bytes/2")}, {"folderId", id}}, "n"))["path"],
            (folder_ / "download").string());
}

TEST_F(Downloads, IntoTheCacheTakenOnceThenTheIdIsFreeAgain) {
  // A cached download reports a null path; its bytes stay with the app under the request ID.
  ASSERT_EQ(answer_of(download({{"url", server_->url("/bytes/7")}}, "mem")), Json({{"path", nullptr}, {"size", 7}}));
  // Until it is taken, the cached download still holds its ID.
  EXPECT_EQ(download({{"url", server_->url("/bytes/1")}}, "mem").error_message(), "Duplicate request ID.");
  // A cancel of a finished download leaves its cached copy alone.
  EXPECT_EQ(harness_.call("cancel_remote_download", {{"requestId", "mem"}}).json_text, "null");
  // The bytes come back as a raw reply, and the cached file is removed, so a second take finds
  // nothing.
  auto taken = harness_.call("take_cached_download", {{"requestId", "mem"}});
  ASSERT_EQ(taken.kind, shell::CommandReply::Kind::Raw) << taken.error_message();
  EXPECT_EQ(std::string(taken.bytes.begin(), taken.bytes.end()), "abcdefg");
  EXPECT_EQ(harness_.call("take_cached_download", {{"requestId", "mem"}}).error_message(),
            "No cached download with that ID.");
  EXPECT_TRUE(listing(cache_dir()).empty());
  // Once taken, the ID can be used again.
  EXPECT_TRUE(download({{"url", server_->url("/bytes/1")}}, "mem").ok());
}

// A download into the cache is handed over in memory: one that states more
// than that may hold is refused before any of it is written.
TEST_F(Downloads, IntoTheCacheAtMostTheMemoryLimit) {
  // Only the head is sent: a stated length one byte over kCachedDownloadLimit is enough for the
  // refusal.
  RawServer huge([](const std::string&, int) {
    return RawServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCachedDownloadLimit + 1) + "\r\n\r\n",
                             true};
  });
  EXPECT_EQ(download({{"url", huge.url("/granule.h5")}}, "big").error_message(), kCachedDownloadTooLarge);
  EXPECT_TRUE(listing(cache_dir()).empty());
}

TEST_F(Downloads, IdsThatSanitiseAlikeKeepFilesOfTheirOwn) {
  // "a/b" and "a_b" would give the same name once sanitised; each still gets a file of its own,
  // and each take returns its own size.
  ASSERT_TRUE(download({{"url", server_->url("/bytes/3")}, {"fileName", "t"}}, "a/b").ok());
  ASSERT_TRUE(download({{"url", server_->url("/bytes/9")}, {"fileName", "t"}}, "a_b").ok());
  EXPECT_EQ(listing(cache_dir()).size(), 2u);
  auto first = harness_.call("take_cached_download", {{"requestId", "a/b"}});
  auto second = harness_.call("take_cached_download", {{"requestId", "a_b"}});
  EXPECT_EQ(first.bytes.size(), 3u);
  EXPECT_EQ(second.bytes.size(), 9u);
}

TEST_F(Downloads, TheSaveDialogChoosesTheTargetAndMayBeCancelled) {
  auto& dialogs = harness_.app().scripted_dialogs();
  std::ofstream(folder_ / "chosen.bin") << "previous content";
  // Unlike a folder target, the file chosen in the dialog is replaced.
  dialogs.answer_save(std::optional<std::string>((folder_ / "chosen.bin").string()));
  auto answer = answer_of(download({{"url", server_->url("/bytes/4")}, {"save", true}, {"fileName", "../s.bin"}}, "s1"));
  EXPECT_EQ(answer, Json({{"path", (folder_ / "chosen.bin").string()}, {"size", 4}}));
  EXPECT_EQ(test_support::read_text(folder_ / "chosen.bin"), "abcd");
  ASSERT_EQ(dialogs.shown_saves().size(), 1u);
  // The dialog's default name is the sanitised fileName, "../s.bin" becoming "s.bin".
  EXPECT_EQ(dialogs.shown_saves()[0].default_path, "s.bin");

  dialogs.answer_save(std::optional<std::string>());
  // A cancelled dialog answers null, sends no progress and writes nothing.
  EXPECT_EQ(download({{"url", server_->url("/bytes/4")}, {"save", true}}, "s2", 2).json_text, "null");
  EXPECT_TRUE(harness_.channel_messages(2).empty());
  EXPECT_EQ(listing(folder_), std::vector<std::string>{"chosen.bin"});

  // A picked folder decides even when a dialog is asked for.
  auto id = pick_folder(folder_);
  EXPECT_TRUE(download({{"url", server_->url("/bytes/4")}, {"save", true}, {"folderId", id}}, "s3", 3).ok());
  // The count stays at two: with a folder ID no dialog was shown.
  EXPECT_EQ(dialogs.shown_saves().size(), 2u);
}

TEST_F(Downloads, RequestChecksComeBeforeAnythingIsSent) {
  // The server's request count must be the same after the cases, so none of them reached the
  // network.
  auto before = server_->requests();
  // X-Api-Key is refused outright; names appear lower-cased in messages; Authorization is refused
  // over plain HTTP; an unknown folder ID fails before sending.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"url", "not a url"}}, "Invalid download URL."},
      {{{"url", server_->url("/bytes/1")}, {"headers", header_pairs({{"X-Api-Key", "k"}})}}, "Unsupported download header: x-api-key"},
      {{{"url", server_->url("/bytes/1")}, {"headers", header_pairs({{"bad name", "v"}})}}, "Invalid request header name: bad name"},
      {{{"url", tls_->url("/secret.bin")}, {"headers", header_pairs({{"Accept", "a\nb"}})}}, "Invalid value for request header accept."},
      {{{"url", server_->url("/bytes/1")}, {"headers", header_pairs({{"Authorization", "Bearer t"}})}},
       "Refusing to send credentials over a non-HTTPS URL."},
      {{{"url", "http://169.254.169.254/latest"}}, "Refusing to fetch a link-local, unspecified, or multicast address"},
      {{{"url", "ftp://files.example/x"}}, "Unsupported URL scheme: ftp"},
      {{{"url", server_->url("/bytes/1")}, {"folderId", "folder-999999"}}, "Unknown download folder."},
  };
  int n = 0;
  for (const auto& [request, message] : cases) EXPECT_EQ(download(request, "bad" + std::to_string(++n)).error_message(), message);
  EXPECT_EQ(server_->requests(), before);
}

TEST_F(Downloads, DroppedHeadersDoNotCountAsCredentials) {
  auto id = pick_folder(folder_);
  // Range and Accept-Encoding cause no error, and the download over plain HTTP goes through with
  // them.
  auto answer = answer_of(download({{"url", server_->url("/echo-headers")}, {"folderId", id}, {"fileName", "h.txt"},
                                    {"headers", header_pairs({{"Range", "bytes=0-1"}, {"Accept-Encoding", "gzip"}})}}, "h"));
  auto seen = test_support::read_text(folder_ / "h.txt");
  EXPECT_EQ(seen.find("Range="), std::string::npos) << seen;
  EXPECT_EQ(seen.find("gzip"), std::string::npos) << seen;
  // Accept-Encoding is sent as identity, so the server is asked not to code the body.
  EXPECT_NE(seen.find("accept-encoding=identity"), std::string::npos) << seen;
}

TEST_F(Downloads, CredentialsGoOverHttpsAndNeverFollowARedirectToPlainHttp) {
  auto id = pick_folder(folder_);
  // Over HTTPS the Authorization header reaches the server unchanged.
  ASSERT_TRUE(download({{"url", tls_->url("/secret.bin")}, {"folderId", id}, {"fileName", "s"},
                        {"headers", header_pairs({{"Authorization", "Bearer t0k"}})}}, "a").ok());
  EXPECT_EQ(test_support::read_text(folder_ / "s"), "auth=Bearer t0k");
  // With a header from the page, even an Accept, the redirect from HTTPS to plain HTTP is not
  // followed.
  EXPECT_EQ(download({{"url", tls_->url("/to-plain")}, {"folderId", id}, {"headers", header_pairs({{"Accept", "*/*"}})}}, "b", 2)
                .error_message(),
            "Download failed: error following redirect");
  // Without credentials the same redirect is followed.
  EXPECT_TRUE(download({{"url", tls_->url("/to-plain")}, {"folderId", id}, {"fileName", "p"}}, "c", 3).ok());
  EXPECT_EQ(test_support::read_text(folder_ / "p"), "abc");
}

TEST_F(Downloads, RefusedAndMissingFilesAreExplained) {
  auto id = pick_folder(folder_);
  // A 403 gets a message of its own; other failed statuses get a generic one with the reason
  // phrase.
  EXPECT_EQ(download({{"url", server_->url("/status/403")}, {"folderId", id}}, "x").error_message(),
            "The server refused the download (403 Forbidden). Check that your Earthdata Login token is valid and that "
            "you have accepted the dataset's EULA, if it has one.");
  EXPECT_EQ(download({{"url", server_->url("/status/404")}, {"folderId", id}}, "y").error_message(),
            "Download failed with status 404 Not Found.");
  EXPECT_EQ(download({{"url", server_->url("/status/599")}, {"folderId", id}}, "z").error_message(),
            "Download failed with status 599 <unknown status code>.");
  // No failed status leaves a file in the folder.
  EXPECT_TRUE(listing(folder_).empty());
}

TEST_F(Downloads, ABodyShorterThanItsLengthLeavesNothingBehind) {
  RawServer raw([](const std::string&, int) {
    // States 100 bytes but sends only 10.
    return RawServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", true};
  });
  auto id = pick_folder(folder_);
  EXPECT_EQ(download({{"url", raw.url("/short")}, {"folderId", id}}, "short").error_message(), "The download ended early.");
  // The cache target fails the same way and keeps no partial copy.
  EXPECT_EQ(download({{"url", raw.url("/short")}}, "short-cache", 2).error_message(), "The download ended early.");
  EXPECT_TRUE(listing(folder_).empty());
  EXPECT_TRUE(listing(cache_dir()).empty());
}

// "quillmor " forty times, gzip-coded.
const std::string kGzipBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\x2c\xcd\xcc\xc9\xc9\xcd\x2f\x52\x28\x1c\x65\xd0\x92\x01\x00"
    "\x68\xa9\x2d\xf4\x68\x01\x00\x00",
    34);

TEST_F(Downloads, ACodedBodyIsSavedAsSentAndItsStatedLengthIsChecked) {
  struct Case {
    std::string name;
    std::string length;  // the stated Content-Length
    std::optional<std::string> failure;
  };
  // "whole" states the 34 bytes actually sent; "cut" states 90, more than arrives.
  const std::vector<Case> cases = {{"whole.tar.gz", "34", std::nullopt}, {"cut.tar.gz", "90", "The download ended early."}};
  auto id = pick_folder(folder_);
  std::uint64_t channel = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw([&](const std::string&, int) {
      return RawServer::Answer{"HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Encoding: gzip\r\n"
                               "Content-Length: " + c.length + "\r\n\r\n" + kGzipBody,
                               true};
    });
    auto reply = download({{"url", raw.url("/" + c.name)}, {"folderId", id}, {"fileName", c.name}}, c.name, channel);
    if (c.failure) {
      EXPECT_EQ(reply.error_message(), *c.failure);
      EXPECT_FALSE(fs::exists(folder_ / c.name));
    } else {
      // The gzip bytes are saved undecoded: the size is 34, the count of bytes sent.
      EXPECT_EQ(answer_of(reply)["size"], kGzipBody.size());
      EXPECT_EQ(test_support::read_text(folder_ / c.name), kGzipBody);
    }
    // Each report's total is the stated length, 90 in the failing case.
    for (const auto& message : harness_.channel_messages(channel)) EXPECT_EQ(message["total"], std::stoull(c.length));
    ++channel;
  }
}

TEST_F(Downloads, AClosedDelimitedBodyReportsAtEveryFurtherMebibyte) {
  const std::uint64_t size = 3 * kMiB;
  RawServer raw([&](const std::string&, int) {
    // With no Content-Length and no chunking, the body ends when the connection closes.
    return RawServer::Answer{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + pattern(size), true};
  });
  auto id = pick_folder(folder_);
  EXPECT_EQ(answer_of(download({{"url", raw.url("/close")}, {"folderId", id}}, "close"))["size"], size);
  std::vector<std::uint64_t> received;
  for (const auto& message : harness_.channel_messages(1)) received.push_back(message["received"]);
  // 3 MiB gives at least the start report, two mebibyte steps and the final report at 3 MiB.
  ASSERT_GE(received.size(), 4u) << ::testing::PrintToString(received);
  EXPECT_EQ(received.front(), 0u);
  EXPECT_EQ(received.back(), size);
  // Each report follows the last by a mebibyte or more, and comes within the
  // piece that completed that mebibyte (pieces are at most 512 KiB).
  for (std::size_t i = 1; i + 1 < received.size(); ++i) {
    EXPECT_GE(received[i] - received[i - 1], kMiB) << ::testing::PrintToString(received);
    EXPECT_LT(received[i] - received[i - 1], kMiB + kMiB / 2) << ::testing::PrintToString(received);
  }
}

TEST_F(Downloads, CancelMidTransferLeavesNoPartFileAndNoReservedName) {
  auto id = pick_folder(folder_);
  auto pending = start({{"url", server_->url("/slow")}, {"folderId", id}, {"fileName", "big.bin"}}, "slow");
  // The transfer is under way once its first mebibyte has been reported.
  for (int i = 0; i < 3000 && harness_.channel_messages(1).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(harness_.channel_messages(1).size(), 2u);
  // While it runs, the folder holds the final name, already reserved, and a part file named by the
  // file, the request ID and ".part".
  EXPECT_EQ(listing(folder_), (std::vector<std::string>{"big.bin", "big.bin.slow.part"}));
  EXPECT_EQ(harness_.call("cancel_remote_download", {{"requestId", "slow"}}).json_text, "null");
  EXPECT_EQ(pending.wait().error_message(), "Download cancelled.");
  // Both are gone after the cancel.
  EXPECT_TRUE(listing(folder_).empty());
  // The identifier is free again.
  EXPECT_TRUE(download({{"url", server_->url("/bytes/1")}, {"folderId", id}}, "slow", 2).ok());
}

// The page sends the cancel right after the download: whatever its target,
// the download ends cancelled without leaving a file, and the identifier is
// free again; a cancel that reaches it before its transfer starts sends no
// request. On a busy machine the download's first steps can finish before
// the test sends the cancel, so each target is tried until one cancel came
// first (a try whose cancel came later is cut mid-transfer).
TEST_F(Downloads, ACancelSentWithItsDownloadStopsItBeforeAnythingIsSent) {
  auto& dialogs = harness_.app().scripted_dialogs();
  // Each target is tried in turn: the cache, a picked folder and the save dialog.
  const std::vector<std::pair<std::string, Json>> targets = {
      {"cache", Json::object()},
      {"folder", {{"folderId", pick_folder(folder_)}}},
      {"save", {{"save", true}}},
  };
  for (const auto& [name, target] : targets) {
    SCOPED_TRACE(name);
    bool sent_nothing = false;
    // Up to 8 attempts per target, stopping at the first whose cancel came before anything was
    // sent.
    for (int attempt = 0; attempt < 8 && !sent_nothing; ++attempt) {
      // A save answer is scripted on every attempt, so the save target finds one each time.
      dialogs.answer_save(std::optional<std::string>((folder_ / "endless.bin").string()));
      Json request = target;
      request["url"] = server_->url("/slow");
      auto before = server_->requests();
      auto pending = start(request, "at-once");
      EXPECT_EQ(harness_.call("cancel_remote_download", {{"requestId", "at-once"}}).json_text, "null");
      EXPECT_EQ(pending.wait().error_message(), "Download cancelled.");
      // An unchanged request count means the cancel arrived before the transfer began.
      sent_nothing = server_->requests() == before;
      EXPECT_TRUE(listing(folder_).empty()) << ::testing::PrintToString(listing(folder_));
      EXPECT_TRUE(listing(cache_dir()).empty()) << ::testing::PrintToString(listing(cache_dir()));
      // Reusing the ID shows it was freed; taking the cached copy then empties the cache for the
      // next attempt's check.
      EXPECT_TRUE(download({{"url", server_->url("/bytes/1")}}, "at-once").ok());
      EXPECT_TRUE(harness_.call("take_cached_download", {{"requestId", "at-once"}}).ok());
    }
    EXPECT_TRUE(sent_nothing) << "every cancel reached its download after the transfer had started";
  }
}

TEST_F(Downloads, APartFileNameTakenByALinkIsNeverWrittenThrough) {
  auto outside = harness_.root().value() / "outside.txt";
  std::ofstream(outside) << "untouched";
  auto id = pick_folder(folder_);
  // A link named like the part file for request "link" points outside the folder before the
  // download starts.
  fs::create_symlink(outside, folder_ / "r.csv.link.part");
  ASSERT_TRUE(download({{"url", server_->url("/bytes/6")}, {"folderId", id}, {"fileName", "r.csv"}}, "link").ok());
  // The file outside is untouched, so the download did not write through the link.
  EXPECT_EQ(test_support::read_text(outside), "untouched");
  EXPECT_EQ(test_support::read_text(folder_ / "r.csv"), "abcdef");
  // The link stays, and the only file added is the finished one.
  EXPECT_EQ(listing(folder_), (std::vector<std::string>{"r.csv", "r.csv.link.part"}));
}

}  // namespace
}  // namespace quillmor::net
