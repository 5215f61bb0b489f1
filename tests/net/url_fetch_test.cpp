// The URL fetch commands as the page calls them, against a loopback server.
#include <gtest/gtest.h>

#include <fstream>

#include "app/harness.h"
#include "fixture_servers.h"
#include "net/host_lookup.h"
#include "net/outbound_guard.h"
#include "net/url_fetch.h"

namespace quillmor::net {
namespace {

using core::Json;
using testing::FixtureServer;
using testing::RawServer;

// A std::string copy of the refusal text, for direct comparison with error_message().
const std::string kRefused(kRefusalMessage);

// All tests share one FixtureServer built once in SetUpTestSuite with every route, while each test
// gets its own Harness.
class UrlFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FixtureServer();
    auto& s = server_->server();
    s.Get("/bytes/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      // /bytes/N answers with a stated length of N bytes, all 'x'; /bytes/0 gives an empty body.
      response.set_content(std::string(std::stoul(request.matches[1]), 'x'), "application/octet-stream");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("no such tile", "text/plain; charset=utf-8");
    });
    s.Get("/odd-status", [](const httplib::Request&, httplib::Response& response) {
      // 599 has no standard reason phrase, so the failure text has to fall back to "<unknown
      // status code>".
      response.status = 599;
      response.set_content("?", "text/plain");
    });
    s.Get("/binary-type", [](const httplib::Request&, httplib::Response& response) {
      // The media type contains bytes that are not valid UTF-8; fetch_url_response answers null
      // for such a content_type.
      response.set_content("b", "text/plain; name=\xe9t\xe9");
    });
    // States a length far above any cap, then never sends the body: only a
    // refusal made before reading can answer quickly with the limit text.
    s.Get("/stated-huge", [](const httplib::Request&, httplib::Response& response) {
      // The provider writes nothing and keeps returning is_writable, so the stated 700 MiB never
      // arrive and the connection stays open until the client leaves.
      response.set_content_provider(700ull * 1024 * 1024, "application/octet-stream",
                                    [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                      return sink.is_writable();
                                    });
    });
    s.Get("/chunked/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      auto total = std::stoul(request.matches[1]);
      // Sends 7-byte pieces with no stated length; for example, /chunked/20 arrives as 7, 7 and 6
      // bytes. Any byte cap therefore has to be enforced while the body is being read.
      response.set_chunked_content_provider("application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        std::string piece(std::min<std::size_t>(7, total - offset), 'c');
        return sink.write(piece.data(), piece.size());
      });
    });
    s.Get("/hop/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      // Each /hop/N redirects to /hop/N+1 without end, so only the client's redirect cap stops the
      // chain.
      response.set_redirect("/hop/" + std::to_string(std::stoi(request.matches[1]) + 1));
    });
    s.Get("/to-metadata", [](const httplib::Request&, httplib::Response& response) {
      // A redirect to a literal link-local address, which the outbound guard has to refuse even
      // when it is reached through a redirect.
      response.set_redirect("http://169.254.169.254/latest/meta-data/");
    });
    s.Get("/to-name", [](const httplib::Request&, httplib::Response& response) {
      // metadata.test is resolved by the test's ScopedHostLookup to the link-local address, so the
      // refusal has to come after the lookup of the redirect target.
      response.set_redirect("http://metadata.test/");
    });
    s.Get("/to-opaque/(\\d)", [](const httplib::Request& request, httplib::Response& response) {
      const char* targets[] = {"data:text/plain,hi", "javascript:alert(1)", "mailto:someone@example.com", "about:blank"};
      // The single digit in the path picks one of four non-hierarchical targets; only indexes 0 to
      // 3 are requested.
      response.set_redirect(targets[std::stoi(request.matches[1])]);
    });
    // resolve_url_redirect
    s.Get("/tiles-redirect", [](const httplib::Request&, httplib::Response& response) {
      // The braces are percent-encoded, and is_tile_template accepts encoded placeholders, so the
      // resolver can answer from the HEAD chain without a GET.
      response.set_redirect("/t/%7Bz%7D/%7Bx%7D/%7By%7D.png");
    });
    s.Get("/t/.*", [](const httplib::Request&, httplib::Response& response) { response.set_content("png", "image/png"); });
    s.Get("/tilejson", [](const httplib::Request& request, httplib::Response& response) {
      // HEAD is refused with 405, so the template can come only from the GET body; the first tiles
      // entry is the expected answer.
      if (request.method == "HEAD") {
        response.status = 405;
        return;
      }
      response.set_content(R"({"tilejson":"3.0.0","tiles":["https://tiles.example/{z}/{x}/{y}.png","x"]})",
                           "application/json");
    });
    s.Get("/tile-url", [](const httplib::Request&, httplib::Response& response) {
      // The "url" field is not an http address and is passed over; the expected answer is the
      // tileUrl value.
      response.set_content(R"({"url":"ftp://files.example/t","tileUrl":"https://tiles.example/{z}/{x}/{y}"})",
                           "application/json");
    });
    s.Get("/bare", [](const httplib::Request&, httplib::Response& response) {
      // Leading space, newline and non-breaking space, plus the trailing CRLF, are trimmed, while
      // the inner space stays in the answer.
      response.set_content(" \n\u00a0http://tiles.example/a b\r\n", "text/plain; charset=utf-8");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& response) {
      // The body is in ISO-8859-1, as its charset states, and must be decoded to é rather than
      // read as UTF-8.
      response.set_content("\"http://tiles.example/caf\xe9\"", "application/json; charset=iso-8859-1");
    });
    s.Get("/number", [](const httplib::Request&, httplib::Response& response) { response.set_content("42", "application/json"); });
    // An address followed by more padding than an address could need.
    s.Get("/padded", [](const httplib::Request&, httplib::Response& response) {
      // 2 << 20 is 2,097,152 spaces after the address; the resolver answers "Could not resolve
      // URL" for this body.
      response.set_content("http://tiles.example/{z}/{x}/{y}" + std::string(2 << 20, ' '), "text/plain");
    });
    s.Get("/accept", [](const httplib::Request& request, httplib::Response& response) {
      // Echoes the request's Accept header inside the answer, so the test can see exactly what the
      // resolver sent.
      response.set_content("\"http://echo/" + request.get_header_value("Accept") + "\"", "application/json");
    });
    // The routes are registered before the server starts.
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::string url(const std::string& path) { return server_->url(path); }

  // Paths starting with "/" go to the shared server; anything else is used as a full URL. The url
  // key is set last, so it overrides any url in extra.
  shell::CommandReply fetch(const std::string& command, const std::string& path, Json extra = Json::object()) {
    Json args = extra;
    args["url"] = path.starts_with("/") ? url(path) : path;
    return harness_.call(command, args);
  }

  static FixtureServer* server_;
  app::Harness harness_;
};

