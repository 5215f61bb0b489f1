// The plugin HTTP proxy as the page calls it: methods, header rules, base64
// bodies both ways, cookies kept for the plugins but never shown to them, the
// 64 MiB limits, and cancellation.
#include <gtest/gtest.h>

#include <thread>
#include <zlib.h>

#include "app/harness.h"
#include "core/base64.h"
#include "fixture_servers.h"
#include "net/plugin_http.h"

namespace quillmor::net {
namespace {

using core::Json;
using testing::add_body_routes;
using testing::FixtureServer;
using testing::header_pairs;
using testing::RawServer;

// Sixty-four mebibytes, 67,108,864 bytes: a response of exactly this size is answered, while a
// request body or a response one byte longer is refused.
constexpr std::size_t kLimit = 64ull * 1024 * 1024;

// Bodies cross the proxy in base64 in both directions, so request bodies are encoded with this
// before they are sent.
std::string b64(std::string_view text) { return core::base64_encode(core::as_bytes(text)); }
// Turns an answer's base64 body back into text; value() throws when the body is not valid base64,
// which fails the test at that point.
std::string unb64(const Json& text) {
  auto bytes = core::base64_decode(text.get<std::string>()).value();
  return std::string(bytes.begin(), bytes.end());
}
// One fixture server serves every test in the suite, while each test gets a fresh harness, so
// cookies and request IDs held by the app do not carry from one test to the next.
class PluginProxy : public ::testing::Test {
 protected:
  // Every route is registered before start(), since the server is started once for the whole
  // suite.
  static void SetUpTestSuite() {
    server_ = new FixtureServer();
    auto& s = server_->server();
    // The echo answer lists the method and path, one "name: value" line per header, a blank line
    // and the body, so a test can search it for what the proxy put on the wire; the REMOTE_ and
    // LOCAL_ entries are skipped because httplib adds them to the header map itself.
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
      std::string seen = request.method + " " + request.path + "\n";
      for (const auto& [name, value] : request.headers)
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
          seen += name + ": " + value + "\n";
      seen += "\n" + request.body;
      response.set_content(seen, "text/plain");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    // Answers with a cookie the proxy must keep yet hide, a header set twice with another header
    // set between its two values, and a header whose value holds non-ASCII UTF-8 bytes.
    s.Get("/set-cookie", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Set-Cookie", "session=abc123; Path=/");
      response.set_header("X-Multi", "one");
      response.set_header("Content-Language", "en");
      response.set_header("X-Multi", "two");
      response.set_header("X-Binary", "caf\xc3\xa9");
      response.set_content("ok", "text/plain");
    });
    // The status comes from the path, so /status/500 answers 500 with the body "body".
    s.Get("/status/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
      response.set_content("body", "text/plain");
    });
    // The redirect leads to another fixture route, so the answer's url shows where the proxy ended
    // up.
    s.Get("/moved", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/status/200"); });
    // Redirects to an address away from the fixture server, which the proxy must not follow.
    s.Get("/to-metadata", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("http://169.254.169.254/latest");
    });
    add_body_routes(s);
    server_->start();
  }
  static void TearDownTestSuite() { delete server_; }

  // Starts the command and returns the pending reply at once, so a test can cancel, start a
  // duplicate or read the ready channel while the request still runs.
  app::PendingReply start(Json request, const std::string& id, std::uint64_t channel) {
    return harness_.invoke("plugin_http_request", {{"request", request}, {"requestId", id},
                                                   {"ready", app::Harness::channel_arg(channel)}});
  }
  // Fills in GET when no method is given and builds the request ID from the channel, so calls in
  // one test that pass distinct channels never clash as duplicates.
  shell::CommandReply send(Json request, std::uint64_t channel = 1) {
    if (!request.contains("method")) request["method"] = "GET";
    // 64 MiB answers take long on a loaded machine; the proxy's own limit is 120 s.
    return start(std::move(request), "r" + std::to_string(channel), channel).wait(std::chrono::seconds(150));
  }
  // A failed reply records a failure and yields an empty Json, so the checks that follow fail
  // instead of parsing an error text.
  Json answer(Json request, std::uint64_t channel = 1) {
    auto reply = send(std::move(request), channel);
    EXPECT_TRUE(reply.ok()) << reply.error_message();
    return reply.ok() ? Json::parse(reply.json_text) : Json();
  }

