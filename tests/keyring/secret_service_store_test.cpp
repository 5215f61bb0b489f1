// The desktop keyring (Secret Service) behind the secure store, against a
// real gnome-keyring on a private session bus (run by with-keyring.sh).
#include <gtest/gtest.h>

#include <cstdlib>

#include <libsecret/secret.h>

#include "app/harness.h"
#include "cloud/secret_service/secret_service_store.h"
#include "cloud/secure_store.h"
#include "support/keyring_daemon.h"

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
        const std::string plain = "Your system keyring is not available. Check that it is running and try again.";
        bool ok = !read && read.error() == plain && !stored && stored.error() == plain;
        std::fprintf(stderr, "read: %s\n", read ? "ok" : read.error().c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "read: .+");
}

// Locks the keyring's default collection, as the desktop does when the
// session locks or after a time-out.
std::expected<void, std::string> lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return std::unexpected(error ? error->message : "no service");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (!collection) return std::unexpected(error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  g_object_unref(service);
  if (error || !locked) return std::unexpected(error ? error->message : "the collection stayed unlocked");
  return {};
}

// How many items of `service` the keyring holds under `account`, locked or not.
int items_of(const std::string& service, const std::string& account) {
  static const SecretSchema schema = {"org.quillmor.desktop.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  GHashTable* attributes =
      secret_attributes_build(&schema, "service", service.c_str(), "account", account.c_str(), nullptr);
  GList* items = secret_service_search_sync(secret_service, &schema, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(secret_service);
  return count;
}

// Run in a keyring of its own (the collection stays locked): reading and
// deleting fail with their own text; only an absent item is "no item".
TEST(LockedKeyring, IsAFailureNeverAMissingItem) {
  const std::string service = "org.quillmor.desktop.test-locked";
  auto store = secret_service_store(service);
  ASSERT_TRUE(store->store("kept", "the secret").has_value());
  auto locked = lock_default_collection();
  ASSERT_TRUE(locked.has_value()) << locked.error();

  const std::string message = "Your system keyring is locked. Unlock it and try again.";
  auto read = store->read("kept");
  ASSERT_FALSE(read.has_value()) << "read as " << (read->has_value() ? "a secret" : "no item");
  EXPECT_EQ(read.error(), message);
  auto erased = store->erase("kept");
  ASSERT_FALSE(erased.has_value()) << "deleted: " << *erased;
  EXPECT_EQ(erased.error(), message);
  EXPECT_EQ(items_of(service, "kept"), 1);
  // A save says the same.
  auto stored = store->store("new", "another secret");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), message);
  // An absent item is still no item, locked or not.
  EXPECT_FALSE(store->read("absent").value().has_value());
  EXPECT_FALSE(store->erase("absent").value());

  // The commands: the start-up read fails rather than answer {}, a delete of
  // the locked item fails, and one of an absent item answers null.
  app::Harness harness;
  use_secret_store(store);
  auto many = harness.call("secure_store_get_many", {{"accounts", {"absent", "kept"}}});
  ASSERT_FALSE(many.ok()) << many.json_text;
  EXPECT_EQ(many.error_message(), message);
  EXPECT_EQ(harness.call("secure_store_delete", {{"account", "kept"}}).error_message(), message);
  EXPECT_TRUE(harness.call("secure_store_delete", {{"account", "absent"}}).ok());
  EXPECT_EQ(items_of(service, "kept"), 1);
}

// Run in a keyring session of its own: the daemon is replaced under the
// running store, which goes on reading and saving through the new one.
TEST(RestartedKeyring, ReadsAndSavesReachTheNewDaemon) {
  auto store = secret_service_store("org.quillmor.desktop.test-restart");
  ASSERT_TRUE(store->store("before", "one").has_value());
  ASSERT_EQ(store->read("before").value().value(), "one");
  auto restarted = test_support::restart_keyring_daemon();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();

  // The new daemon's keyring is a fresh one: the old item is not in it.
  auto gone = store->read("before");
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_FALSE(gone->has_value());
  auto stored = store->store("after", "two");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  auto read = store->read("after");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->value_or("<none>"), "two");

  // The start-up read of the next page, through the command.
  app::Harness harness;
  use_secret_store(store);
  auto many = harness.call("secure_store_get_many", {{"accounts", {"after", "before"}}});
  ASSERT_TRUE(many.ok()) << many.error_message();
  EXPECT_EQ(many.json_text, R"({"after":"two"})");
}

}  // namespace
}  // namespace quillmor::cloud