FixtureServer* UrlFetch::server_ = nullptr;

Json value_of(const shell::CommandReply& reply) {
  EXPECT_TRUE(reply.ok()) << reply.error_message();
  // The failure is recorded, but a null Json is returned so the rest of the test still runs.
  return reply.ok() ? Json::parse(reply.json_text) : Json();
}

// The bytes of a raw answer, as text.
std::string raw_of(const shell::CommandReply& reply) {
  EXPECT_TRUE(reply.ok()) << reply.error_message();
  // Bytes answers must come back as a Raw reply, not as JSON text.
  EXPECT_EQ(reply.kind, shell::CommandReply::Kind::Raw);
  return std::string(reply.bytes.begin(), reply.bytes.end());
}

TEST_F(UrlFetch, BytesAnswersTheBodyRaw) {
  EXPECT_EQ(raw_of(fetch("fetch_url_bytes", "/bytes/3")), "xxx");
  EXPECT_EQ(raw_of(fetch("fetch_url_bytes", "/chunked/20")), std::string(20, 'c'));
  EXPECT_EQ(raw_of(fetch("fetch_url_bytes", "/bytes/0")), "");
}

struct LimitCase {
  const char* path;
  std::uint64_t max_bytes;
  std::string expected_error;  // empty: answered
};

TEST_F(UrlFetch, ByteLimitsHoldAtTheirEdges) {
  // Limits are inclusive: a body exactly maxBytes long passes, one byte more fails, and a limit of
  // 0 admits only an empty body. /chunked/4000 checks that a body with no stated length is cut off
  // mid-stream.
  const std::vector<LimitCase> cases = {
      {"/bytes/0", 0, ""},
      {"/bytes/1", 0, "Response exceeds the 0-byte download limit"},
      {"/bytes/1", 1, ""},
      {"/bytes/64", 64, ""},
      {"/bytes/65", 64, "Response exceeds the 64-byte download limit"},
      {"/chunked/64", 64, ""},
      {"/chunked/65", 64, "Response exceeds the 64-byte download limit"},
      {"/chunked/4000", 64, "Response exceeds the 64-byte download limit"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"fetch_url_bytes", "fetch_url_response"}) {
      SCOPED_TRACE(std::string(command) + " " + c.path + " max " + std::to_string(c.max_bytes));
      auto reply = fetch(command, c.path, {{"maxBytes", c.max_bytes}});
      if (c.expected_error.empty()) EXPECT_TRUE(reply.ok()) << reply.error_message();
      else EXPECT_EQ(reply.error_message(), c.expected_error);
    }
  }
}

