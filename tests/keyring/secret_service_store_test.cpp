// The desktop keyring (Secret Service) behind the secure store, against a
// real gnome-keyring on a private session bus (run by with-keyring.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <set>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mutex>
#include <vector>

#include <libsecret/secret.h>

#include "app/harness.h"
#include "cloud/secret_service/secret_service_store.h"
#include "cloud/secure_store.h"
#include "support/keyring_daemon.h"

namespace quillmor::cloud {
namespace {

using core::Json;
using namespace std::chrono_literals;

const std::string kLockedMessage = "Your system keyring is locked. Unlock it and try again.";
const std::string kUnavailableMessage = "Your system keyring is not available. Check that it is running and try again.";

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
  // A prompt that fails to show is sometimes never answered: the limit ends
  // such a call as locked too.
  auto store = secret_service_store(service, 10s);
  ASSERT_TRUE(store->store("kept", "the secret").has_value());
  auto locked = lock_default_collection();
  ASSERT_TRUE(locked.has_value()) << locked.error();

  const std::string& message = kLockedMessage;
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

// A prompter that takes every prompt and never shows it, as when the
// keyring's prompt cannot reach a screen: the prompt stays pending until it
// is dismissed or its keyring daemon goes away.
class SilentPrompter {
 public:
  static constexpr const char* kName = "org.quillmor.test.SilentPrompter";

  // `holding`: each prompt's start is held unanswered, so that
  // `dismiss_shown` can end the prompts shown so far as a person closing
  // them would (the daemon learns that they could not be shown).
  explicit SilentPrompter(bool holding = false) : holding_(holding), thread_([this] { run(); }) {
    for (int tries = 0; tries < 400 && !owned_; ++tries) std::this_thread::sleep_for(50ms);
  }
  ~SilentPrompter() {
    while (!loop_) std::this_thread::sleep_for(10ms);
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  int prompts() const { return prompts_; }
  void dismiss_shown() {
    std::promise<void> done;
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::pair<SilentPrompter*, std::promise<void>*>> self(
              static_cast<std::pair<SilentPrompter*, std::promise<void>*>*>(data));
          for (auto* invocation : self->first->held_)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.quillmor.test.Dismissed", "closed by the person");
          self->first->held_.clear();
          self->second->set_value();
          return G_SOURCE_REMOVE;
        },
        new std::pair<SilentPrompter*, std::promise<void>*>(this, &done));
    done.get_future().wait();
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    context_ = context;
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.gnome.keyring.internal.Prompter'>"
        "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
        "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          // Taken, and never called back.
          auto* prompter = static_cast<SilentPrompter*>(self);
          if (g_strcmp0(method, "BeginPrompting") == 0) {
            ++prompter->prompts_;
            if (prompter->holding_) return prompter->held_.push_back(invocation);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    guint object = g_dbus_connection_register_object(bus, "/org/gnome/keyring/Prompter", node->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    guint name = g_bus_own_name_on_connection(
        bus, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<SilentPrompter*>(self)->owned_ = true; },
        nullptr, this, nullptr);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    loop_ = loop;
    g_main_loop_run(loop);
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  bool holding_;
  std::vector<GDBusMethodInvocation*> held_;  // on the prompter's thread
  std::atomic<GMainContext*> context_ = nullptr;
  std::atomic<bool> owned_ = false;
  std::atomic<int> prompts_ = 0;
  std::atomic<GMainLoop*> loop_ = nullptr;
  std::thread thread_;
};

// `call` run on a thread of its own, which nothing waits to end.
template <typename F>
auto run_aside(F call) {
  std::packaged_task<decltype(call())()> task(std::move(call));
  auto answer = task.get_future();
  std::thread(std::move(task)).detach();
  return answer;
}

// A read and a delete of `name` run aside: each answers "read" or "deleted",
// or what went wrong.
std::future<std::string> read_aside(std::shared_ptr<SecretStore> store, std::string name) {
  return run_aside([store, name] {
    auto read = store->read(name);
    return read ? std::string("read") : read.error();
  });
}
std::future<std::string> erase_aside(std::shared_ptr<SecretStore> store, std::string name) {
  return run_aside([store, name] {
    auto erased = store->erase(name);
    return erased ? std::string("deleted") : erased.error();
  });
}

// The answer of a call run aside, if it comes within `limit`; a call that
// never answers ends the test program, which could not end with it.
template <typename T>
T answer_within(std::future<T>& call, std::chrono::seconds limit, const char* what) {
  if (call.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not answer within " << limit.count() << " s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return call.get();
}

// Run in a keyring session of its own: the daemon is replaced, as the bus
// starts it again after it ended, by one whose keyring is locked and whose
// unlock prompt never shows. A save that waits on the prompt does not hold
// the other calls, and answers "not available" when an unlocked daemon
// replaces the locked one; later calls reach the new daemon; a call past its
// limit answers "locked".
TEST(ReplacedKeyring, EveryCallAnswersAndALaterOneWorks) {
  SilentPrompter prompter;
  ASSERT_TRUE(prompter.owned());
  const std::string service = "org.quillmor.desktop.test-replaced";
  // Only the daemon leaving ends the waits of this one, never its limit.
  auto patient = secret_service_store(service, 10min);
  auto hasty = secret_service_store(service, 2s);
  use_secret_store(patient);
  ASSERT_TRUE(secure_store_set_blocking("before", "one").has_value());

  auto locked = test_support::restart_keyring_daemon_locked(SilentPrompter::kName);
  ASSERT_TRUE(locked.has_value()) << locked.error();
  int prompts = prompter.prompts();
  auto pending = run_aside([] { return secure_store_set_blocking("during", "three"); });
  for (int tries = 0; tries < 400 && prompter.prompts() == prompts; ++tries) std::this_thread::sleep_for(50ms);
  ASSERT_GT(prompter.prompts(), prompts) << "the save did not reach the unlock prompt";
  // The same store answers another call meanwhile.
  auto aside = run_aside([patient] { return patient->read("absent"); });
  auto absent = answer_within(aside, 30s, "a read beside the waiting save");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the save ended before its daemon went away";

  auto restarted = test_support::restart_keyring_daemon();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  auto saved = answer_within(pending, 30s, "the save whose daemon was replaced");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), kUnavailableMessage);