  static FixtureServer* server_;
  app::Harness harness_;
};

FixtureServer* PluginProxy::server_ = nullptr;

// Lower-case "post" must go out as POST; the page's Host and Content-Length are replaced, while
// its Cookie and both values of the repeated header pass through under the names the page gave.
TEST_F(PluginProxy, SendsTheMethodHeadersAndBodyThePluginGives) {
  auto echoed = answer({{"url", server_->url("/echo")}, {"method", "post"}, {"body", b64("{\"q\":1}")},
                        {"headers", header_pairs({{"Content-Type", "application/json"}, {"Host", "evil.example"},
                                           {"Content-Length", "999"}, {"Cookie", "a=b"}, {"X-Two", "1"}, {"x-two", "2"}})}});
  EXPECT_EQ(echoed["status"], 200);
  EXPECT_EQ(echoed["statusText"], "OK");
  EXPECT_EQ(echoed["url"], server_->url("/echo"));
  auto seen = unb64(echoed["body"]);
  EXPECT_TRUE(seen.starts_with("POST /echo\n")) << seen;
  EXPECT_NE(seen.find("cookie: a=b\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("content-type: application/json\n"), std::string::npos) << seen;
  // The decoded body {"q":1} is 7 bytes, so the page's Content-Length of 999 is not what is sent.
  EXPECT_NE(seen.find("Content-Length: 7\n"), std::string::npos) << seen;
  // Host names the fixture server's loopback address and port, not evil.example.
  EXPECT_NE(seen.find("Host: 127.0.0.1:"), std::string::npos) << seen;
  EXPECT_NE(seen.find("x-two: 1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("x-two: 2\n"), std::string::npos) << seen;
  // The body follows the blank line unchanged, with nothing after it.
  EXPECT_TRUE(seen.ends_with("\n\n{\"q\":1}")) << seen;

  // An empty body is sent as one, without a content type of its own.
  auto empty = unb64(answer({{"url", server_->url("/echo")}, {"method", "PUT"}, {"body", ""}}, 2)["body"]);
  // Content-Length 0 shows that an empty base64 string is taken as an empty body and still sent.
  EXPECT_NE(empty.find("Content-Length: 0\n"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("Content-Type"), std::string::npos) << empty;
}

TEST_F(PluginProxy, ExtensionMethodsAreSentAndTraceAndConnectAreNot) {
  std::string line;
  // RawServer keeps the request line it received, so the test sees the method exactly as it went
  // out.
  RawServer raw([&](const std::string& request_line, int) {
    line = request_line;
    return RawServer::Answer{"HTTP/1.1 207 Multi-Status\r\nContent-Length: 0\r\n\r\n"};
  });
  auto answered = answer({{"url", raw.url("/dav")}, {"method", "PROPFIND"}});
  EXPECT_EQ(line, "PROPFIND /dav HTTP/1.1");
  EXPECT_EQ(answered["status"], 207);
  // Methods are upper-cased before the check, which is why the message for "trace" says TRACE.
  EXPECT_EQ(send({{"url", raw.url("/")}, {"method", "trace"}}, 2).error_message(), "Unsupported HTTP method: TRACE");
  EXPECT_EQ(send({{"url", raw.url("/")}, {"method", "Connect"}}, 3).error_message(), "Unsupported HTTP method: CONNECT");
  // A space makes the method invalid rather than unsupported; an empty method is invalid too.
  EXPECT_EQ(send({{"url", raw.url("/")}, {"method", "GE T"}}, 4).error_message(), "Invalid HTTP method: GE T");
  EXPECT_EQ(send({{"url", raw.url("/")}, {"method", ""}}, 5).error_message(), "Invalid HTTP method: ");
}

TEST_F(PluginProxy, RefusesBadRequestsWithTheirOwnMessages) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"url", "::nope"}}, "Invalid request URL."},
      {{{"url", server_->url("/echo")}, {"headers", header_pairs({{"Bad Name", "x"}})}}, "Invalid request header name: Bad Name"},
      {{{"url", server_->url("/echo")}, {"headers", header_pairs({{"X-Ctl", "a\rb"}})}}, "Invalid value for request header x-ctl."},
      // The page's line breaks and NUL are written out, never repeated.
      {{{"url", server_->url("/echo")}, {"method", "GE\r\nT"}}, "Invalid HTTP method: GE\\r\\nT"},
      {{{"url", server_->url("/echo")}, {"headers", header_pairs({{std::string("X\0\x01\nY", 5), "x"}})}},
       "Invalid request header name: X\\0\\x01\\nY"},
      {{{"url", server_->url("/echo")}, {"body", "***"}}, "Invalid request body encoding."},
      {{{"url", "http://[fe80::1]/"}}, "Refusing to fetch a link-local, unspecified, or multicast address"},
      {{{"url", "gopher://example.test/"}}, "Unsupported URL scheme: gopher"},
  };
  // n numbers the channels, giving each send its own request ID.
  int n = 0;
  for (const auto& [request, message] : cases) EXPECT_EQ(send(request, ++n).error_message(), message) << request.dump();
  // kLimit + 1 bytes, whose base64 form is 89,478,488 characters, is refused with a message of its
  // own.
  std::string big(kLimit + 1, 'b');
  EXPECT_EQ(send({{"url", server_->url("/echo")}, {"body", b64(big)}}, ++n).error_message(),
            "Request body exceeds the 64 MiB limit.");
}

