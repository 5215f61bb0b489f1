// The page tells a network failure or a time-out from other errors by the
// wordings in its table (frontend/src/native/networkErrorWords.json). These
// tests make the native client fail for real, in each way the page must
// recognise, and check that the table covers the text the page receives.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/harness.h"
#include "core/json.h"
#include "core/text.h"
#include "fixture_servers.h"
#include "net/client_settings.h"
#include "net/host_lookup.h"
#include "net/outbound_guard.h"

namespace quillmor::net {
namespace {

using testing::FixtureServer;
using testing::RawServer;

const core::Json& page_words() {
  static const core::Json words = [] {
    std::ifstream in(std::string(QUILLMOR_SOURCE_DIR) + "/frontend/src/native/networkErrorWords.json");
    return core::Json::parse(in);
  }();
  return words;
}

// The page's reading of an error text: addresses blanked, lower-cased, then
// the time-out wordings before the network ones.
std::string page_kind(const std::string& message) {
  static const std::regex address(R"(https?://[^\s"'<>()]+)", std::regex::icase);
  auto text = std::regex_replace(core::ascii_lower(message), address, " ");
  for (const char* kind : {"timeout", "network"})
    for (const auto& word : page_words().at(kind))
      if (text.find(word.get<std::string>()) != std::string::npos) return kind;
  return "unknown";
}

std::string fetch_error(const std::string& url) {
  app::Harness harness;
  auto reply = harness.call("fetch_url_bytes", {{"url", url}});
  EXPECT_FALSE(reply.ok());
  return reply.error_message();
}

TEST(PageErrorWords, CoverTheClientsConnectionFailures) {
  FixtureServer closed;
  closed.start();
  auto gone = closed.url("/layer.kml");
  closed.stop();

  auto tls = FixtureServer::https();  // signed by an authority the client does not know
  tls->server().Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("x", "text/plain"); });
  tls->start();

  RawServer hangs_up([](const std::string&, int) { return RawServer::Answer{"", true}; });

  ScopedHostLookup dns([](const std::string& host, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    return std::unexpected(host == "nowhere.test" ? "Name or service not known" : "unexpected lookup");
  });

  for (const auto& message : {fetch_error(gone), fetch_error(tls->url("/")), fetch_error(hangs_up.url("/")),
                              fetch_error("https://nowhere.test/tiles.json")}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(page_kind(message), "network");
  }
}

TEST(PageErrorWords, CoverTheClientsTimeOut) {
  // Accepts connections (the kernel does) and never answers.
  RawServer silent([](const std::string&, int) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return RawServer::Answer{"", true};
  });
  auto client = shared_http_client();
  ASSERT_TRUE(client) << client.error();
  HttpRequest request;
  request.url = silent.url("/slow");
  request.timeout = std::chrono::milliseconds(300);
  auto response = client->send(std::move(request));
  ASSERT_FALSE(response);
  auto message = describe_send_error(response.error());
  SCOPED_TRACE(message);
  EXPECT_EQ(page_kind(message), "timeout");
}

}  // namespace
}  // namespace quillmor::net