  // Later calls work, through the same lock the save held.
  auto later = run_aside([] {
    auto stored = secure_store_set_blocking("after", "four");
    if (!stored) return std::expected<std::map<std::string, std::string>, std::string>(std::unexpected(stored.error()));
    return secure_store_get_many_blocking({"after", "before", "during"});
  });
  auto many = answer_within(later, 30s, "a save and a read after the replacement");
  ASSERT_TRUE(many.has_value()) << many.error();
  EXPECT_EQ(*many, (std::map<std::string, std::string>{{"after", "four"}}));

  // Locked again: a call past its limit, its unlock prompt left open, answers
  // "locked".
  locked = test_support::restart_keyring_daemon_locked(SilentPrompter::kName);
  ASSERT_TRUE(locked.has_value()) << locked.error();
  prompts = prompter.prompts();
  auto timed = run_aside([hasty] { return hasty->store("beside", "five"); });
  auto beside = answer_within(timed, 30s, "a save past its limit");
  ASSERT_FALSE(beside.has_value());
  EXPECT_EQ(beside.error(), kLockedMessage);
  EXPECT_GT(prompter.prompts(), prompts);
}

// Shell commands that serve the keyring kept in `folder`: unlocked with a
// known password, or locked, its unlock prompts asked of the SilentPrompter.
std::string unlocked_keyring_daemon(const std::string& folder) {
  return "mkdir -p " + folder + " && printf known | XDG_DATA_HOME=" + folder +
         " gnome-keyring-daemon --replace --daemonize --unlock --components=secrets >/dev/null 2>&1";
}
std::string locked_keyring_daemon(const std::string& folder) {
  return "GNOME_KEYRING_TEST_PROMPTER='" + std::string(SilentPrompter::kName) + "' XDG_DATA_HOME=" + folder +
         " gnome-keyring-daemon --replace --daemonize --components=secrets >/dev/null 2>&1";
}

// Run in a keyring session of its own: a daemon that starts with its login
// collection locked (as after an automatic login), never unlocked since. The
// start-up read and a delete ask to unlock and, unanswered, say "locked"
// rather than "nothing saved"; once a daemon unlocks the same keyring, every
// item is read.
TEST(StartedLocked, ReadsAndDeletesAskToUnlockAndNothingLooksEmpty) {
  SilentPrompter prompter;
  ASSERT_TRUE(prompter.owned());
  const std::string folder = "$XDG_RUNTIME_DIR/started-locked";
  const std::string unlocked = unlocked_keyring_daemon(folder);
  // The same keyring served locked; the daemon may end when a prompt it
  // showed is cancelled, so each call that needs it gets a fresh one.
  const std::string locked_daemon = locked_keyring_daemon(folder);
  auto started = test_support::replace_keyring_daemon(unlocked);
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string service = "org.quillmor.desktop.test-started-locked";
  auto store = secret_service_store(service, 3s);
  ASSERT_TRUE(store->store("kept", "one").has_value());
  ASSERT_TRUE(store->store("other", "two").has_value());

  app::Harness harness;
  use_secret_store(store);
  auto locked = test_support::replace_keyring_daemon(locked_daemon);
  ASSERT_TRUE(locked.has_value()) << locked.error();
  int prompts = prompter.prompts();
  auto many = harness.call("secure_store_get_many", {{"accounts", {"kept", "other", "absent"}}});
  ASSERT_FALSE(many.ok()) << "read as " << many.json_text;
  EXPECT_EQ(many.error_message(), kLockedMessage);
  EXPECT_GT(prompter.prompts(), prompts) << "the read did not ask to unlock";

  locked = test_support::replace_keyring_daemon(locked_daemon);
  ASSERT_TRUE(locked.has_value()) << locked.error();
  prompts = prompter.prompts();
  auto deleted = harness.call("secure_store_delete", {{"account", "kept"}});
  ASSERT_FALSE(deleted.ok()) << "a delete of a locked item answered success";
  EXPECT_EQ(deleted.error_message(), kLockedMessage);
  EXPECT_GT(prompter.prompts(), prompts) << "the delete did not ask to unlock";

  auto reopened = test_support::replace_keyring_daemon(unlocked);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  auto kept = store->read("kept");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->value_or("<none>"), "one");
  auto other = store->read("other");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->value_or("<none>"), "two");
}

