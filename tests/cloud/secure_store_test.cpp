// The secure-store commands as the page calls them, over the in-memory
// keyring: names, the one read per loaded page, and keyring failures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/harness.h"
#include "app/startup.h"
#include "cloud/sealed_webviews.h"
#include "cloud/secure_store.h"

namespace quillmor::app {
namespace {

using core::Json;

// The exact refusal text for a second read from one page load; several tests compare
// error_message() to it verbatim, so any change to the command's wording must be copied here.
constexpr std::string_view kReadOnce = "Saved credentials can only be read once, while Quillmor starts up.";

// The main window, freshly loaded: the sealed set is process-wide.
CallOptions fresh_main(Harness& harness) {
  // Loading the "main" page lifts that label's seal so the next read can pass; since the seal
  // state outlives each Harness, every test that reads must go through this first. It runs before
  // the call it is passed to, as an argument.
  handle_page_load(harness.app(), "main");
  // The default options are what these tests use to call as the main window, the one label allowed
  // to read.
  return {};
}
// Used for calls after the page is already loaded, so passing it never unseals anything.
const CallOptions kMain{};

// Records a non-fatal failure with the command's error text, then parses the reply; on error it
// returns a default Json instead of parsing the error text.
Json answer(const shell::CommandReply& reply) {
  EXPECT_TRUE(reply.ok()) << reply.error_message();
  return reply.ok() ? Json::parse(reply.json_text) : Json();
}

TEST(SecureStore, SetReadDeleteRoundTrip) {
  Harness harness;
  EXPECT_EQ(answer(harness.call("secure_store_set", {{"account", "settings.mapboxAccessToken"}, {"secret", "pk.ab"}})),
            Json(nullptr));
  // An empty secret is kept and read back as "", which differs from an absent account: the read
  // leaves absent names out.
  EXPECT_EQ(answer(harness.call("secure_store_set", {{"account", "s3.x.secretAccessKey"}, {"secret", ""}})),
            Json(nullptr));
  // A later write replaces the secret; non-ASCII text comes back unchanged.
  harness.call("secure_store_set", {{"account", "settings.mapboxAccessToken"}, {"secret", "pk.ç€😀"}});
  // Four names, one missing and one repeated: the answer has one key per stored name, so it holds
  // only two entries.
  auto read = harness.call("secure_store_get_many",
                           {{"accounts", {"settings.mapboxAccessToken", "missing", "s3.x.secretAccessKey",
                                          "settings.mapboxAccessToken"}}},
                           fresh_main(harness));
  EXPECT_EQ(answer(read), (Json{{"s3.x.secretAccessKey", ""}, {"settings.mapboxAccessToken", "pk.ç€😀"}}));

  EXPECT_EQ(answer(harness.call("secure_store_delete", {{"account", "settings.mapboxAccessToken"}})), Json(nullptr));
  // Deleting what is not there succeeds.
  EXPECT_EQ(answer(harness.call("secure_store_delete", {{"account", "settings.mapboxAccessToken"}})), Json(nullptr));
  // Only "s3.x.secretAccessKey" is left in the in-memory keyring after both deletes.
  EXPECT_EQ(harness.secrets().items().size(), 1u);
}

TEST(SecureStore, CredentialNamesAreChecked) {
  Harness harness;
  struct Case {
    std::string name;
    // Cases with an empty message must be accepted.
    std::string_view message;  // empty: accepted
  };
  // The limit falls between 512 and 513 bytes. The control check covers C0 (tab, NUL), DEL and
  // U+0085 as UTF-8 bytes, while other non-ASCII text such as U+00A0 and ü passes. The NUL case
  // gives an explicit length of 8 so the NUL byte stays inside the name.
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
    // Set and delete apply the same name rules. Both calls run while the list is built, before the
    // checks, so an accepted name is written and then removed.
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
  // The first read asked for nothing and still used up the page's one read.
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
  // A call refused by the ACL leaves no seal on the popup's label, and main's own read is still
  // open.
  EXPECT_FALSE(cloud::is_webview_sealed("oauthPopup3"));
  EXPECT_EQ(answer(harness.call("secure_store_get_many", {{"accounts", {"a"}}}, kMain)), (Json{{"a", "1"}}));
}

TEST(SecureStore, SealClosesTheReadAndCannotFail) {
  Harness harness;
  // Sealing an already sealed page also answers null.
  EXPECT_EQ(answer(harness.call("secure_store_seal", Json::object(), fresh_main(harness))), Json(nullptr));
  EXPECT_EQ(answer(harness.call("secure_store_seal", Json::object(), kMain)), Json(nullptr));
  EXPECT_EQ(harness.call("secure_store_get_many", {{"accounts", Json::array()}}, kMain).error_message(), kReadOnce);
}

TEST(SecureStore, ArgumentErrorsLeaveThePageOpenButAFailedReadSealsIt) {
  Harness harness;
  // "accounts" is a string, not an array; argument decoding fails before the seal is taken, so
  // main stays readable.
  auto bad = harness.call("secure_store_get_many", {{"accounts", "a"}}, fresh_main(harness));
  EXPECT_NE(bad.error_message().find("invalid args `accounts` for command `secure_store_get_many`"), std::string::npos)
      << bad.error_message();
  EXPECT_FALSE(cloud::is_webview_sealed("main"));

  harness.call("secure_store_set", {{"account", "a"}, {"secret", "1"}});
  // The name check fails only after sealing, so this bad read uses up the page's one read.
  EXPECT_EQ(harness.call("secure_store_get_many", {{"accounts", {"a", ""}}}, kMain).error_message(),
            "Credential name must not be empty.");
  EXPECT_TRUE(cloud::is_webview_sealed("main"));
  EXPECT_EQ(harness.call("secure_store_get_many", {{"accounts", {"a"}}}, kMain).error_message(), kReadOnce);
}

TEST(SecureStore, KeyringFailuresCarryTheKeyringText) {
  Harness harness;
  harness.call("secure_store_set", {{"account", "a"}, {"secret", "1"}});
  // Only reads of "b" fail; "a" reads normally, yet the answer is the error alone.
  harness.secrets().fail_reading("b", "The collection is locked.");
  // One failing item ends the whole read; nothing read before it is answered.
  EXPECT_EQ(harness.call("secure_store_get_many", {{"accounts", {"a", "b"}}}, fresh_main(harness)).error_message(),
            "The collection is locked.");

  // Every keyring call fails from here on. The read needs a fresh page load because the read above
  // already sealed main.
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
  // All eight calls are in flight before any is waited on and share one page load. "a" was never
  // stored, so the one that passes answers an empty object.
  for (int i = 0; i < 8; ++i) pending.push_back(harness.invoke("secure_store_get_many", {{"accounts", {"a"}}}, main));
  int passed = 0;
  for (auto& call : pending) passed += call.wait().ok() ? 1 : 0;
  EXPECT_EQ(passed, 1);
}

// A keyring whose saves of the name "held" wait until the test lets them go,
// as a save waits on an unlock prompt nobody has answered yet.
class HeldSaves final : public cloud::SecretStore {
 public:
  // For "held", it flags itself as waiting, wakes wait_for_held_save, then blocks until release().
  // The wait drops the mutex, so release() can take it. Other names go straight to the memory
  // store.
  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override {
    if (account == "held") {
      std::unique_lock lock(mutex_);
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    // The lock has already ended, so a save that was held writes without keeping other saves out.
    return memory_.store(account, secret);
  }
  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override {
    return memory_.read(account);
  }
  std::expected<bool, std::string> erase(std::string_view account) override { return memory_.erase(account); }

  // Returns false if no held save starts within 30 seconds, so the test fails rather than hanging.
  bool wait_for_held_save() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_; });
  }
  // Safe to call twice: the test calls it, and so does the Release guard on exit.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  cloud::MemorySecretStore memory_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Set when a held save starts and never cleared.
  bool waiting_ = false;
  // Once true it stays true, so any later "held" save goes straight through.
  bool released_ = false;
};

