// A presigned address whose endpoint is down: every outbound command's failure
// names the address without its user information, query and fragment, which
// carry the credentials.
#include <gtest/gtest.h>

#include "app/harness.h"
#include "fixture_servers.h"
#include "net/url.h"

namespace quillmor::net {
namespace {

using core::Json;
using testing::FixtureServer;

// A user:password part is dropped but the port is kept; '@' after '#' is fragment, not user
// information; with several '@' the last one ends it; '@' in the path stays; text that is no URL
// is still cut at '?'.
TEST(AddressForText, DropsUserInformationQueryAndFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:p@host:8/a/b?X-Amz-Signature=s#f", "https://host:8/a/b"},
      {"http://host/a?q", "http://host/a"},
      {"http://host#f@x", "http://host"},
      {"http://a@b@host/p@q", "http://host/p@q"},
      {"http://host/path", "http://host/path"},
      {"not a url?secret", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(address_for_text(in), out) << in;
}

TEST(AddressInErrors, NoCommandRepeatsTheSecretPartsOfAnAddress) {
  // Starting and then stopping a server yields an origin where nothing listens.
  FixtureServer closed;
  closed.start();
  auto origin = closed.origin();
  closed.stop();
  const std::string secret = "SECRETvalue";
  auto presigned = [&](const std::string& origin_text) {
    return "http://user:pass" + secret + "@" + origin_text.substr(7) + "/bucket/scene.tif?X-Amz-Security-Token=" +
           secret + "&X-Amz-Signature=" + secret + "#frag" + secret;
  };
  auto url = presigned(origin);

  // A live server that sends the fetch on to the dead presigned address.
  FixtureServer hop;
  hop.server().Get("/hop", [&](const httplib::Request&, httplib::Response& response) {
    // The fragment is cut before redirecting, since it never travels in a request.
    response.set_redirect(url.substr(0, url.find('#')));
  });
  hop.start();

  app::Harness harness;
  std::uint64_t channel = 1;
  // Each streaming command gets its own channel number.
  auto with_channel = [&](const char* name, Json args) {
    args[name] = app::Harness::channel_arg(channel++);
    return args;
  };
  struct Case {
    std::string command;
    Json args;
  };
  const Case cases[] = {
      {"fetch_url_bytes", {{"url", url}}},
      {"fetch_url_response", {{"url", url}}},
      {"fetch_url_response", {{"url", hop.url("/hop")}}},
      {"resolve_url_redirect", {{"url", url}}},
      {"plugin_http_request", with_channel("ready", {{"request", {{"url", url}, {"method", "GET"}}}, {"requestId", "p"}})},
      {"fetch_arcgis_response", with_channel("ready", {{"url", url}, {"requestId", "a"}})},
      {"download_remote_file",
       with_channel("progress", {{"request", {{"url", url}, {"fileName", "x"}, {"save", false}}}, {"requestId", "d"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto reply = harness.invoke(c.command, c.args).wait(std::chrono::seconds(60));
    ASSERT_FALSE(reply.ok());
    auto message = reply.error_message();
    // Besides the secret, the name "user" must vanish too; the fetch_url commands must still keep
    // the path so the message stays useful.
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(message.find("user"), std::string::npos) << message;
    if (c.command.starts_with("fetch_url")) {
      EXPECT_NE(message.find("/bucket/scene.tif"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace quillmor::net
