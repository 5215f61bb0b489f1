#include "cloud/secret_service/secret_service_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmor::cloud {

namespace {

// The schema of the program's items; `flags` says whether a search matches
// the schema's name too.
SecretSchema schema_with(SecretSchemaFlags flags) {
  return {"org.quillmor.desktop.Credential",
          flags,
          {
              {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
              {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
              {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
          },
          0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

const SecretSchema* credential_schema() {
  static const SecretSchema schema = schema_with(SECRET_SCHEMA_NONE);
  return &schema;
}

// Searches match the items' own attributes, not the schema's name: a
// keyring whose collection was never unlocked since its daemon started does
// not match the name of a locked item, and a locked store must never look
// empty.
const SecretSchema* credential_search_schema() {
  static const SecretSchema schema = schema_with(SECRET_SCHEMA_DONT_MATCH_NAME);
  return &schema;
}

constexpr std::string_view kKeyringLocked = "Your system keyring is locked. Unlock it and try again.";
constexpr std::string_view kKeyringUnavailable = "Your system keyring is not available. Check that it is running and try again.";
constexpr std::string_view kSecretUnreadable = "The system keyring did not hand over the saved credential.";
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
// How long a cancelled call may take to wind up (the keyring closes its
// prompt) before it is left behind.
constexpr std::chrono::seconds kCancelGrace{2};

bool remote_error_is(const GError* error, std::string_view name) {
  gchar* remote = g_dbus_error_get_remote_error(error);
  bool same = remote && name == remote;
  g_free(remote);
  return same;
}

// The text of a failure, released: the keyring's own words, except for the
// cases a person can act on, which read the same for every operation: a
// locked keyring, and no keyring (no bus, no daemon, a daemon that went away
// or was replaced, whose session or objects are gone with it).
std::string failure_text(GError* error) {
  if (!error) return std::string(kKeyringUnavailable);
  std::string text;
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      remote_error_is(error, "org.freedesktop.Secret.Error.IsLocked"))
    text = kKeyringLocked;
  else if (error->domain == G_DBUS_ERROR || (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_DBUS_ERROR) ||
           remote_error_is(error, "org.freedesktop.Secret.Error.NoSession"))
    text = kKeyringUnavailable;
  else
    text = error->message && *error->message ? error->message : "the Secret Service failed without a message";
  g_error_free(error);
  return text;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Service = std::unique_ptr<SecretService, ObjectUnref>;
using Result = std::unique_ptr<GAsyncResult, ObjectUnref>;
using Starter = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

class KeyringThread;

// Where libsecret puts the result of one asynchronous step. A step that is
// left behind keeps its slot for good, so a late answer has somewhere to go.
struct Slot {
  KeyringThread* thread;
  GAsyncResult* result = nullptr;
  static void ready(GObject*, GAsyncResult* result, gpointer slot);
};

// The thread on which one store talks to the keyring: libsecret's
// asynchronous calls start and finish on its main context, which runs for as
// long as the store lives, so a call that waits (on an unlock prompt) never
// holds the others, and the connection to the daemon is kept between calls.
// It counts the times the daemon that owned the Secret Service's bus name
// left it: what a call had asked of that daemon is lost then, and the
// connection is made again to the next one.
class KeyringThread {
 public:
  KeyringThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> started;
    thread_ = std::thread([this, &started] {
      g_main_context_push_thread_default(context_);
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (bus_)
        watch_ = g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                    "NameOwnerChanged", "/org/freedesktop/DBus", kSecretServiceName,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, &KeyringThread::owner_changed, this, nullptr);
      started.set_value();
      g_main_loop_run(loop_);
      if (watch_) g_dbus_connection_signal_unsubscribe(bus_, watch_);
      if (bus_) g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
    started.get_future().wait();
  }
  KeyringThread(const KeyringThread&) = delete;
  KeyringThread& operator=(const KeyringThread&) = delete;
  ~KeyringThread() {
    // Quit from inside the loop: a quit that came before the thread reached
    // g_main_loop_run would be lost, and the join would wait for ever.
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    service_.reset();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Runs `work` on this thread.
  void post(std::function<void()> work) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  std::mutex mutex;
  std::condition_variable changed;  // a slot filled, or the daemon left
  unsigned losses = 0;              // guarded by `mutex`
  Service service_;                 // the kept connection, guarded by `mutex`
  unsigned service_losses_ = 0;     // `losses` when it was made

 private:
  static void owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer self) {
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    // A name that only gains its owner (a daemon the bus starts on demand)
    // takes nothing away.
    if (!old_owner || !*old_owner) return;
    auto* thread = static_cast<KeyringThread*>(self);
    std::lock_guard lock(thread->mutex);
    ++thread->losses;
    thread->changed.notify_all();
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  std::thread thread_;
};

void Slot::ready(GObject*, GAsyncResult* result, gpointer data) {
  auto* slot = static_cast<Slot*>(data);
  std::lock_guard lock(slot->thread->mutex);
  slot->result = G_ASYNC_RESULT(g_object_ref(result));
  slot->thread->changed.notify_all();
}

// One keyring operation, bounded in time: its steps run on the keyring
// thread while the caller waits. A step ends with its result; or, when the
// daemon that was answering leaves the bus (its prompts and sessions go with
// it), with "not available"; or, past the time limit (an unlock prompt nobody
// answers), cancelled with "locked". A step that does not wind up soon after
// its cancellation is left behind.
class KeyringCall {
 public:
  KeyringCall(KeyringThread& thread, std::chrono::milliseconds limit)
      : thread_(thread), cancellable_(g_cancellable_new()), deadline_(std::chrono::steady_clock::now() + limit) {
    std::lock_guard lock(thread_.mutex);
    losses_ = thread_.losses;
  }
  KeyringCall(const KeyringCall&) = delete;
  KeyringCall& operator=(const KeyringCall&) = delete;
  ~KeyringCall() { g_object_unref(cancellable_); }

  // Starts a step on the keyring thread and waits for its result.
  std::expected<Result, std::string> step(Starter start) {
    auto* slot = new Slot{&thread_};
    GCancellable* cancellable = G_CANCELLABLE(g_object_ref(cancellable_));
    thread_.post([start = std::move(start), cancellable, slot] {
      start(cancellable, &Slot::ready, slot);
      g_object_unref(cancellable);
    });
    std::unique_lock lock(thread_.mutex);
    std::optional<std::chrono::steady_clock::time_point> given_up;
    while (!slot->result) {
      // Once given up, the call ends as locked whatever the daemon does next.
      if (!given_up && thread_.losses != losses_) return std::unexpected(std::string(kKeyringUnavailable));  // the slot stays
      auto now = std::chrono::steady_clock::now();
      if (!given_up && now >= deadline_) {
        given_up = now;
        GCancellable* cancelled = G_CANCELLABLE(g_object_ref(cancellable_));
        thread_.post([cancelled] {
          g_cancellable_cancel(cancelled);
          g_object_unref(cancelled);
        });
      }
      if (given_up && now >= *given_up + kCancelGrace) return std::unexpected(std::string(kKeyringLocked));
      thread_.changed.wait_until(lock, given_up ? *given_up + kCancelGrace : deadline_);
    }
    Result result(slot->result);
    delete slot;
    if (given_up) return std::unexpected(std::string(kKeyringLocked));
    return result;
  }

  // The kept connection to the daemon that owns the Secret Service's name,
  // made again after that daemon left.
  std::expected<Service, std::string> service() {
    {
      std::lock_guard lock(thread_.mutex);
      if (thread_.service_ && thread_.service_losses_ == thread_.losses)
        return Service(SECRET_SERVICE(g_object_ref(thread_.service_.get())));
    }
    auto result = step([](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable, ready, slot);
    });
    if (!result) return std::unexpected(std::move(result.error()));
    GError* error = nullptr;
    Service service(secret_service_open_finish(result->get(), &error));
    if (!service || error) return std::unexpected(failure_text(error));
    std::lock_guard lock(thread_.mutex);
    // Made before a loss that has come since: used once, not kept.
    if (losses_ == thread_.losses) {
      thread_.service_.reset(SECRET_SERVICE(g_object_ref(service.get())));
      thread_.service_losses_ = losses_;
    }
    return service;
  }

 private:
  KeyringThread& thread_;
  GCancellable* cancellable_;
  std::chrono::steady_clock::time_point deadline_;
  unsigned losses_ = 0;
};

// Items found, with the connection they came through: an item refers to its
// connection only weakly, so the connection is held while the items are used.
struct Items {
  Service service;
  std::vector<std::unique_ptr<SecretItem, ObjectUnref>> items;
};

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string service, std::chrono::milliseconds limit)
      : service_(std::move(service)), limit_(limit) {}

  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override {
    KeyringCall call(thread_, limit_);
    auto service = call.service();
    if (!service) return std::unexpected(std::move(service.error()));
    std::string name(account);
    std::string label = "Quillmor Desktop: " + name;
    GHashTable* attributes = secret_attributes_build(credential_schema(), "service", service_.c_str(), "account",
                                                     name.c_str(), nullptr);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    SecretService* target = service->get();
    g_object_ref(target);
    auto result = call.step([target, attributes, value, label](GCancellable* cancellable, GAsyncReadyCallback ready,
                                                               gpointer slot) {
      secret_service_store(target, credential_schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                           cancellable, ready, slot);
      secret_value_unref(value);
      g_hash_table_unref(attributes);
      g_object_unref(target);
    });
    if (!result) return std::unexpected(std::move(result.error()));
    GError* error = nullptr;
    if (!secret_service_store_finish(service->get(), result->get(), &error) || error)
      return std::unexpected(failure_text(error));
    return {};
  }

  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override {
    // Searched item by item rather than through the password lookup, which
    // answers "no item" for an item it could not unlock.
    KeyringCall call(thread_, limit_);
    auto found = search(call, account, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->items.empty()) return std::optional<std::string>();
    SecretItem* item = found->items.front().get();
    if (secret_item_get_locked(item)) return std::unexpected(std::string(kKeyringLocked));
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return std::unexpected(std::string(kSecretUnreadable));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }

  std::expected<bool, std::string> erase(std::string_view account) override {
    // Every item of the name, locked ones included: an item that stays
    // (locked, or its deletion failed) makes the delete a failure.
    KeyringCall call(thread_, limit_);
    auto found = search(call, account, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
    if (!found) return std::unexpected(std::move(found.error()));
    for (const auto& item : found->items)
      if (secret_item_get_locked(item.get())) return std::unexpected(std::string(kKeyringLocked));
    for (const auto& item : found->items) {
      SecretItem* target = SECRET_ITEM(g_object_ref(item.get()));
      auto result = call.step([target](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
        secret_item_delete(target, cancellable, ready, slot);
        g_object_unref(target);
      });
      if (!result) return std::unexpected(std::move(result.error()));
      GError* error = nullptr;
      if (!secret_item_delete_finish(item.get(), result->get(), &error) || error)
        return std::unexpected(failure_text(error));
    }
    return !found->items.empty();
  }

 private:
  // The items of this service under `account`. With SECRET_SEARCH_UNLOCK the
  // service is asked to unlock locked ones (the desktop may prompt); those it
  // could not unlock come back still locked.
  std::expected<Items, std::string> search(KeyringCall& call, std::string_view account, SecretSearchFlags flags) const {
    auto service = call.service();
    if (!service) return std::unexpected(std::move(service.error()));
    std::string name(account);
    GHashTable* attributes = secret_attributes_build(credential_schema(), "service", service_.c_str(), "account",
                                                     name.c_str(), nullptr);
    SecretService* target = SECRET_SERVICE(g_object_ref(service->get()));
    auto result = call.step([target, attributes, flags](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
      secret_service_search(target, credential_search_schema(), attributes, flags, cancellable, ready, slot);
      g_hash_table_unref(attributes);
      g_object_unref(target);
    });
    if (!result) return std::unexpected(std::move(result.error()));
    GError* error = nullptr;
    GList* items = secret_service_search_finish(service->get(), result->get(), &error);
    Items found{std::move(*service), {}};
    for (GList* at = items; at; at = at->next) found.items.emplace_back(SECRET_ITEM(at->data));
    g_list_free(items);
    if (error) return std::unexpected(failure_text(error));
    return found;
  }

  std::string service_;
  std::chrono::milliseconds limit_;
  mutable KeyringThread thread_;
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store(std::string service, std::chrono::milliseconds limit) {
  return std::make_shared<SecretServiceStore>(std::move(service), limit);
}

}  // namespace quillmor::cloud