TEST(SecureStore, ACallWaitingOnTheKeyringHoldsNoOther) {
  Harness harness;
  auto keyring = std::make_shared<HeldSaves>();
  // From here on the commands' keyring calls reach this object, as the reads below show.
  cloud::use_secret_store(keyring);
  // If an ASSERT returns early, this destructor still releases the held save, so its pending
  // invocation can finish instead of blocking forever.
  struct Release {
    HeldSaves& keyring;
    ~Release() { keyring.release(); }
  } release{*keyring};
  // invoke returns at once with a pending reply; the save then blocks inside HeldSaves::store.
  auto waiting = harness.invoke("secure_store_set", {{"account", "held"}, {"secret", "1"}});
  ASSERT_TRUE(keyring->wait_for_held_save());

  // A read, another save and a delete answer while the first save still waits.
  EXPECT_TRUE(harness.invoke("secure_store_set", {{"account", "other"}, {"secret", "2"}}).wait(std::chrono::seconds(10)).ok());
  // "held" is not yet in memory_, so the read answers only "other".
  auto read = harness.invoke("secure_store_get_many", {{"accounts", {"other", "held"}}}, fresh_main(harness))
                  .wait(std::chrono::seconds(10));
  EXPECT_EQ(answer(read), (Json{{"other", "2"}}));
  EXPECT_TRUE(harness.invoke("secure_store_delete", {{"account", "other"}}).wait(std::chrono::seconds(10)).ok());
  // The first save is still unanswered after the other three calls have finished.
  EXPECT_FALSE(waiting.answered_on_return());

  keyring->release();
  EXPECT_TRUE(waiting.wait().ok());
  // After release, the held save wrote "1".
  EXPECT_EQ(keyring->read("held").value().value_or("<none>"), "1");
}

}  // namespace
}  // namespace quillmor::app