// Calls on one name at once act as if one ran after another: a delete of a
// name already gone succeeds, a save is kept whole, and a read answers a
// whole value or none, never a failure.
TEST(SecretServiceStore, CallsOnOneNameAtOnceActOneAfterAnother) {
  use_secret_store(secret_service_store("org.quillmor.desktop.test-one-name"));
  const std::string before(64 * 1024, 'a'), after(64 * 1024, 'b');
  struct Mix {
    const char* what;
    int deletes, saves, reads;
  };
  for (const auto& mix : {Mix{"two deletes", 2, 0, 0}, Mix{"fifty deletes and fifty saves", 50, 50, 0},
                          Mix{"start-up reads racing deletes and saves", 10, 10, 20}}) {
    ASSERT_TRUE(secure_store_set_blocking("one.name", before).has_value()) << mix.what;
    std::vector<std::future<std::string>> calls;  // each answers "" or what went wrong
    for (int i = 0; i < mix.deletes; ++i)
      calls.push_back(std::async(std::launch::async, [] {
        auto deleted = secure_store_delete_blocking("one.name");
        return deleted ? std::string() : "delete: " + deleted.error();
      }));
    for (int i = 0; i < mix.saves; ++i)
      calls.push_back(std::async(std::launch::async, [&after] {
        auto saved = secure_store_set_blocking("one.name", after);
        return saved ? std::string() : "save: " + saved.error();
      }));
    for (int i = 0; i < mix.reads; ++i)
      calls.push_back(std::async(std::launch::async, [&before, &after] {
        auto read = secure_store_get_many_blocking({"one.name", "other.name"});
        if (!read) return "read: " + read.error();
        auto found = read->find("one.name");
        if (found != read->end() && found->second != before && found->second != after)
          return "read: a value of " + std::to_string(found->second.size()) + " bytes that was never saved";
        return std::string();
      }));
    for (auto& call : calls) EXPECT_EQ(call.get(), "") << mix.what;
  }
}