// Error statuses come back as ordinary answers with status, reason phrase and body, not as failed
// replies.
TEST_F(PluginProxy, EveryStatusIsAnAnswer) {
  auto failed = answer({{"url", server_->url("/status/500")}});
  EXPECT_EQ(failed["status"], 500);
  EXPECT_EQ(failed["statusText"], "Internal Server Error");
  EXPECT_EQ(unb64(failed["body"]), "body");
  // 599 has no standard reason phrase, so statusText is empty.
  EXPECT_EQ(answer({{"url", server_->url("/status/599")}}, 2)["statusText"], "");
  auto moved = answer({{"url", server_->url("/moved")}}, 3);
  // The redirect is followed and url holds the final address, not the one asked for.
  EXPECT_EQ(moved["url"], server_->url("/status/200"));
  // Following that redirect fails the whole request rather than giving an answer.
  EXPECT_EQ(send({{"url", server_->url("/to-metadata")}}, 4).error_message(), "Request failed: error following redirect");
}

TEST_F(PluginProxy, CookiesAreKeptForLaterRequestsButNeverShown) {
  auto first = answer({{"url", server_->url("/set-cookie")}});
  std::vector<std::pair<std::string, std::string>> headers;
  // Answer headers arrive as [name, value] pairs; copying them into a vector lets the test search
  // them and step through them in order.
  for (const auto& pair : first["headers"]) headers.emplace_back(pair[0], pair[1]);
  // Names are lower-cased, so checking for "set-cookie" covers the header the server sent.
  for (const auto& [name, value] : headers) EXPECT_NE(name, "set-cookie");
  auto multi = std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{"x-multi", "one"});
  ASSERT_NE(multi, headers.end());
  // The second value directly follows the first, although Content-Language was set between them.
  EXPECT_EQ(*(multi + 1), (std::pair<std::string, std::string>{"x-multi", "two"}));
  // The header whose value holds non-ASCII bytes is left out of the answer altogether.
  EXPECT_EQ(std::count_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "x-binary"; }), 0);

  // A later request to the same server carries the stored cookie, so it outlives the request whose
  // answer set it.
  auto later = unb64(answer({{"url", server_->url("/echo")}}, 2)["body"]);
  EXPECT_NE(later.find("Cookie: session=abc123"), std::string::npos) << later;
}

