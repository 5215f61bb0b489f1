// The secure-store commands as the page calls them, over the in-memory
// keyring: names, the one read per loaded page, and keyring failures.
#include <gtest/gtest.h>

#include "app/harness.h"
#include "app/startup.h"
#include "cloud/sealed_webviews.h"

namespace quillmor::app {
namespace {

using core::Json;

constexpr std::string_view kReadOnce = "Saved credentials can only be read once, while Quillmor starts up.";

// The main window, freshly loaded: the sealed set is process-wide.
CallOptions fresh_main(Harness& harness) {
  handle_page_load(harness.app(), "main");
  return {};
}
const CallOptions kMain{};

Json answer(const shell::CommandReply& reply) {
  EXPECT_TRUE(reply.ok()) << reply.error_message();
  return reply.ok() ? Json::parse(reply.json_text) : Json();
}

TEST(SecureStore, SetReadDeleteRoundTrip) {
  Harness harness;
  EXPECT_EQ(answer(harness.call("secure_store_set", {{"account", "settings.mapboxAccessToken"}, {"secret", "pk.ab"}})),
            Json(nullptr));
  EXPECT_EQ(answer(harness.call("secure_store_set", {{"account", "s3.x.secretAccessKey"}, {"secret", ""}})),
            Json(nullptr));
  // A later write replaces the secret; non-ASCII text comes back unchanged.
  harness.call("secure_store_set", {{"account", "settings.mapboxAccessToken"}, {"secret", "pk.ç€😀"}});
  auto read = harness.call("secure_store_get_many",
                           {{"accounts", {"settings.mapboxAccessToken", "missing", "s3.x.secretAccessKey",
                                          "settings.mapboxAccessToken"}}},
                           fresh_main(harness));
  EXPECT_EQ(answer(read), (Json{{"s3.x.secretAccessKey", ""}, {"settings.mapboxAccessToken", "pk.ç€😀"}}));

  EXPECT_EQ(answer(harness.call("secure_store_delete", {{"account", "settings.mapboxAccessToken"}})), Json(nullptr));
  // Deleting what is not there succeeds.
  EXPECT_EQ(answer(harness.call("secure_store_delete", {{"account", "settings.mapboxAccessToken"}})), Json(nullptr));
  EXPECT_EQ(harness.secrets().items().size(), 1u);
}

TEST(SecureStore, CredentialNamesAreChecked) {
  Harness harness;
  struct Case {
    std::string name;
    std::string_view message;  // empty: accepted
  };
  const Case cases[] = {
      {"", "Credential name must not be empty."},
      {std::string(512, 'a'), ""},
      {std::string(513, 'a'), "Credential name is too long."},
      {"tab\there", "Credential name must not contain control characters."},
      {std::string("nul\0here", 8), "Credential name must not contain control characters."},
      {"del\x7fhere", "Credential name must not contain control characters."},
      {"c1\xc2\x85here", "Credential name must not contain control characters."},  // U+0085
      {"nbsp\xc2\xa0here", ""},                                                    // U+00A0 is no control
      {"plugin.ümlaut.token", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    for (auto reply : {harness.call("secure_store_set", {{"account", c.name}, {"secret", "s"}}),
                       harness.call("secure_store_delete", {{"account", c.name}})}) {
      if (c.message.empty()) EXPECT_TRUE(reply.ok()) << reply.error_message();
      else EXPECT_EQ(reply.error_message(), c.message);
    }
  }
}

TEST(SecureStore, OneReadPerLoadedPage) {
  Harness harness;
  harness.call("secure_store_set", {{"account", "a"}, {"secret", "1"}});
  // An empty list still seals and answers an empty object.
  EXPECT_EQ(answer(harness.call("secure_store_get_many", {{"accounts", Json::array()}}, fresh_main(harness))),
            Json::object());
  EXPECT_EQ(harness.call("secure_store_get_many", {{"accounts", {"a"}}}, kMain).error_message(), kReadOnce);
  // Writing and deleting go on while sealed.
  EXPECT_TRUE(harness.call("secure_store_set", {{"account", "b"}, {"secret", "2"}}, kMain).ok());
  EXPECT_TRUE(harness.call("secure_store_delete", {{"account", "b"}}, kMain).ok());
  // Another web view's page load does not unseal this one; its own does.
  handle_page_load(harness.app(), "oauthPopup0");
  EXPECT_EQ(harness.call("secure_store_get_many", {{"accounts", {"a"}}}, kMain).error_message(), kReadOnce);
  handle_page_load(harness.app(), "main");
  EXPECT_EQ(answer(harness.call("secure_store_get_many", {{"accounts", {"a"}}}, kMain)), (Json{{"a", "1"}}));
}

TEST(SecureStore, OnlyTheMainWindowReads) {
  Harness harness;
  harness.call("secure_store_set", {{"account", "a"}, {"secret", "1"}});
  handle_page_load(harness.app(), "main");
  // A popup showing a page of the app's own origin reads nothing, and seals nothing.
  EXPECT_EQ(harness.call("secure_store_get_many", {{"accounts", {"a"}}}, {.webview_label = "oauthPopup3"}).error_message(),
            "Command secure_store_get_many not allowed by ACL");
  EXPECT_FALSE(cloud::is_webview_sealed("oauthPopup3"));
  EXPECT_EQ(answer(harness.call("secure_store_get_many", {{"accounts", {"a"}}}, kMain)), (Json{{"a", "1"}}));
}

TEST(SecureStore, SealClosesTheReadAndCannotFail) {
  Harness harness;
  EXPECT_EQ(answer(harness.call("secure_store_seal", Json::object(), fresh_main(harness))), Json(nullptr));
  EXPECT_EQ(answer(harness.call("secure_store_seal", Json::object(), kMain)), Json(nullptr));
  EXPECT_EQ(harness.call("secure_store_get_many", {{"accounts", Json::array()}}, kMain).error_message(), kReadOnce);
}

TEST(SecureStore, ArgumentErrorsLeaveThePageOpenButAFailedReadSealsIt) {
  Harness harness;
  auto bad = harness.call("secure_store_get_many", {{"accounts", "a"}}, fresh_main(harness));
  EXPECT_NE(bad.error_message().find("invalid args `accounts` for command `secure_store_get_many`"), std::string::npos)
      << bad.error_message();
  EXPECT_FALSE(cloud::is_webview_sealed("main"));

  harness.call("secure_store_set", {{"account", "a"}, {"secret", "1"}});
  EXPECT_EQ(harness.call("secure_store_get_many", {{"accounts", {"a", ""}}}, kMain).error_message(),
            "Credential name must not be empty.");
  EXPECT_TRUE(cloud::is_webview_sealed("main"));
  EXPECT_EQ(harness.call("secure_store_get_many", {{"accounts", {"a"}}}, kMain).error_message(), kReadOnce);
}

TEST(SecureStore, KeyringFailuresCarryTheKeyringText) {
  Harness harness;
  harness.call("secure_store_set", {{"account", "a"}, {"secret", "1"}});
  harness.secrets().fail_reading("b", "The collection is locked.");
  // One failing item ends the whole read; nothing read before it is answered.
  EXPECT_EQ(harness.call("secure_store_get_many", {{"accounts", {"a", "b"}}}, fresh_main(harness)).error_message(),
            "The collection is locked.");

  harness.secrets().fail_with("Cannot autolaunch D-Bus without X11 $DISPLAY");
  for (auto reply : {harness.call("secure_store_set", {{"account", "a"}, {"secret", "2"}}),
                     harness.call("secure_store_delete", {{"account", "a"}}),
                     harness.call("secure_store_get_many", {{"accounts", {"a"}}}, fresh_main(harness))})
    EXPECT_EQ(reply.error_message(), "Cannot autolaunch D-Bus without X11 $DISPLAY");
}

TEST(SecureStore, ConcurrentReadsOfOnePageLetOnlyOneThrough) {
  Harness harness;
  std::vector<PendingReply> pending;
  auto main = fresh_main(harness);
  for (int i = 0; i < 8; ++i) pending.push_back(harness.invoke("secure_store_get_many", {{"accounts", {"a"}}}, main));
  int passed = 0;
  for (auto& call : pending) passed += call.wait().ok() ? 1 : 0;
  EXPECT_EQ(passed, 1);
}

}  // namespace
}  // namespace quillmor::app