// Another program on the same keyring names (keyring_racer), driven one
// line at a time through pipes.
class Racer {
 public:
  explicit Racer(const std::string& service) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = QUILLMOR_KEYRING_RACER;
    char* argv[] = {program.data(), const_cast<char*>(service.c_str()), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Racer() {
    if (to_ >= 0) ::close(to_);  // the racer ends at the end of its input
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0 && from_; }
  void send(const std::string& line) { (void)!::write(to_, (line + "\n").data(), line.size() + 1); }
  std::string answer() {
    char buffer[512];
    if (!std::fgets(buffer, sizeof buffer, from_)) return "no answer";
    std::string line(buffer);
    if (line.ends_with('\n')) line.pop_back();
    return line;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// Two programs using one name at the same moment: both deleting it, and one
// reading it (the start-up read) while the other deletes it. A delete of an
// item already gone succeeds; a read answers the value or none.
TEST(SecretServiceStore, AnotherProgramOnTheSameNameAtOnceIsNoFailure) {
  const std::string service = "org.quillmor.desktop.test-two-programs";
  auto store = secret_service_store(service);
  Racer first(service), second(service);
  ASSERT_TRUE(first.ok() && second.ok());
  struct Race {
    const char* what;
    const char* first;
    const char* second;
  };
  for (const auto& race : {Race{"two deletes", "delete one.name", "delete one.name"},
                           Race{"a read and a delete", "read one.name", "delete one.name"}}) {
    for (int round = 0; round < 30; ++round) {
      ASSERT_TRUE(store->store("one.name", "before").has_value());
      first.send(race.first);
      second.send(race.second);
      for (auto* racer : {&first, &second}) {
        auto answer = racer->answer();
        EXPECT_TRUE(answer == "ok" || answer == "ok before" || answer == "ok none")
            << race.what << ", round " << round << ": " << answer;
      }
    }
  }
}

// Counts, as a bus monitor, the keyring daemon's answers to Unlock calls and
// the prompts clients ask it to show.
class KeyringTraffic {
 public:
  KeyringTraffic() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    bus_ = address ? g_dbus_connection_new_for_address_sync(
                         address,
                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, &error)
                   : nullptr;
    g_free(address);
    if (!bus_) {
      problem_ = error ? error->message : "no bus";
      g_clear_error(&error);
      return;
    }
    g_dbus_connection_add_filter(bus_, &KeyringTraffic::seen, this, nullptr);
    const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
                            "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'",
                            "type='method_return'", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                  g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  -1, nullptr, &error);
    monitoring_ = reply != nullptr;
    listening_ = monitoring_;
    if (reply) g_variant_unref(reply);
    if (error) problem_ = error->message;
    g_clear_error(&error);
  }
  ~KeyringTraffic() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  bool ok() const { return monitoring_; }
  const std::string& problem() const { return problem_; }
  int unlocks_answered() {
    std::lock_guard lock(mutex_);
    return unlocks_answered_;
  }
  int prompts_shown() {
    std::lock_guard lock(mutex_);
    return prompts_;
  }

 private:
  static GDBusMessage* seen(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<KeyringTraffic*>(data);
    if (!self->listening_) return message;  // the answer to BecomeMonitor
    if (incoming) {
      std::lock_guard lock(self->mutex_);
      const char* sender = g_dbus_message_get_sender(message);
      const char* destination = g_dbus_message_get_destination(message);
      if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        if (g_strcmp0(g_dbus_message_get_member(message), "Unlock") == 0 && sender)
          self->unlocks_.emplace(sender, g_dbus_message_get_serial(message));
        else
          ++self->prompts_;
      } else if (destination && self->unlocks_.erase({destination, g_dbus_message_get_reply_serial(message)})) {
        ++self->unlocks_answered_;
      }
    }
    // A monitor only listens: nothing it sees is handled, or answered.
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  bool monitoring_ = false;
  std::atomic<bool> listening_ = false;
  std::string problem_;
  std::mutex mutex_;
  std::set<std::pair<std::string, guint32>> unlocks_;
  int unlocks_answered_ = 0;
  int prompts_ = 0;
};

const std::string kNoAnswerMessage =
    "Your system keyring did not answer in time. If it asked for a password, answer it, then try again.";

// Saves `value` under `name` in the keyring kept in `folder`, then serves
// that keyring locked, its unlock prompts asked of the SilentPrompter.
std::expected<void, std::string> locked_keyring_holding(const std::string& folder, const std::string& service,
                                                        const std::string& name, const std::string& value) {
  auto unlocked = test_support::replace_keyring_daemon(unlocked_keyring_daemon(folder));
  if (!unlocked) return unlocked;
  auto saved = secret_service_store(service)->store(name, value);
  if (!saved) return std::unexpected("the save before locking failed: " + saved.error());
  return test_support::replace_keyring_daemon(locked_keyring_daemon(folder));
}

// Run in a keyring session of its own: a daemon whose keyring is locked and
// whose unlock prompt nobody answers. A call that reaches its limit leaves
// the prompt open: the daemon goes on running and answering.
TEST(UnansweredPrompt, TheTimeLimitLeavesThePromptAndTheDaemonAlone) {
  SilentPrompter prompter;
  ASSERT_TRUE(prompter.owned());
  const std::string service = "org.quillmor.desktop.test-unanswered";
  auto locked = locked_keyring_holding("$XDG_RUNTIME_DIR/unanswered", service, "kept", "one");
  ASSERT_TRUE(locked.has_value()) << locked.error();
  std::string daemon = test_support::secret_service_owner_now();
  int pid = test_support::secret_service_pid_now();
  ASSERT_GT(pid, 0);

  auto hasty = secret_service_store(service, 10s);
  int prompts = prompter.prompts();
  auto read = hasty->read("kept");
  ASSERT_FALSE(read.has_value()) << "read as " << (read->has_value() ? "a secret" : "no item");
  EXPECT_EQ(read.error(), kLockedMessage);
  EXPECT_GT(prompter.prompts(), prompts) << "the read did not ask to unlock";
  // A later call on the name waits behind the prompt left open, and says so.
  prompts = prompter.prompts();
  auto again = hasty->read("kept");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kLockedMessage);
  EXPECT_EQ(prompter.prompts(), prompts);
  // The same daemon answers a call on another name.
  auto absent = secret_service_store(service)->read("absent");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(::kill(pid, 0), 0) << "the keyring daemon ended";
  EXPECT_EQ(test_support::secret_service_owner_now(), daemon);
}

