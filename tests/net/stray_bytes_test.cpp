// A server that writes more than the length it stated, the rest after the
// client has read the body: the connection is not used again, so the next
// request reaches the server and gets its own answer. Each outbound client
// (fetches, plugin proxy, downloads) keeps a pool of its own.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app/harness.h"
#include "fixture_servers.h"

namespace quillmor::net {
namespace {

using core::Json;
using testing::RawServer;

TEST(StrayBytes, AConnectionWrittenPastItsBodyIsNotReused) {
  app::Harness harness;
  std::uint64_t channel = 1;
  struct Case {
    std::string command;
    std::function<Json(const std::string& url, int call)> args;
    std::string second_answer;  // in the answer to the second request: its own body, not the stray one
  };
  const Case cases[] = {
      {"fetch_url_response", [](const std::string& url, int) { return Json{{"url", url}}; },
       "[115,101,99,111,110,100]"},
      {"plugin_http_request",
       [&](const std::string& url, int call) {
         return Json{{"request", {{"url", url}, {"method", "GET"}}},
                     {"requestId", "p" + std::to_string(call)},
                     {"ready", app::Harness::channel_arg(channel++)}};
       },
       "\"c2Vjb25k\""},
      {"download_remote_file",
       [&](const std::string& url, int call) {
         return Json{{"request", {{"url", url}, {"fileName", "x"}, {"save", false}}},
                     {"requestId", "d" + std::to_string(call)},
                     {"progress", app::Harness::channel_arg(channel++)}};
       },
       "\"size\":6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RawServer server([](const std::string& line, int) {
      if (line.starts_with("GET /first "))
        return RawServer::Answer{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", false,
                                 "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake"};
      return RawServer::Answer{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nsecond"};
    });
    auto first = harness.invoke(c.command, c.args(server.url("/first"), 1)).wait(std::chrono::seconds(30));
    ASSERT_TRUE(first.ok()) << first.error_message();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the stray bytes have arrived
    auto second = harness.invoke(c.command, c.args(server.url("/second"), 2)).wait(std::chrono::seconds(30));
    ASSERT_TRUE(second.ok()) << second.error_message();
    EXPECT_NE(second.json_text.find(c.second_answer), std::string::npos) << second.json_text;
    EXPECT_EQ(server.connections(), 2u);
  }
}

}  // namespace
}  // namespace quillmor::net
