// The Earth Engine sign-in service, driven by raw sockets as a browser (or an
// attacker) would reach it, and its two commands as the page calls them.
// Each test's service listens on a free port of its own; only the
// EarthEngineFixedPort tests use 5173 (serialised by a CTest resource lock).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <regex>
#include <sched.h>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app/harness.h"
#include "cloud/earth_engine_oauth.h"
#include "cloud/earth_engine_sign_in_page.h"
#include "support/sockets.h"

namespace quillmor::cloud {
namespace {

using core::Json;
using namespace std::chrono_literals;

// Opens a TCP connection to the loopback address of `family` at `port`. Answers -1 when the socket
// or the connect fails, closing any socket it made.
int connect_to(std::uint16_t port, int family = AF_INET) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = test_support::loopback_address(family, port);
  if (fd < 0 || ::connect(fd, address.get(), address.length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // A 20 s receive timeout bounds read_all. A service that never closes the connection then fails
  // the test instead of hanging it.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer closes (recv answers 0), an error occurs or the receive timeout runs out.
// Whatever arrived before that is kept.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

struct Response {
  int status = 0;
  std::string head;
  std::string body;
  // Matches a header by its exact, case-sensitive name followed by ": ". The leading "\r\n" keeps
  // the status line from matching. The trailing "\r\n" relies on parse_response leaving the last
  // header's line end in `head`. Answers "" when the header is absent.
  std::string header(const std::string& name) const {
    std::smatch match;
    if (std::regex_search(head, match, std::regex("\r\n" + name + ": ([^\r]*)\r\n"))) return match[1];
    return {};
  }
};

Response parse_response(const std::string& raw) {
  Response response;
  auto split = raw.find("\r\n\r\n");
  // The head keeps the CRLF of its last header (split + 2) so header() can match that header.
  // Without a blank line, the whole text becomes the head and the body stays empty.
  response.head = raw.substr(0, split == std::string::npos ? raw.size() : split + 2);
  if (split != std::string::npos) response.body = raw.substr(split + 4);
  // The three status digits follow "HTTP/1.1 " at offset 9. A reply that does not start that way,
  // or no reply at all, leaves status at 0.
  if (raw.starts_with("HTTP/1.1 ")) response.status = std::stoi(raw.substr(9, 3));
  return response;
}

// Sends `raw` as it is, closes the writing side and reads the whole answer.
Response send_raw(std::uint16_t port, const std::string& raw, int family = AF_INET) {
  int fd = connect_to(port, family);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  auto response = parse_response(read_all(fd));
  ::close(fd);
  return response;
}

// Each test gets a harness whose service asks for port 0, that is, a free port chosen at start.
// port_ stays 0 until start() learns it, so get() and post_token() need a start() first.
class EarthEngine : public ::testing::Test {
 protected:
  EarthEngine() : harness_({}, {.earth_engine_port = 0}) {}

  // Starts a sign-in; answers {url, state} and learns the port from the url.
  Json start(const std::string& client_id = "client-1.apps_x") {
    auto reply = harness_.call("start_earth_engine_oauth", {{"clientId", client_id}});
    EXPECT_TRUE(reply.ok()) << reply.error_message();
    auto answer = Json::parse(reply.json_text);
    std::smatch match;
    std::string url = answer["url"];
    // The returned url is the only place a test learns which free port was chosen.
    if (std::regex_search(url, match, std::regex("^http://localhost:(\\d+)/"))) port_ = std::stoi(match[1]);
    return answer;
  }

  std::string host() const { return "localhost:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }

  Response get(const std::string& target, const std::string& host_header) {
    return send_raw(port_, "GET " + target + " HTTP/1.1\r\nHost: " + host_header + "\r\n\r\n");
  }
  Response get(const std::string& target) { return get(target, host()); }

  Response post_token(const std::string& body, const std::string& extra_headers) {
    // Builds a token POST with the given extra header lines. It always adds the service's own Host
    // and a Content-Length that matches the body.
    return send_raw(port_, "POST /__quillmor_ee_token HTTP/1.1\r\nHost: " + host() + "\r\n" + extra_headers +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  Response post_token(const std::string& body) {
    // The default headers are the exact Origin and the JSON type that the service accepts.
    return post_token(body, "Origin: " + origin() + "\r\nContent-Type: application/json\r\n");
  }

  // A null answer means no record is ready for that state, whether or not the state was ever
  // issued.
  Json poll(const std::string& state) {
    auto reply = harness_.call("poll_earth_engine_oauth", {{"stateId", state}});
    EXPECT_TRUE(reply.ok()) << reply.error_message();
    return Json::parse(reply.json_text);
  }

  // Reaching the service's shared state lets a test shorten limits and lifetimes, or read the live
  // connection count. It aborts because no later step of such a test could run without it.
  EarthEngineOAuthShared& shared() {
    auto state = harness_.app().states().get<EarthEngineOAuthState>();
    if (!state) std::abort();
    return *state->shared;
  }

  app::Harness harness_;
  std::uint16_t port_ = 0;
};

TEST_F(EarthEngine, StartChecksAndTrimsTheClientId) {
  // A blank, a tab and a newline around the id are trimmed before it is checked, and the url
  // carries the trimmed id.
  auto answer = start(" \tclient-1.apps_x\n");
  std::string state = answer["state"];
  // A state is "quillmor-" followed by 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(state, std::regex("quillmor-[0-9a-f]{32}")));
  EXPECT_EQ(answer["url"], origin() + "/__quillmor_ee_auth?client_id=client-1.apps_x&state=" + state);
  // "url" is the first key of the answer object.
  EXPECT_EQ(answer.begin().key(), "url");

  struct Case {
    std::string client_id;
    std::string_view message;
  };
  // A blank-only id counts as missing. An inner blank, a "<" and 257 characters are all refused
  // with one message. 256 characters give an empty error message, so the length limit lies between
  // the two.
  const Case cases[] = {
      {"  ", "Earth Engine OAuth client ID is required."},
      {"a b", "Earth Engine OAuth client ID contains unexpected characters."},
      {"a<b", "Earth Engine OAuth client ID contains unexpected characters."},
      {std::string(257, 'a'), "Earth Engine OAuth client ID contains unexpected characters."},
      {std::string(256, 'a'), ""},
  };
  for (const auto& c : cases) {
    auto reply = harness_.call("start_earth_engine_oauth", {{"clientId", c.client_id}});
    EXPECT_EQ(reply.error_message(), c.message) << c.client_id;
  }
}

TEST_F(EarthEngine, SignInPageCarriesItsPolicyAndEscapedIds) {
  std::string state = start()["state"];
  // "%5F" in a parameter name decodes to "_", so parameter names are matched after decoding.
  auto page = get("/__quillmor_ee_auth?client%5Fid=client-1.apps_x&state=" + state);
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("Connection"), "close");
  std::smatch match;
  auto policy = page.header("Content-Security-Policy");
  // The nonce is 32 lowercase hex digits inside script-src. The policy starts with default-src
  // 'none' and ends with the listed directives.
  ASSERT_TRUE(std::regex_search(policy, match, std::regex("script-src 'nonce-([0-9a-f]{32})' ")));
  std::string nonce = match[1];
  EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'nonce-" + nonce + "'")) << policy;
  EXPECT_TRUE(policy.ends_with("img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"));
  std::ptrdiff_t uses = 0;
  for (auto at = page.body.find(nonce); at != std::string::npos; at = page.body.find(nonce, at + 1)) ++uses;
  // The page body uses the nonce of its own response exactly three times.
  EXPECT_EQ(uses, 3);
  EXPECT_NE(page.body.find("<title>Earth Engine sign-in</title>"), std::string::npos);
  EXPECT_NE(page.body.find("\"" + state + "\""), std::string::npos);
  // A fresh nonce for every response.
  auto again = get("/__quillmor_ee_auth?client_id=client-1.apps_x&state=" + state);
  // The second response's policy does not contain the first nonce.
  EXPECT_EQ(again.header("Content-Security-Policy").find(nonce), std::string::npos);
}

TEST_F(EarthEngine, SignInPageRefusesWhatWasNotIssued) {
  std::string state = start()["state"];
  std::string upper = state;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-casing the whole state and then restoring the lowercase prefix changes only the hex
  // digits. Those must be lowercase to be accepted.
  upper.replace(0, 9, "quillmor-");
  // The cases are: a leading "+", which decodes to an untrimmed blank; upper-case hex; a
  // well-formed state never issued; a "<" in the id; and no client id. All of them get the same
  // plain-text 400, which does not say which check failed.
  for (const std::string& query : std::vector<std::string>{
           "client_id=+client-1.apps_x&state=" + state,  // "+" is a blank, and the page does not trim
           "client_id=client-1.apps_x&state=" + upper,
           "client_id=client-1.apps_x&state=quillmor-" + std::string(32, 'a'), "client_id=a%3Cb&state=" + state,
           "state=" + state}) {
    auto page = get("/__quillmor_ee_auth?" + query);
    EXPECT_EQ(page.status, 400) << query;
    EXPECT_EQ(page.body, "Invalid or expired Earth Engine sign-in request.");
    EXPECT_EQ(page.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(EarthEngine, RoutesOnExactMethodAndPath) {
  std::string state = start()["state"];
  // Routing compares method and path exactly. A trailing slash, a lowercase method, the root, and
  // the token path with any method but POST all get 404 "Not found".
  for (const std::string& request : std::vector<std::string>{
           "GET /__quillmor_ee_auth/?client_id=c&state=" + state, "get /__quillmor_ee_auth?client_id=c&state=" + state,
           "GET /", "PUT /__quillmor_ee_token", "GET /__quillmor_ee_token"}) {
    auto answer = send_raw(port_, request + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(answer.status, 404) << request;
    EXPECT_EQ(answer.body, "Not found");
  }
}

TEST_F(EarthEngine, OnlyItsOwnHostIsServed) {
  std::string state = start()["state"];
  std::string target = "/__quillmor_ee_auth?client_id=c&state=" + state;
  auto port = std::to_string(port_);
  EXPECT_EQ(get(target, "127.0.0.1:" + port).status, 200);
  EXPECT_EQ(get(target, "LocalHost:" + port).status, 200);
  for (const std::string& host :
       std::vector<std::string>{"rebound.example:" + port, "localhost", "localhost:1", "127.0.0.1.example:" + port}) {
    auto answer = get(target, host);
    EXPECT_EQ(answer.status, 403) << host;
    EXPECT_EQ(answer.body, "Forbidden");
  }
  // A request with no Host header is refused in the same way.
  EXPECT_EQ(send_raw(port_, "GET " + target + " HTTP/1.1\r\n\r\n").status, 403);
  // A token post from a rebound page is refused even with a forged origin.
  std::string body = Json{{"state", state}, {"accessToken", "ya29"}}.dump();
  // The Host names another site while the Origin is the right one. The post is still refused, and
  // the null poll shows that nothing was recorded.
  auto forged = send_raw(port_, "POST /__quillmor_ee_token HTTP/1.1\r\nHost: rebound.example:" + port +
                                    "\r\nOrigin: " + origin() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(poll(state), Json(nullptr));
}

TEST_F(EarthEngine, TokenPostNeedsTheExactOriginAndJson) {
  struct Case {
    std::string headers;
    int status;
  };
  std::string state = start()["state"];
  auto port = std::to_string(port_);
  const Case cases[] = {
      {"Content-Type: application/json\r\n", 403},
      {"Origin: http://127.0.0.1:" + port + "\r\nContent-Type: application/json\r\n", 403},
      {"Origin: " + origin() + "/\r\nContent-Type: application/json\r\n", 403},
      {"Origin: " + origin() + "\r\nContent-Type: text/plain\r\n", 403},
      {"Origin: " + origin() + "\r\nContent-Type: application/jsonx\r\n", 403},
      {"Origin: " + origin() + "\r\n", 403},
      {"Origin: " + origin() + "\r\nContent-Type:  Application/JSON ; charset=utf-8\r\n", 204},
  };
  // Every case sends the same body. Only the last case is accepted, and it consumes the sign-in,
  // so it must stay last.
  std::string body = Json{{"state", state}, {"accessToken", "ya29.a"}}.dump();
  for (const auto& c : cases) {
    auto answer = post_token(body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "Forbidden");
    }
  }
}

TEST_F(EarthEngine, TokenRecordsAreCheckedAndConsumeTheirSignIn) {
  std::string first = start()["state"], second = start()["state"];
  struct Case {
    std::string body;
    int status;
  };
  // These records get 400 and leave `first` open, which is why the error record after them is
  // still accepted: no token, an empty token, a negative or fractional expiresIn, a repeated key,
  // a state never issued, and text that is not JSON.
  const Case cases[] = {
      {Json{{"state", first}}.dump(), 400},
      {Json{{"state", first}, {"accessToken", ""}}.dump(), 400},
      {Json{{"state", first}, {"accessToken", "t"}, {"expiresIn", -1}}.dump(), 400},
      {R"({"state":")" + first + R"(","accessToken":"t","expiresIn":1.5})", 400},
      {R"({"state":")" + first + R"(","accessToken":"t","accessToken":"u"})", 400},
      {Json{{"state", "quillmor-" + std::string(32, '0')}, {"accessToken", "t"}}.dump(), 400},
      {"not json", 400},
      {Json{{"state", first}, {"error", "access_denied"}, {"extra", 1}}.dump(), 204},
      {Json{{"state", first}, {"accessToken", "again"}}.dump(), 400},  // consumed
      {Json{{"state", second}, {"accessToken", "ya29.b"}, {"tokenType", "Bearer"}, {"expiresIn", 3599}}.dump(), 204},
  };
  for (const auto& c : cases) EXPECT_EQ(post_token(c.body).status, c.status) << c.body;
  // A consumed sign-in's page is gone too.
  EXPECT_EQ(get("/__quillmor_ee_auth?client_id=c&state=" + second).status, 400);

  // Poll hands over the record once, with keys in this order and "error" null. The next poll of
  // the same state is null.
  EXPECT_EQ(poll(second).dump(),
            R"({"state":")" + second + R"(","accessToken":"ya29.b","tokenType":"Bearer","expiresIn":3599,"error":null})");
  EXPECT_EQ(poll(second), Json(nullptr));
  // An error record reaches the page with its error, just as a token does.
  EXPECT_EQ(poll(first)["error"], "access_denied");
  // A state never issued polls as null, not as an error.
  EXPECT_EQ(poll("never-issued"), Json(nullptr));
}

TEST_F(EarthEngine, SeventeenthStartPushesOutTheOldest) {
  std::vector<std::string> states;
  for (int i = 0; i < 17; ++i) states.push_back(start()["state"]);
  // At most 16 sign-ins are kept pending. The 17th start drops the oldest, so states[0] is refused
  // for both page and token. states[1] is still served, and the newest accepts its token.
  EXPECT_EQ(get("/__quillmor_ee_auth?client_id=c&state=" + states[0]).status, 400);
  EXPECT_EQ(post_token(Json{{"state", states[0]}, {"accessToken", "t"}}.dump()).status, 400);
  EXPECT_EQ(get("/__quillmor_ee_auth?client_id=c&state=" + states[1]).status, 200);
  EXPECT_EQ(post_token(Json{{"state", states[16]}, {"accessToken", "t"}}.dump()).status, 204);
}

// A sign-in the page has given up polling for is refused, page and token,
// with words that say so; the token never reaches the page.
TEST_F(EarthEngine, ASignInThePageGaveUpIsRefused) {
  std::string live = start()["state"];
  // Setting a zero lifetime after the first start affects later starts only. The live sign-in
  // keeps the time it was given when it started.
  shared().sign_in_lifetime = std::chrono::steady_clock::duration::zero();  // given up as soon as started
  std::string late = start()["state"];
  const std::string words = "Earth Engine sign-in timed out. Start sign-in again from Quillmor.";
  // The loop runs twice. A timed-out sign-in answers 410 each time and does not turn into the
  // plain 400 of a consumed or unknown one.
  for (int again = 0; again < 2; ++again) {
    auto page = get("/__quillmor_ee_auth?client_id=c&state=" + late);
    EXPECT_EQ(page.status, 410);
    EXPECT_EQ(page.body, words);
    auto posted = post_token(Json{{"state", late}, {"accessToken", "ya29.late"}}.dump());
    EXPECT_EQ(posted.status, 410);
    EXPECT_EQ(posted.body, words);
  }
  // The late token was never recorded, so the page has nothing to poll.
  EXPECT_EQ(poll(late), Json(nullptr));
  // The sign-in started before goes on until its own time is up.
  EXPECT_EQ(get("/__quillmor_ee_auth?client_id=c&state=" + live).status, 200);
  EXPECT_EQ(post_token(Json{{"state", live}, {"accessToken", "ya29.live"}}.dump()).status, 204);
  EXPECT_EQ(poll(live)["accessToken"], "ya29.live");
  // A state never issued is still only invalid.
  EXPECT_EQ(get("/__quillmor_ee_auth?client_id=c&state=quillmor-" + std::string(32, '0')).status, 400);
}

TEST_F(EarthEngine, ContentLengthForms) {
  start();
  // Sends GET /x with the given Content-Length text and body. A 404 means the request was read
  // whole and only the path was not found. A 400 means its framing was refused.
  auto with_length = [&](const std::string& value, const std::string& body) {
    return send_raw(port_, "GET /x HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + value + "\r\n\r\n" + body)
        .status;
  };
  // A leading "+" is accepted, and 16384 bytes (16 KiB) is still an accepted body size.
  EXPECT_EQ(with_length("+5", "abcde"), 404);
  EXPECT_EQ(with_length("16384", std::string(16384, 'a')), 404);
  // Refused: over 16 KiB, a negative value, empty, an exponent, trailing letters, two signs, and
  // one more than the largest 64-bit unsigned value.
  for (std::string bad : {"16385", "-1", "", "1e3", "5x", "++5", "18446744073709551616"})
    EXPECT_EQ(with_length(bad, std::string(10, 'a')), 400) << bad;
  // 10 bytes are declared, 5 are sent, and the writing side is closed.
  EXPECT_EQ(with_length("10", "short"), 400);  // the stream ends first
  // Two lengths that differ leave the body's end in doubt; the same one twice does not.
  EXPECT_EQ(with_length("5\r\nContent-Length: 7", "abcdefg"), 400);
  EXPECT_EQ(with_length("5\r\nContent-Length: 5", "abcde"), 404);
  // Headers that never end, an empty connection, and a line that is not UTF-8.
  EXPECT_EQ(send_raw(port_, "GET / HTTP/1.1\r\nHost: " + host() + "\r\n").status, 400);
  EXPECT_EQ(send_raw(port_, "").status, 400);
  EXPECT_EQ(send_raw(port_, "GET /\xff HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").status, 400);
  // Past the read budget the stream counts as ended.
  EXPECT_EQ(send_raw(port_, "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX: " + std::string(70'000, 'a') + "\r\n\r\n")
                .status,
            400);
}

TEST_F(EarthEngine, SlowClientsAreCutOff) {
  start();
  // The deadline covers the whole request, not each read.
  shared().limits.request_deadline = 600ms;
  int fd = connect_to(port_);
  auto began = std::chrono::steady_clock::now();
  std::string sent = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n";
  // One byte every 100 ms: each read is quick, the request never ends.
  std::thread dribble([&] {
    // 30 bytes at 100 ms each would take about 3 s. A send fails once the socket is shut down
    // below, which ends the thread early.
    for (int i = 0; i < 30; ++i) {
      if (::send(fd, "X", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
  auto answer = parse_response(read_all(fd));
  auto took = std::chrono::steady_clock::now() - began;
  ::shutdown(fd, SHUT_RDWR);
  dribble.join();
  ::close(fd);
  EXPECT_EQ(answer.status, 400);
  // The 400 comes within 2.5 s. The 600 ms deadline is counted from the start of the request and
  // is not renewed by each byte that arrives.
  EXPECT_LT(took, 2500ms);
}

TEST_F(EarthEngine, AtTheLimitTheLongestServedMakesRoom) {
  start();
  // With a 60 s quiet_close, closing the longest-served connection is the only way to make room.
  shared().limits.quiet_close = 60s;  // none of the connections counts as quiet
  std::vector<int> idle;
  for (int i = 0; i < kEarthEngineConnectionLimit; ++i) idle.push_back(connect_to(port_));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The service counts connections on its own threads, so the test polls for up to 5 s until every
  // connection is counted.
  while (shared().connections.load() < kEarthEngineConnectionLimit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(shared().connections.load(), kEarthEngineConnectionLimit);
  // With the cap reached, a new request is still answered: 404 for the unrouted "/".
  EXPECT_EQ(send_raw(port_, "GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").status, 404);
  char byte;
  // recv answering 0 is the end of the stream, so the service closed the first connection opened.
  EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);  // the first one was closed for it
  for (int fd : idle) ::close(fd);
}

// Forty connections that each send a byte every 0.3 s, never ending their
// requests, while the user signs in: the page and the token's return get through.
TEST_F(EarthEngine, SlowSendersDoNotKeepTheSignInOut) {
  auto state = start()["state"].get<std::string>();
  std::atomic<bool> stop{false};
  std::vector<int> slow;
  // Forty connections each send an unfinished head, then one more byte every 300 ms, so none of
  // their requests ever ends.
  for (int i = 0; i < 40; ++i) slow.push_back(connect_to(port_));
  std::thread dribble([&] {
    std::string head = "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX: ";
    for (int fd : slow) ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    while (!stop) {
      for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(300ms);
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The test waits until the cap is reached or 5 s pass, then 600 ms more, so the slow senders are
  // settled before the user's requests.
  while (shared().connections.load() < kEarthEngineConnectionLimit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(600ms);
  // The page, the token post and the poll all get through while the slow senders keep sending.
  EXPECT_EQ(get("/__quillmor_ee_auth?client_id=c&state=" + state).status, 200);
  EXPECT_EQ(post_token(Json{{"state", state}, {"accessToken", "tok"}}.dump()).status, 204);
  EXPECT_EQ(poll(state)["accessToken"], "tok");
  stop = true;
  dribble.join();
  for (int fd : slow) ::close(fd);
}

TEST_F(EarthEngine, IdleConnectionsMakeRoomForARealRequest) {
  start();
  shared().limits.quiet_close = 300ms;
  // More idle connections than the cap: the oldest make room for the last,
  // and once their threads have ended the cap's worth is served.
  std::vector<int> idle;
  // Cap + 8 connections are opened, and the service's count settles at exactly the cap.
  for (int i = 0; i < kEarthEngineConnectionLimit + 8; ++i) idle.push_back(connect_to(port_));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (shared().connections.load() != kEarthEngineConnectionLimit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(shared().connections.load(), kEarthEngineConnectionLimit);
  // Sleeping 500 ms, longer than the 300 ms quiet_close, leaves every idle connection past that
  // limit.
  std::this_thread::sleep_for(500ms);
  // A fresh start and its page on a new connection are served.
  auto answer = get("/__quillmor_ee_auth?client_id=c&state=" + start()["state"].get<std::string>());
  EXPECT_EQ(answer.status, 200);
  // The quiet ones were closed.
  for (int fd : idle) {
    char byte;
    // Each idle connection reads end of stream, so the service closed all of them.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
}

TEST_F(EarthEngine, ARequestRefusedWhileItIsStillSentIsAnsweredNotReset) {
  start();
  struct Case {
    const char* name;
    std::string first, rest;  // sent 300 ms apart
  };
  const std::string head = "POST /__quillmor_ee_token HTTP/1.1\r\nHost: " + host() + "\r\n";
  // The first part already breaks a limit: 20000 bytes are declared, over 16 KiB, or the headers
  // run past 64 KiB with no end. The rest is sent after the service has answered.
  const Case cases[] = {
      {"body over 16 KiB", head + "Content-Length: 20000\r\n\r\n" + std::string(1000, 'a'), std::string(19000, 'a')},
      {"headers over 64 KiB", head + "X: " + std::string(70'000, 'a'), std::string(10'000, 'a') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.first.size()));
    std::this_thread::sleep_for(300ms);  // the service has answered meanwhile
    // The socket must still take the rest. If the service closed with unread data, the connection
    // would be reset and this send or the read would fail.
    EXPECT_EQ(::send(fd, c.rest.data(), c.rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.rest.size()))
        << std::strerror(errno);
    ::shutdown(fd, SHUT_WR);
    auto answer = parse_response(read_all(fd));
    ::close(fd);
    // The client still reads the answer: 400 "Bad request".
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "Bad request");
  }
}

TEST(EarthEngineHelpers, QueryComponentsDecodeLikeTheService) {
  // "+" is a blank and %XX is decoded. "%+f" gives the byte 0x0f. Broken or cut escapes (%zz, %4,
  // a trailing %) stay as written. A lone %ff is not valid UTF-8 and becomes U+FFFD, that is EF BF
  // BD. A valid two-byte sequence is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"a+b", "a b"},       {"client%5Fid", "client_id"}, {"%2B", "+"},      {"%+f", "\x0f"},
      {"%zz", "%zz"},       {"%4", "%4"},                 {"100%", "100%"}, {"%ff", "\xef\xbf\xbd"},
      {"%C3%A9", "\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_query_component(in), out) << in;
  // A space becomes %20, not "+". "/" and the bytes of non-ASCII UTF-8 are encoded, while "~" is
  // left as it is.
  EXPECT_EQ(url_query_encode("a b/é~"), "a%20b%2F%C3%A9~");
}

TEST(EarthEngineHelpers, PageConstantsCannotCloseTheScript) {
  EXPECT_EQ(html_safe_json_string("</script><b>&\"\\\n\u2028\u2029"),
            R"("\u003c/script\u003e\u003cb\u003e\u0026\"\\\n\u2028\u2029")");
  // The arguments are the nonce, then the client id, then the state id. A client id that looks
  // like a placeholder stays literal, so values are not substituted again once inserted.
  auto page = render_sign_in_page("n0nce", "{{STATE_ID}}", "</script>");
  EXPECT_EQ(page.find("</script>\""), std::string::npos);
  EXPECT_NE(page.find(R"(const stateId = "\u003c/script\u003e";)"), std::string::npos);
  EXPECT_NE(page.find(R"(const clientId = "{{STATE_ID}}";)"), std::string::npos);
}

TEST(EarthEngineHelpers, StateIdForm) {
  // The prefix must match in letter case, followed by exactly 32 lowercase hex digits, nothing
  // more and nothing less.
  EXPECT_TRUE(is_earth_engine_state_id("quillmor-0123456789abcdef0123456789abcdef"));
  for (std::string_view bad : {"quillmor-0123456789ABCDEF0123456789abcdef", "quillmor-0123456789abcdef0123456789abcde",
                               "quillmor-0123456789abcdef0123456789abcdef0", "Quillmor-0123456789abcdef0123456789abcdef"})
    EXPECT_FALSE(is_earth_engine_state_id(bad)) << bad;
}

TEST(EarthEngineService, BusyPortFailsUntilItIsFree) {
  test_support::LoopbackListener holder;
  ASSERT_TRUE(holder.ok());
  auto port = holder.port;
  auto text = std::to_string(port);

  app::Harness harness({}, {.earth_engine_port = port});
  // Both attempts give the same message naming the port, so a failed start is not remembered.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(harness.call("start_earth_engine_oauth", {{"clientId", "c"}}).error_message(),
              "Could not start Earth Engine OAuth helper on http://localhost:" + text +
                  " because the port is already in use. Close any running Quillmor dev server or other app using port " +
                  text + ", then try again.");
  // Once the port is free, the same harness starts on it.
  holder.close();
  auto reply = harness.call("start_earth_engine_oauth", {{"clientId", "c"}});
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_NE(reply.json_text.find("http://localhost:" + text + "/"), std::string::npos);
}

// A listener of another program on one loopback address at the port: a
// browser opening "localhost" may reach either address, so the service does
// not start, names the port, and nothing reaches that listener.
TEST(EarthEngineService, AForeignListenerOnEitherLoopbackAddressKeepsItFromStarting) {
  struct Foreign {
    const char* address;
    int family;
  };
  bool without_ipv6 = false;
  for (const auto& foreign : {Foreign{"127.0.0.1", AF_INET}, Foreign{"::1", AF_INET6}}) {
    // The listener is non-blocking, so the accept below returns at once when nothing has
    // connected.
    int fd = ::socket(foreign.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto any_port = test_support::loopback_address(foreign.family, 0);
    if (fd < 0 || ::bind(fd, any_port.get(), any_port.length) != 0 || ::listen(fd, 8) != 0) {
      if (fd >= 0) ::close(fd);
      // Only an IPv6 loopback may be missing. The IPv4 one must always be there.
      ASSERT_EQ(foreign.family, AF_INET6) << "no listener on " << foreign.address;
      without_ipv6 = true;  // no IPv6 loopback: no browser reaches ::1 either
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    // sin_port sits at the same offset in sockaddr_in and sockaddr_in6, so this reads the port for
    // either family.
    auto port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    auto text = std::to_string(port);

    app::Harness harness({}, {.earth_engine_port = port});
    EXPECT_EQ(harness.call("start_earth_engine_oauth", {{"clientId", "c"}}).error_message(),
              "Could not start Earth Engine OAuth helper on http://localhost:" + text +
                  " because the port is already in use. Close any running Quillmor dev server or other app using port " +
                  text + ", then try again.")
        << foreign.address;
    // The failed accept shows that the service's start did not connect to the other listener.
    EXPECT_LT(::accept(fd, nullptr, nullptr), 0) << "a connection reached the listener on " << foreign.address;
    ::close(fd);

    // Free again: the service starts and serves its page on both addresses.
    auto reply = harness.call("start_earth_engine_oauth", {{"clientId", "c"}});
    ASSERT_TRUE(reply.ok()) << reply.error_message();
    std::string state = Json::parse(reply.json_text)["state"];
    auto request = "GET /__quillmor_ee_auth?client_id=c&state=" + state + " HTTP/1.1\r\nHost: localhost:" + text + "\r\n\r\n";
    EXPECT_EQ(send_raw(port, request).status, 200);
    // The page is served on IPv4 in both passes, and also on ::1 in the pass where the other
    // listener held ::1.
    if (foreign.family == AF_INET6) EXPECT_EQ(send_raw(port, request, AF_INET6).status, 200);
  }
  // The test is skipped only after the IPv4 case has run.
  if (without_ipv6) GTEST_SKIP() << "this machine has no IPv6 loopback: the case of a listener on ::1 was not run";
}

// A listener on [::1] at `port`, as another program would make it (`freebind`:
// even while the address is missing); answers the errno of a failed bind.
int foreign_ipv6_listener(std::uint16_t port, bool freebind, int& fd) {
  // fd is set even when the bind fails, so the caller can close it.
  fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // IPV6_FREEBIND lets the bind succeed for an address that no interface has.
  if (freebind) ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  auto address = test_support::loopback_address(AF_INET6, port);
  // Answers the errno of the failed bind or listen, or 0 when both succeed.
  if (::bind(fd, address.get(), address.length) != 0 || ::listen(fd, 8) != 0) return errno;
  return 0;
}

// In a network namespace of this process's own whose loopback interface has
// no ::1 (as with IPv6 turned off on it): a sign-in starts, then ::1 comes
// back and another program tries the port there; or that program took the
// port on the missing address before the start. Answers what went wrong,
// "" when nothing did.
std::string start_while_ipv6_loopback_is_missing(bool foreign_first) {
  // A fresh network namespace has a port of its own. Making one needs privileges.
  if (::unshare(CLONE_NEWNET) != 0) return "no network namespace";
  // The loopback is brought up and ::1 is taken off it.
  if (std::system("ip link set lo up && ip -6 addr del ::1/128 dev lo") != 0) return "::1 could not be removed";
  constexpr std::uint16_t port = kEarthEnginePort;  // free in a namespace of its own
  int plain = -1, foreign = -1;
  // A plain bind must fail with EADDRNOTAVAIL, which proves that ::1 is gone.
  if (foreign_ipv6_listener(port, false, plain) != EADDRNOTAVAIL) return "::1 is still bound to the loopback";
  ::close(plain);
  // In this case the other program holds [::1] through freebind before the start.
  if (foreign_first && foreign_ipv6_listener(port, true, foreign) != 0) return "the other program could not listen";

  app::Harness harness({}, {.earth_engine_port = port});
  auto reply = harness.call("start_earth_engine_oauth", {{"clientId", "c"}});
  // The start must then fail with the port-in-use message.
  if (foreign_first)
    return reply.error_message().find("because the port is already in use") != std::string::npos
               ? ""
               : "the start beside another program's [::1]:5173 answered: " + (reply.ok() ? reply.json_text : reply.error_message());
  if (!reply.ok()) return "the start failed: " + reply.error_message();

  // With ::1 back, another program's bind must fail, because the service already holds the port
  // there.
  if (std::system("ip -6 addr add ::1/128 dev lo") != 0) return "::1 could not be added back";
  if (foreign_ipv6_listener(port, false, foreign) == 0) return "another program took [::1]:5173 after ::1 came back";
  std::string state = Json::parse(reply.json_text)["state"];
  // The page is served over IPv6 on the restored address, and a second start must still succeed.
  auto page = send_raw(port, "GET /__quillmor_ee_auth?client_id=c&state=" + state +
                                 " HTTP/1.1\r\nHost: localhost:5173\r\n\r\n", AF_INET6);
  if (page.status != 200) return "[::1]:5173 answered " + std::to_string(page.status) + " for the sign-in page";
  auto again = harness.call("start_earth_engine_oauth", {{"clientId", "c"}});
  return again.ok() ? "" : "the second start failed: " + again.error_message();
}

// ::1 missing from the loopback interface at the start: the service holds
// [::1] all the same, so that no other program takes it when it comes back;
// a program holding it already keeps the service from starting.
TEST(EarthEngineService, WithoutItsIpv6LoopbackAddressItStillHoldsThePortThere) {
  // The test is skipped without root, network namespaces or the ip tool.
  if (::geteuid() != 0 || std::system("unshare -n ip link set lo up >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root, network namespaces (unshare -n) and ip: the sign-in without ::1 was not run";
  // The threadsafe style runs the child as a fresh run of the test binary, so the namespace change
  // happens in a process without the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each case runs inside EXPECT_EXIT's child. The child prints its fault and leaves by _Exit,
  // which skips destructors. Exit code 0 with "fault: []" passes, and any other output shows the
  // fault.
  for (bool foreign_first : {false, true})
    EXPECT_EXIT(
        {
          auto fault = start_while_ipv6_loopback_is_missing(foreign_first);
          std::fprintf(stderr, "fault: [%s]\n", fault.c_str());
          std::_Exit(fault.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "fault: \\[\\]")
        << (foreign_first ? "another program on the missing ::1 first" : "::1 back after the start");
}

// The program's own port: no setting of the program moves it.
TEST(EarthEngineFixedPort, ListensOn5173) {
  test_support::hold_fixed_port_until_exit(5173);
  // A harness with default settings.
  app::Harness harness;
  auto reply = harness.call("start_earth_engine_oauth", {{"clientId", "c"}});
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  auto answer = Json::parse(reply.json_text);
  // The default settings put the service on port 5173.
  EXPECT_TRUE(answer["url"].get<std::string>().starts_with("http://localhost:5173/__quillmor_ee_auth?client_id=c&state="));
  std::string state = answer["state"];
  // The sign-in page is served on port 5173.
  auto page = send_raw(5173, "GET /__quillmor_ee_auth?client_id=c&state=" + state +
                                 " HTTP/1.1\r\nHost: localhost:5173\r\n\r\n");
  EXPECT_EQ(page.status, 200);
}

}  // namespace
}  // namespace quillmor::cloud