// Run in a keyring session of its own: three calls wait on the unlock of one
// locked keyring. One prompt is shown for all of them, and when the person
// dismisses it every call answers "locked", long before its limit.
TEST(UnansweredPrompt, EveryCallWaitingOnTheOnePromptAnswersWhenItIsDismissed) {
  SilentPrompter prompter(/*holding=*/true);
  ASSERT_TRUE(prompter.owned());
  const std::string service = "org.quillmor.desktop.test-one-prompt";
  const std::string folder = "$XDG_RUNTIME_DIR/one-prompt";
  auto unlocked = test_support::replace_keyring_daemon(unlocked_keyring_daemon(folder));
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
  auto patient = secret_service_store(service, 10min);
  for (const char* name : {"first", "second", "third"}) ASSERT_TRUE(patient->store(name, "kept").has_value());
  auto locked = test_support::replace_keyring_daemon(locked_keyring_daemon(folder));
  ASSERT_TRUE(locked.has_value()) << locked.error();
  std::string daemon = test_support::secret_service_owner_now();
  KeyringTraffic traffic;
  ASSERT_TRUE(traffic.ok()) << traffic.problem();

  int prompts = prompter.prompts();
  auto first = read_aside(patient, "first");
  auto second = read_aside(patient, "second");
  auto third = erase_aside(patient, "third");
  // Every call has its answer to Unlock (a prompt to wait on), and the
  // first prompt is up.
  for (int tries = 0; tries < 600 && (traffic.unlocks_answered() < 3 || prompter.prompts() == prompts); ++tries)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(traffic.unlocks_answered(), 3);
  ASSERT_GT(prompter.prompts(), prompts);
  prompter.dismiss_shown();

  EXPECT_EQ(answer_within(first, 120s, "the first read"), kLockedMessage);
  EXPECT_EQ(answer_within(second, 120s, "the second read"), kLockedMessage);
  EXPECT_EQ(answer_within(third, 120s, "the delete"), kLockedMessage);
  EXPECT_EQ(prompter.prompts(), prompts + 1) << "the person was asked more than once";
  EXPECT_EQ(traffic.prompts_shown(), 1);
  EXPECT_EQ(test_support::secret_service_owner_now(), daemon);
}