TEST_F(UrlFetch, AStatedLengthOverTheCapIsRefusedBeforeTheBody) {
  // The body never arrives, so this message can only come from comparing the stated length with
  // the cap before reading.
  EXPECT_EQ(fetch("fetch_url_bytes", "/stated-huge", {{"maxBytes", 10}}).error_message(),
            "Response exceeds the 10-byte download limit");
  // Without maxBytes the generous default cap still applies.
  EXPECT_EQ(fetch("fetch_url_response", "/stated-huge").error_message(),
            "Response exceeds the " + std::to_string(kDefaultBodyLimit) + "-byte download limit");
}

TEST_F(UrlFetch, StatusTextsOfFailedBytesAndAnsweredResponses) {
  // fetch_url_bytes turns a non-2xx status into an error with the reason phrase, while
  // fetch_url_response answers the status, type and body as data.
  EXPECT_EQ(fetch("fetch_url_bytes", "/missing").error_message(), "Request failed with status 404 Not Found");
  EXPECT_EQ(fetch("fetch_url_bytes", "/odd-status").error_message(),
            "Request failed with status 599 <unknown status code>");
  auto response = value_of(fetch("fetch_url_response", "/missing"));
  // The body is answered as a JSON array of byte values, not as a string.
  EXPECT_EQ(response.dump(), Json({{"status", 404},
                                   {"content_type", "text/plain; charset=utf-8"},
                                   {"body", Json::array({110, 111, 32, 115, 117, 99, 104, 32, 116, 105, 108, 101})}})
                                 .dump());
  EXPECT_EQ(value_of(fetch("fetch_url_response", "/binary-type"))["content_type"], nullptr);
}

TEST_F(UrlFetch, RedirectsArePolicedHopByHop) {
  // Only metadata.test resolves; every other name fails, so nothing else can be reached through
  // this lookup.
  ScopedHostLookup dns([](const std::string& host, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    if (host == "metadata.test") return std::vector<IpAddress>{IpAddress::v4(169, 254, 169, 254)};
    return std::unexpected("Name or service not known");
  });
  EXPECT_EQ(fetch("fetch_url_bytes", "/to-metadata").error_message(), kRefused);
  EXPECT_EQ(fetch("fetch_url_response", "/to-name").error_message(), kRefused);
  // Nine redirects are followed; the tenth redirect response is the answer.
  auto tenth = value_of(fetch("fetch_url_response", "/hop/0"));
  EXPECT_EQ(tenth["status"], 302);
}

TEST_F(UrlFetch, RedirectsToUrlsThatAreNotHierarchicalAreRefused) {
  for (const char* path : {"/to-opaque/0", "/to-opaque/1", "/to-opaque/2", "/to-opaque/3"}) {
    for (const char* command : {"fetch_url_bytes", "fetch_url_response"}) {
      SCOPED_TRACE(std::string(command) + " " + path);
      EXPECT_EQ(fetch(command, path).error_message(), kRefused);
    }
  }
}

TEST_F(UrlFetch, ReachesHostsWithInternationalNames) {
  ScopedHostLookup dns([](const std::string& host, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    // The lookup answers only the ASCII-compatible form of the name, so a successful fetch shows
    // the Unicode host was converted before resolution.
    if (host == "xn--bcher-kva.test") return std::vector<IpAddress>{IpAddress::v4(127, 0, 0, 1)};
    return std::unexpected("Name or service not known");
  });
  auto address = "http://bücher.test:" + std::to_string(server_->port()) + "/bytes/2";
  EXPECT_EQ(raw_of(fetch("fetch_url_bytes", address)), "xx");
}