// A body is decoded only when every coding it names is one the proxy undoes;
// it then loses the coding and the length of the bytes sent. Any other body
// (an unknown coding, an empty Content-Encoding, a HEAD) comes as sent, with
// its headers. Names keep the order of their first appearance.
TEST_F(PluginProxy, ContentCodingsAreUndoneOnlyWhenEveryOneIsKnown) {
  // Forty copies of "quillmor " make 360 bytes of text.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "quillmor ";
  // `text` gzip-coded, and zlib-coded (the "deflate" coding) at test time.
  const std::string gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\x2c\xcd\xcc\xc9\xc9\xcd\x2f\x52\x28\x1c\x65\xd0\x92\x01"
      "\x00\x68\xa9\x2d\xf4\x68\x01\x00\x00",
      34);
  // compressBound gives the most space compress may need; compress writes the true size into
  // zlib_size and the string is cut to it.
  std::string zlib(compressBound(text.size()), '\0');
  uLongf zlib_size = zlib.size();
  compress(reinterpret_cast<Bytef*>(zlib.data()), &zlib_size, reinterpret_cast<const Bytef*>(text.data()), text.size());
  zlib.resize(zlib_size);
  // Headers expected when a body is passed through: for the raw order X-B, X-A 1,
  // Content-Encoding, X-A 2, Content-Length, Content-Type the answer lists x-b, x-a 1, x-a 2, the
  // codings, content-length and content-type, each name placed at its first appearance with all
  // its values.
  auto sent_headers = [](std::vector<std::pair<std::string, std::string>> codings, std::size_t length) {
    Json headers = Json::array({{"x-b", "1"}, {"x-a", "1"}, {"x-a", "2"}});
    for (auto& coding : codings) headers.push_back({coding.first, coding.second});
    headers.push_back({"content-length", std::to_string(length)});
    headers.push_back({"content-type", "text/plain"});
    return headers;
  };
  // After decoding, content-encoding and content-length are gone, since both describe the coded
  // bytes.
  const Json decoded_headers = Json::array({{"x-b", "1"}, {"x-a", "1"}, {"x-a", "2"}, {"content-type", "text/plain"}});
  struct Case {
    std::string name;
    std::string method;
    std::string coding;  // Content-Encoding lines, if any
    std::string body;
    Json headers;  // the answer's headers
    std::string answered;
  };
  // "gzip and unknown" and "head" state 34, the size of the gzip bytes, because those bodies are
  // not decoded; the HEAD answer is empty all the same.
  const std::vector<Case> cases = {
      {"gzip", "GET", "Content-Encoding: gzip\r\n", gzip, decoded_headers, text},
      {"deflate", "GET", "Content-Encoding: deflate\r\n", zlib, decoded_headers, text},
      {"identity then gzip", "GET", "Content-Encoding: identity\r\nContent-Encoding: gzip\r\n", gzip, decoded_headers,
       text},
      {"none", "GET", "", "plain", sent_headers({}, 5), "plain"},
      {"unknown", "GET", "Content-Encoding: x-custom\r\n", "opaque",
       sent_headers({{"content-encoding", "x-custom"}}, 6), "opaque"},
      {"gzip and unknown", "GET", "Content-Encoding: gzip, x-custom\r\n", gzip,
       sent_headers({{"content-encoding", "gzip, x-custom"}}, 34), gzip},
      {"empty", "GET", "Content-Encoding: \r\n", "plain", sent_headers({{"content-encoding", ""}}, 5), "plain"},
      {"head", "HEAD", "Content-Encoding: gzip\r\n", gzip, sent_headers({{"content-encoding", "gzip"}}, 34), ""},
  };
  std::uint64_t channel = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Content-Encoding lines sit between the two X-A headers, to show that values of one name
    // are grouped by its first appearance.
    RawServer raw([&](const std::string& line, int) {
      std::string head = "HTTP/1.1 200 OK\r\nX-B: 1\r\nX-A: 1\r\n" + c.coding + "X-A: 2\r\nContent-Length: " +
                         std::to_string(c.body.size()) + "\r\nContent-Type: text/plain\r\n\r\n";
      // A HEAD request gets only the head, though its Content-Length still names the body's size.
      return RawServer::Answer{line.starts_with("HEAD") ? head : head + c.body, true};
    });
    // Each case uses a new channel and so a new request ID.
    auto got = answer({{"url", raw.url("/coded")}, {"method", c.method}}, channel++);
    EXPECT_EQ(got["headers"], c.headers);
    EXPECT_EQ(unb64(got["body"]), c.answered);
  }
}