// Unlocks the keyring's default collection with its password through the
// daemon's own call, as a login does, without any prompt.
std::expected<void, std::string> unlock_with_password(const std::string& password) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  auto call = [&](const char* path, const char* interface, const char* method, GVariant* arguments) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, arguments, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  };
  GVariant* alias = bus ? call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                               g_variant_new("(s)", "default"))
                        : nullptr;
  GVariant* session = alias ? call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                   g_variant_new("(sv)", "plain", g_variant_new_string("")))
                            : nullptr;
  GVariant* unlocked = nullptr;
  if (session) {
    const gchar* collection = nullptr;
    const gchar* session_path = nullptr;
    g_variant_get(alias, "(&o)", &collection);
    g_variant_get(session, "(v&o)", nullptr, &session_path);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    unlocked = call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                    "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection, secret));
  }
  std::string problem = error ? error->message : "";
  g_clear_error(&error);
  for (GVariant* value : {alias, session, unlocked})
    if (value) g_variant_unref(value);
  if (bus) g_object_unref(bus);
  if (!unlocked) return std::unexpected(problem);
  return {};
}

// Run in a keyring session of its own: a save gives up on an unlock prompt
// nobody answers, then the keyring is unlocked without that prompt (as a
// login does). The name works at once; nothing answers "locked".
TEST(UnansweredPrompt, AKeyringUnlockedAnotherWayFreesTheNameOfAPromptGivenUp) {
  SilentPrompter prompter;
  ASSERT_TRUE(prompter.owned());
  const std::string service = "org.quillmor.desktop.test-stale-prompt";
  auto locked = locked_keyring_holding("$XDG_RUNTIME_DIR/stale-prompt", service, "kept", "one");
  ASSERT_TRUE(locked.has_value()) << locked.error();

  // One store: calls on a name wait only behind calls of the same store.
  auto store = secret_service_store(service, 10s);
  int prompts = prompter.prompts();
  auto stale = store->store("kept", "stale");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), kLockedMessage);
  ASSERT_GT(prompter.prompts(), prompts) << "the save did not ask to unlock";
  auto opened = unlock_with_password("known");
  ASSERT_TRUE(opened.has_value()) << opened.error();

  auto read = store->read("kept");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->value_or("<none>"), "one");
  auto saved = store->store("kept", "newer");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(store->read("kept").value_or(std::nullopt).value_or("<none>"), "newer");
}