// A length of 2^63 or more cannot be counted by the transfer engine, which
// would read to the end of the connection and take a cut-off body for whole.
TEST_F(UrlFetch, AStatedLengthBeyondRangeIsABodyError) {
  // 2^63, 2^64−1, 2^64, and a zero-padded value far larger: each is at or above 2^63. The body
  // "abc" is much shorter than any of them.
  for (const char* length : {"9223372036854775808", "18446744073709551615", "18446744073709551616",
                             "000099999999999999999999999"}) {
    RawServer raw([length](const std::string&, int) {
      return RawServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::string(length) + "\r\n\r\nabc", true};
    });
    for (const char* command : {"fetch_url_bytes", "fetch_url_response"}) {
      // Both with no maxBytes and with the largest one, the answer must be the body error, not the
      // limit error.
      for (auto limit : {Json(nullptr), Json(UINT64_MAX)}) {
        SCOPED_TRACE(std::string(command) + " length " + length + " maxBytes " + limit.dump());
        Json args = {{"url", raw.url("/big")}};
        if (!limit.is_null()) args["maxBytes"] = limit;
        EXPECT_EQ(harness_.call(command, args).error_message(),
                  "Could not read response body: error reading the response body for url (" + raw.url("/big") +
                      "): the stated body length is out of range");
      }
    }
  }
}

// The redirect resolver's HEAD is answered with a length but no body, and the
// next request on that connection first gets a forged answer: a GET that
// reused the connection would read it as its own.
TEST_F(UrlFetch, ResolveNeverReusesTheConnectionOfItsHead) {
  const std::string real = R"({"tiles":["https://real.example/{z}/{x}/{y}.png"]})";
  const std::string forged = R"("https://forged.example/{z}/{x}/{y}.png")";
  auto answer = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  RawServer raw([&](const std::string& line, int earlier) {
    // The HEAD answer states a length of 120 but sends no body. A GET that is not the first
    // request on its connection gets the forged answer ahead of the real one.
    if (line.starts_with("HEAD")) return RawServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 120\r\n\r\n"};
    return RawServer::Answer{(earlier > 0 ? answer(forged) : "") + answer(real)};
  });
  EXPECT_EQ(value_of(fetch("resolve_url_redirect", raw.url("/tiles.json"))), "https://real.example/{z}/{x}/{y}.png");
  // One connection for the HEAD and a fresh one for the GET.
  EXPECT_EQ(raw.connections(), 2u);
}

// A request that went out to these addresses would fail differently (the
// link-local one only after the connect time-out), so each message shows the
// refusal came first.
TEST_F(UrlFetch, GuardRefusalsAndBadAddressesAnswerTheirOwnMessages) {
  EXPECT_EQ(fetch("fetch_url_bytes", "http://169.254.169.254/latest").error_message(), kRefused);
  // The file scheme is turned down by its own message before any guard check.
  EXPECT_EQ(fetch("fetch_url_response", "file:///etc/passwd").error_message(), "Unsupported URL scheme: file");
  // ff02::1 is an IPv6 multicast address, refused by the guard just like the link-local host.
  EXPECT_EQ(fetch("resolve_url_redirect", "http://[ff02::1]/").error_message(), kRefused);
  EXPECT_EQ(fetch("fetch_url_bytes", "no url at all").error_message(), "Invalid URL: Bad scheme");
}

TEST_F(UrlFetch, AFailedConnectionIsAnsweredAsARequestFailure) {
  // The server is started and then stopped, so its URL points at a port that was listening and is
  // now closed.
  FixtureServer closed;
  closed.start();
  auto gone = closed.url("/");
  closed.stop();
  auto error = fetch("fetch_url_bytes", gone).error_message();
  EXPECT_TRUE(error.starts_with("Request failed: error sending request for url (" + gone + "): ")) << error;
}

TEST_F(UrlFetch, ResolveAnswersATemplateRedirectWithoutAGet) {
  auto before = server_->requests();
  // The HEAD to /tiles-redirect returns a template address, which is answered as the absolute URL
  // on the same server.
  EXPECT_EQ(value_of(fetch("resolve_url_redirect", "/tiles-redirect")), url("/t/%7Bz%7D/%7Bx%7D/%7By%7D.png"));
  // One HEAD for the redirect and one for its target; no GET.
  EXPECT_EQ(server_->requests() - before, 2u);
}

TEST_F(UrlFetch, ResolveReadsTemplatesFromBodies) {
  EXPECT_EQ(value_of(fetch("resolve_url_redirect", "/tilejson")), "https://tiles.example/{z}/{x}/{y}.png");
  EXPECT_EQ(value_of(fetch("resolve_url_redirect", "/tile-url")), "https://tiles.example/{z}/{x}/{y}");
  EXPECT_EQ(value_of(fetch("resolve_url_redirect", "/bare")), "http://tiles.example/a b");
  EXPECT_EQ(value_of(fetch("resolve_url_redirect", "/latin1")), "http://tiles.example/caf\u00e9");
  EXPECT_EQ(value_of(fetch("resolve_url_redirect", "/accept")),
            "http://echo/application/json, text/plain;q=0.9, */*;q=0.8");
  // A bare JSON number, an over-padded body and a 404 each end in the same generic failure.
  EXPECT_EQ(fetch("resolve_url_redirect", "/number").error_message(), "Could not resolve URL");
  EXPECT_EQ(fetch("resolve_url_redirect", "/padded").error_message(), "Could not resolve URL");
  EXPECT_EQ(fetch("resolve_url_redirect", "/missing").error_message(), "Could not resolve URL");
}