TEST_F(PluginProxy, ResponsesAreLimitedTo64MiBExactly) {
  // Checked without parsing: the answer holds 64 MiB in base64.
  auto whole = send({{"url", server_->url("/bytes/" + std::to_string(kLimit))}});
  ASSERT_TRUE(whole.ok()) << whole.error_message();
  auto body_at = whole.json_text.find("\"body\":\"");
  ASSERT_NE(body_at, std::string::npos);
  // kLimit bytes take (kLimit + 2) / 3 * 4 = 89,478,488 base64 characters; the final 2 counts the
  // closing quote and brace, so the body must be the last member of the JSON text.
  EXPECT_EQ(whole.json_text.size(), body_at + std::string_view("\"body\":\"").size() + (kLimit + 2) / 3 * 4 + 2);
  // One byte more is refused both with a stated Content-Length and with a chunked body that states
  // none.
  EXPECT_EQ(send({{"url", server_->url("/bytes/" + std::to_string(kLimit + 1))}}, 2).error_message(),
            "Response exceeds the 64 MiB limit.");
  EXPECT_EQ(send({{"url", server_->url("/chunked/" + std::to_string(kLimit + 1))}}, 3).error_message(),
            "Response exceeds the 64 MiB limit.");
}

TEST_F(PluginProxy, DuplicatesAreRefusedAndACancelStopsTheRequest) {
  auto slow = start({{"url", server_->url("/trickle")}, {"method", "GET"}}, "one", 1);
  // Polls for up to 2000 × 5 ms = 10 s until the ready message shows the request is registered.
  for (int i = 0; i < 2000 && harness_.channel_messages(1).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The ready channel gets a single null.
  ASSERT_EQ(harness_.channel_messages(1), std::vector<Json>{nullptr});
  // While "one" is still running, a second request under that ID is refused.
  EXPECT_EQ(start({{"url", server_->url("/echo")}, {"method", "GET"}}, "one", 2).wait().error_message(),
            "Duplicate request ID.");
  // The cancel itself answers null; the cancelled request then fails with a message of its own.
  EXPECT_EQ(harness_.call("cancel_plugin_http_request", {{"requestId", "one"}}).json_text, "null");
  EXPECT_EQ(slow.wait().error_message(), "Request cancelled.");

  // Closing channel 3 before the request starts leaves it no caller; the request fails and its ID
  // is not kept in the app's PluginHttpRequests state.
  harness_.app().recording_channel("main", 3)->close();
  EXPECT_EQ(start({{"url", server_->url("/echo")}, {"method", "GET"}}, "two", 3).wait().error_message(),
            "Request caller disconnected.");
  EXPECT_FALSE(harness_.app().states().get<PluginHttpRequests>()->contains("two"));
}

}  // namespace
}  // namespace quillmor::net