// Run in a keyring session of its own: a keyring that does not answer at all
// (its daemon stopped) is not called locked; once it answers again, so do
// the calls on the same name.
TEST(SlowKeyring, PastTheLimitItDidNotAnswerInTime) {
  const std::string service = "org.quillmor.desktop.test-slow";
  auto restarted = test_support::restart_keyring_daemon();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  ASSERT_TRUE(secret_service_store(service)->store("name", "value").has_value());
  auto store = secret_service_store(service, 5s);
  int pid = test_support::secret_service_pid_now();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto read = store->read("name");
  ::kill(pid, SIGCONT);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), kNoAnswerMessage);
  std::expected<std::optional<std::string>, std::string> again = std::unexpected("not tried");
  for (int tries = 0; tries < 30 && !again; ++tries) again = store->read("name");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->value_or("<none>"), "value");
}

// Run in a keyring session of its own: the daemon stopped past D-Bus's own
// 25 s limit on one call, at the store's default limit. Each call says the
// keyring did not answer, and a failed save does not wait on it again.
TEST(SlowKeyring, PastTheBusLimitAtTheDefaultLimitItDidNotAnswerInTime) {
  const std::string service = "org.quillmor.desktop.test-slow-bus";
  auto restarted = test_support::restart_keyring_daemon();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  auto store = secret_service_store(service);
  ASSERT_TRUE(store->store("name", "value").has_value());
  int pid = test_support::secret_service_pid_now();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto started = std::chrono::steady_clock::now();
  auto save = run_aside([store] {
    auto saved = store->store("name", "new");
    return std::pair(saved ? std::string("saved") : saved.error(), std::chrono::steady_clock::now());
  });
  auto read = read_aside(store, "other");
  auto erase = erase_aside(store, "third");
  auto [saved, saved_at] = answer_within(save, 120s, "the save");
  auto read_answer = answer_within(read, 120s, "the read");
  auto erase_answer = answer_within(erase, 120s, "the delete");
  ::kill(pid, SIGCONT);
  EXPECT_EQ(saved, kNoAnswerMessage);
  EXPECT_EQ(read_answer, kNoAnswerMessage);
  EXPECT_EQ(erase_answer, kNoAnswerMessage);
  // One bus time-out (25 s), not two.
  EXPECT_LT(saved_at - started, 50s) << "the save waited on the stopped keyring twice";
  std::expected<std::optional<std::string>, std::string> again = std::unexpected("not tried");
  for (int tries = 0; tries < 30 && !again; ++tries) again = store->read("name");
  ASSERT_TRUE(again.has_value()) << again.error();
}

// Run in a keyring session of its own: a Secret Service that holds only its
// "session" keyring, with no login or default keyring to save in. A save says
// what is missing; reads and deletes find nothing, as there is nothing.
TEST(SessionOnlyKeyring, ASaveSaysThereIsNoKeyringToSaveIn) {
  auto started = test_support::replace_keyring_daemon(
      "data=$(mktemp -d -p \"$XDG_RUNTIME_DIR\") && GNOME_KEYRING_TEST_PROMPTER=org.quillmor.test.NoPrompter "
      "XDG_DATA_HOME=$data gnome-keyring-daemon --replace --daemonize --components=secrets >/dev/null 2>&1");
  ASSERT_TRUE(started.has_value()) << started.error();
  app::Harness harness;
  use_secret_store(secret_service_store("org.quillmor.desktop.test-session-only", 60s));
  EXPECT_EQ(harness.call("secure_store_set", {{"account", "name"}, {"secret", "value"}}).error_message(),
            "Your system keyring has no default keyring to save credentials in. Create one in your keyring manager "
            "(for example Passwords and Keys), then try again.");
  auto many = harness.call("secure_store_get_many", {{"accounts", {"name"}}});
  ASSERT_TRUE(many.ok()) << many.error_message();
  EXPECT_EQ(many.json_text, "{}");
  EXPECT_TRUE(harness.call("secure_store_delete", {{"account", "name"}}).ok());
}
}  // namespace
}  // namespace quillmor::cloud