// The process's resident memory (VmRSS) or its peak since the last reset
// (VmHWM), in bytes.
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// A large body is answered raw: the call holds at most about twice the body,
// whether or not its length is stated. Just over a power of two, so that a
// buffer grown by doubling is at its largest beside its copy.
TEST(FetchMemory, ALargeBodyIsAnsweredRawWithinTwiceItsSize) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed blocks aside (up to 256 MiB) to catch late
  // uses, so the peak counts every buffer the transfer ever let go of.
  GTEST_SKIP() << "the memory peak means nothing under AddressSanitizer";
#endif
  // 32 MiB + 1 MiB = 34,603,008 bytes, just over 2^25.
  constexpr std::size_t kSize = (32u << 20) + (1u << 20);
  FixtureServer server;
  // Streamed from a pattern, so that the server holds no copy of the body.
  auto provide = [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    // Each call writes at most 256 KiB, produced from the offset, so no piece larger than that
    // ever exists on the server side.
    auto piece = testing::pattern_bytes(offset, std::min<std::size_t>(length, 256 * 1024));
    return sink.write(piece.data(), piece.size());
  };
  server.server().Get("/stated", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(kSize, "application/octet-stream", provide);
  });
  server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= kSize) {
        sink.done();
        return true;
      }
      return provide(offset, kSize - offset, sink);
    });
  });
  server.start();
  app::Harness harness;
  for (const char* path : {"/stated", "/chunked"}) {
    SCOPED_TRACE(path);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    auto before = status_bytes("VmRSS");
    auto pending = harness.invoke("fetch_url_bytes", {{"url", server.url(path)}, {"timeoutSecs", 120}});
    // The peak is read here, before wait(), which copies the reply out.
    pending.answered_at();  // waits without taking a copy of the answer
    auto peak = status_bytes("VmHWM");
    auto reply = pending.wait();
    ASSERT_TRUE(reply.ok()) << reply.error_message();
    ASSERT_EQ(reply.kind, shell::CommandReply::Kind::Raw);
    ASSERT_EQ(reply.bytes.size(), kSize);
    // The last three bytes must match the pattern at their offset, which shows the whole body
    // arrived in order.
    EXPECT_EQ(std::string(reply.bytes.end() - 3, reply.bytes.end()), testing::pattern_bytes(kSize - 3, 3));
    // Allowance: 2 × 33 MiB = 66 MiB, plus 16 MiB of slack, so 82 MiB above the starting RSS.
    EXPECT_LE(peak - before, 2 * kSize + (16u << 20)) << "peak " << (peak - before) / 1048576 << " MiB";
  }
}

// Absent, 0 and 5 all give the 8 s floor; 9 passes through unchanged; 601 and UINT64_MAX are
// clamped to 600.
TEST(FetchTimeouts, AreClampedToEightToSixHundredSeconds) {
  using std::chrono::seconds;
  EXPECT_EQ(effective_fetch_timeout(std::nullopt), seconds(8));
  EXPECT_EQ(effective_fetch_timeout(0), seconds(8));
  EXPECT_EQ(effective_fetch_timeout(5), seconds(8));
  EXPECT_EQ(effective_fetch_timeout(9), seconds(9));
  EXPECT_EQ(effective_fetch_timeout(601), seconds(600));
  EXPECT_EQ(effective_fetch_timeout(UINT64_MAX), seconds(600));
}

TEST(TileTemplates, MatchPlainAndEncodedPlaceholdersInAnyCase) {
  EXPECT_TRUE(is_tile_template("https://t/{z}/{x}/{y}.png"));
  // Encoded braces match in either hex case, and the placeholder letters match in any case.
  EXPECT_TRUE(is_tile_template("https://t/%7BZ%7D/%7bx%7D/{y}"));
  // {-y} is not one of the placeholders, so this address is not a template.
  EXPECT_FALSE(is_tile_template("https://t/{z}/{x}/{-y}"));
  EXPECT_FALSE(is_tile_template("https://t/tiles.json"));
  // http_url_or_none answers nullopt for this input.
  EXPECT_EQ(http_url_or_none("HTTP://x"), std::nullopt);
}

}  // namespace
}  // namespace quillmor::net
