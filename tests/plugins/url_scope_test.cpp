// URL scopes of the HTTP and opener plugins, and their refusals.
#include <gtest/gtest.h>

#include "app/harness.h"
#include "config/access_control.h"
#include "plugins/url_scope.h"

namespace quillmor::plugins {
namespace {

using core::Json;

TEST(UrlScope, HttpAllowList) {
  auto tables = config::build_access_control();
  std::vector<const config::ScopeLists*> fetch = {tables.command_scope_lists(3)};
  struct Case {
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8765/api/tools?x=1", true},
      {"http://127.0.0.1:8765", true},
      {"http://127.0.0.1:8766/api", false},
      {"https://127.0.0.1:8765/api", false},
      {"http://localhost:8765/api", false},
      {"https://127.0.0.1:8765@evil.example/", false},
      {"http://user@127.0.0.1:8765/", false},
      {"https://nominatim.openstreetmap.org/search?q=Delft", true},
      {"https://NOMINATIM.openstreetmap.org/search", true},
      {"http://nominatim.openstreetmap.org/search", false},
      {"https://nominatim.openstreetmap.org.evil.example/", false},
      {"https://nominatim.openstreetmap.org:444/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_scope(fetch, c.url), c.admitted) << c.url;
}

TEST(UrlScope, OpenerAdmitsWebUrlsOnly) {
  app::Harness harness;
  EXPECT_TRUE(harness.call("plugin:opener|open_url", Json{{"url", "https://any.example/a?b#c"}}).ok());
  EXPECT_TRUE(harness.call("plugin:opener|open_url", Json{{"url", "http://localhost:3000/"}}).ok());
  for (const char* refused : {"mailto:someone@example.com", "file:///etc/passwd", "javascript:alert(1)"})
    EXPECT_EQ(harness.call("plugin:opener|open_url", Json{{"url", refused}}).error_message(),
              std::string("Not allowed to open url ") + refused);
  EXPECT_EQ(harness.app().opened_uris(),
            (std::vector<std::string>{"https://any.example/a?b#c", "http://localhost:3000/"}));
}

TEST(UrlScope, HttpFetchRefusesUrlsOutsideTheList) {
  app::Harness harness;
  auto reply = harness.call("plugin:http|fetch",
                            Json{{"clientConfig", Json{{"method", "GET"}, {"url", "http://127.0.0.1:8766/x"}}}});
  EXPECT_EQ(reply.error_message(), "url not allowed on the configured scope: http://127.0.0.1:8766/x");
  auto prepared = harness.call("plugin:http|fetch",
                               Json{{"clientConfig", Json{{"method", "GET"}, {"url", "http://127.0.0.1:8765/x"}}}});
  ASSERT_TRUE(prepared.ok()) << prepared.error_message();
  EXPECT_TRUE(harness.call("plugin:http|fetch_cancel", Json{{"rid", std::stoul(prepared.json_text)}}).ok());
}

}  // namespace
}  // namespace quillmor::plugins
