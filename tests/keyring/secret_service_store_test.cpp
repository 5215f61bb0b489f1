// The desktop keyring (Secret Service) behind the secure store, against a
// real gnome-keyring on a private session bus (run by with-keyring.sh).
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/harness.h"
#include "cloud/secret_service/secret_service_store.h"
#include "cloud/secure_store.h"

namespace quillmor::cloud {
namespace {

using core::Json;

TEST(SecretServiceStore, MissingItemsAreNotFailures) {
  auto store = secret_service_store("org.quillmor.desktop.test-missing");
  auto read = store->read("nothing.here");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->has_value());
  auto erased = store->erase("nothing.here");
  ASSERT_TRUE(erased.has_value()) << erased.error();
  EXPECT_FALSE(*erased);
}

TEST(SecretServiceStore, SecretsComeBackByteForByte) {
  auto store = secret_service_store("org.quillmor.desktop.test-bytes");
  const std::pair<std::string, std::string> items[] = {
      {"empty", ""},
      {"non-ascii.ümlaut", "pässwörd 🗝 ключ"},
      {"with-nul", std::string("before\0after", 12)},
      {"long", std::string(100'000, 'x')},
  };
  for (const auto& [account, secret] : items) ASSERT_TRUE(store->store(account, secret).has_value()) << account;
  for (const auto& [account, secret] : items) {
    auto read = store->read(account);
    ASSERT_TRUE(read.has_value() && read->has_value()) << account;
    EXPECT_EQ(**read, secret) << account;
  }
  // Replacing keeps one item.
  ASSERT_TRUE(store->store("empty", "now set").has_value());
  EXPECT_EQ(store->read("empty").value().value(), "now set");
  EXPECT_TRUE(store->erase("empty").value());
  EXPECT_FALSE(store->read("empty").value().has_value());
}

TEST(SecretServiceStore, ItemsOfOtherServicesAreNotTouched) {
  auto ours = secret_service_store("org.quillmor.desktop.test-ours");
  auto theirs = secret_service_store("org.example.other");
  ASSERT_TRUE(theirs->store("shared.name", "theirs").has_value());
  EXPECT_FALSE(ours->read("shared.name").value().has_value());
  EXPECT_FALSE(ours->erase("shared.name").value());
  EXPECT_EQ(theirs->read("shared.name").value().value(), "theirs");
}

TEST(SecretServiceStore, CommandsReadManyNamesInOneCall) {
  app::Harness harness;
  use_secret_store(secret_service_store("org.quillmor.desktop.test-commands"));
  Json accounts = Json::array();
  nlohmann::json expected = nlohmann::json::object();  // member order is not significant
  for (int i = 0; i < 40; ++i) {
    auto name = "postgres.connection." + std::to_string(i);
    accounts.push_back(name);
    if (i % 3 == 0) continue;  // no item
    auto secret = "postgresql://user:pä" + std::to_string(i) + "@db/x";
    ASSERT_TRUE(harness.call("secure_store_set", {{"account", name}, {"secret", secret}}).ok());
    expected[name] = secret;
  }
  auto reply = harness.call("secure_store_get_many", {{"accounts", accounts}});
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_EQ(nlohmann::json::parse(reply.json_text), expected);
  EXPECT_TRUE(harness.call("secure_store_delete", {{"account", "postgres.connection.1"}}).ok());
  EXPECT_TRUE(harness.call("secure_store_delete", {{"account", "postgres.connection.1"}}).ok());
}

TEST(SecretServiceStore, NoSecretServiceIsAFailureWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process whose session bus is not there.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmor-test-bus", 1);
        auto store = secret_service_store("org.quillmor.desktop.test-nobus");
        auto read = store->read("a");
        auto stored = store->store("a", "b");
        bool ok = !read && !read.error().empty() && !stored && !stored.error().empty();
        std::fprintf(stderr, "read: %s\n", read ? "ok" : read.error().c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "read: .+");
}

}  // namespace
}  // namespace quillmor::cloud
