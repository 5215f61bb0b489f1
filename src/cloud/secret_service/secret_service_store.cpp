#include "cloud/secret_service/secret_service_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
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
constexpr std::string_view kKeyringNoAnswer =
    "Your system keyring did not answer in time. If it asked for a password, answer it, then try again.";
constexpr std::string_view kNoDefaultKeyring =
    "Your system keyring has no default keyring to save credentials in. Create one in your keyring manager (for "
    "example Passwords and Keys), then try again.";
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

bool remote_error_is(const GError* error, std::string_view name) {
  gchar* remote = g_dbus_error_get_remote_error(error);
  bool same = remote && name == remote;
  g_free(remote);
  return same;
}

// The text of a failure, released: the keyring's own words, except for the
// cases a person can act on, which read the same for every operation: a
// locked keyring, a keyring that does not answer, and no keyring (no bus, no
// daemon, a daemon that went away or was replaced, whose session or objects
// are gone with it).
std::string failure_text(GError* error) {
  if (!error) return std::string(kKeyringUnavailable);
  std::string text;
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      remote_error_is(error, "org.freedesktop.Secret.Error.IsLocked"))
    text = kKeyringLocked;
  else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))  // D-Bus's own limit on one call
    text = kKeyringNoAnswer;
  else if (error->domain == G_DBUS_ERROR || (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_DBUS_ERROR) ||
           remote_error_is(error, "org.freedesktop.Secret.Error.NoSession"))
    text = kKeyringUnavailable;
  else
    text = error->message && *error->message ? error->message : "the Secret Service failed without a message";
  g_error_free(error);
  return text;
}

// Whether the failure is that an object the call named is gone: an item that
// another program deleted after this call found it.
bool is_gone_object(const GError* error) {
  return error && (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                   remote_error_is(error, "org.freedesktop.Secret.Error.NoSuchObject"));
}

// How often a call waiting behind a prompt given up asks whether the keyring
// was unlocked meanwhile, and how long it waits for the answer.
constexpr std::chrono::milliseconds kUnlockCheckEvery{250};
constexpr std::chrono::milliseconds kUnlockCheckLimit{2'000};

// How often a call looks again for the items of its name when one it found
// was gone before it was read; past that the name counts as having none.
constexpr int kLooks = 4;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Service = std::unique_ptr<SecretService, ObjectUnref>;
using Result = std::unique_ptr<GAsyncResult, ObjectUnref>;
using Starter = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// The keyring's prompts, shown one at a time, so that calls needing the
// same unlock wait on the one prompt shown. When the person
// dismisses it, every prompt waiting behind it ends dismissed too, unshown;
// once it is answered, the next is shown in its turn. No prompt is ever
// dismissed from here: a dismissal while the daemon unlocks can end the
// daemon.
struct QueuedPrompt {
  SecretPrompt* prompt;
  GVariantType* return_type;
  GTask* task;
  GCancellable* caller;  // the cancellable of the call that waits on it
  unsigned daemon = 0;   // the line's `daemon` when it was shown
};

// Used on the keyring thread only. A daemon that leaves takes its prompts
// with it: the line starts again for the next one.
struct PromptLine {
  bool showing = false;
  std::deque<QueuedPrompt> waiting;
  unsigned daemon = 0;
};
void end_prompts_of_gone_daemon(PromptLine& line);

class KeyringThread;

// A call's place in the line of calls on its name: only the first runs, so
// that calls on one name act one after another.
struct Turn {
  std::string name;
  GCancellable* call = nullptr;  // the call's cancellable (a reference), which names it to its prompt
  bool left_behind = false;      // its call gave up while a step still ran
  bool prompted = false;         // ... one that waits on an unlock prompt
  ~Turn() {
    if (call) g_object_unref(call);
  }
};
using TurnHandle = std::shared_ptr<Turn>;

// Where libsecret puts the result of one asynchronous step. A step whose
// call gave up keeps its slot until it ends, and with it the call's turn:
// what it does later (an unlock the person answered, then the save) still
// comes before the next call on the name.
struct Slot {
  KeyringThread* thread;
  GAsyncResult* result = nullptr;
  bool left_behind = false;
  TurnHandle turn;  // held for a call that gave up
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

  // Queues a call on `name`; it runs once it is first in line.
  TurnHandle enter(std::string_view name) {
    auto turn = std::make_shared<Turn>(Turn{std::string(name)});
    lines_[turn->name].push_back(turn);
    return turn;
  }
  // The turn that runs now on `turn`'s name.
  TurnHandle first_in_line(const TurnHandle& turn) const {
    auto line = lines_.find(turn->name);
    return line == lines_.end() ? nullptr : line->second.front();
  }
  // Lets the calls behind `stale` (a call that gave up on its unlock prompt)
  // go on once the keyring was unlocked another way: while its prompt is still
  // up, the turn leaves its line and whatever the person answers later is
  // handed to that call as dismissed, so nothing of it happens after the
  // calls that went on. Under `mutex`; answers whether it left.
  bool overtake(const TurnHandle& stale) {
    if (!stale || !stale->call || first_in_line(stale) != stale || !prompting.contains(stale->call)) return false;
    overtaken.insert(stale->call);
    leave(stale);
    return true;
  }

  // Whether the keyring's default collection, where saves go, is unlocked
  // now, asked of the daemon directly (never a prompt); false when it does
  // not say within `timeout`.
  bool default_collection_unlocked(std::chrono::milliseconds timeout) const {
    if (!bus_) return false;
    auto ask = [this, timeout](const gchar* path, const gchar* interface, const gchar* method, GVariant* arguments,
                               const GVariantType* type) {
      return g_dbus_connection_call_sync(bus_, kSecretServiceName, path, interface, method, arguments, type,
                                         G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, nullptr);
    };
    GVariant* alias = ask("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                          g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"));
    if (!alias) return false;
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    bool unlocked = false;
    if (g_strcmp0(path, "/") != 0) {
      if (GVariant* answer = ask(path, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"))) {
        GVariant* locked = nullptr;
        g_variant_get(answer, "(v)", &locked);
        unlocked = g_variant_is_of_type(locked, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(locked);
        g_variant_unref(locked);
        g_variant_unref(answer);
      }
    }
    g_variant_unref(alias);
    return unlocked;
  }

  // Takes the turn out of its line and lets the next call go. Under `mutex`.
  void leave(const TurnHandle& turn) {
    auto line = lines_.find(turn->name);
    if (line == lines_.end()) return;
    std::erase(line->second, turn);
    if (line->second.empty()) lines_.erase(line);
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;  // a slot filled, a turn came, or the daemon left
  unsigned losses = 0;              // guarded by `mutex`
  Service service_;                 // the kept connection, guarded by `mutex`
  unsigned service_losses_ = 0;     // `losses` when it was made
  // The calls whose steps wait on a prompt, by their cancellable (which
  // libsecret hands on to the prompt). Guarded by `mutex`.
  std::multiset<GCancellable*> prompting;
  // The calls among them whose name went on without them (`overtake`).
  std::set<GCancellable*> overtaken;
  PromptLine prompt_line;  // on this thread only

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
    {
      std::lock_guard lock(thread->mutex);
      ++thread->losses;
      // What the calls that gave up had asked of that daemon is gone with it.
      for (auto line = thread->lines_.begin(); line != thread->lines_.end();) {
        std::erase_if(line->second, [](const TurnHandle& turn) { return turn->left_behind; });
        line = line->second.empty() ? thread->lines_.erase(line) : std::next(line);
      }
      thread->changed.notify_all();
    }
    end_prompts_of_gone_daemon(thread->prompt_line);
  }

  std::map<std::string, std::deque<TurnHandle>, std::less<>> lines_;  // guarded by `mutex`

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  std::thread thread_;
};

void Slot::ready(GObject*, GAsyncResult* result, gpointer data) {
  auto* slot = static_cast<Slot*>(data);
  std::lock_guard lock(slot->thread->mutex);
  if (slot->left_behind) {
    if (slot->turn) slot->thread->leave(slot->turn);
    delete slot;
    return;
  }
  slot->result = G_ASYNC_RESULT(g_object_ref(result));
  slot->thread->changed.notify_all();
}

struct KeyringService {
  SecretService parent;
};
struct KeyringServiceClass {
  SecretServiceClass parent_class;
};
G_DEFINE_TYPE(KeyringService, keyring_service, SECRET_TYPE_SERVICE)

constexpr const char* kThreadKey = "quillmor-keyring-thread";

KeyringThread* thread_of(SecretService* service) {
  return static_cast<KeyringThread*>(g_object_get_data(G_OBJECT(service), kThreadKey));
}
PromptLine& line_of(SecretService* service) { return thread_of(service)->prompt_line; }

void mark_prompting(SecretService* service, GCancellable* caller);
bool prompt_ended(SecretService* service, GCancellable* caller);

// What a dismissed prompt hands back, as the daemon itself says it: nothing
// done (no objects unlocked, no item made). libsecret wants a value or an
// error, never neither.
GVariant* dismissed_value(const GVariantType* type, GError** error) {
  if (type && g_variant_type_is_array(type))
    return g_variant_ref_sink(g_variant_new_array(g_variant_type_element(type), nullptr, 0));
  if (type && g_variant_type_equal(type, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_ref_sink(g_variant_new_object_path("/"));
  g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "The prompt was dismissed");
  return nullptr;
}

// Hands the prompt's outcome (none: dismissed) to the call waiting on it.
void end_prompt(SecretService* service, QueuedPrompt& queued, GVariant* value, GError* error) {
  if (prompt_ended(service, queued.caller)) {  // its name went on without it: dismissed for it
    if (value) g_variant_unref(value);
    g_clear_error(&error);
    value = nullptr;
  }
  if (!value && !error) value = dismissed_value(queued.return_type, &error);
  if (error)
    g_task_return_error(queued.task, error);
  else
    g_task_return_pointer(queued.task, value, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  g_object_unref(queued.task);
  g_object_unref(queued.prompt);
  if (queued.return_type) g_variant_type_free(queued.return_type);
  if (queued.caller) g_object_unref(queued.caller);
}

void show_prompt(SecretService* service, QueuedPrompt queued);

// Whether a prompt's result says it was answered: a dismissed one has none,
// or nothing unlocked, or no item made.
bool answered(GVariant* value) {
  if (!value) return false;
  if (g_variant_is_container(value)) return g_variant_n_children(value) > 0;
  return !g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) || g_strcmp0(g_variant_get_string(value, nullptr), "/") != 0;
}

void prompt_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<QueuedPrompt> shown(static_cast<QueuedPrompt*>(data));
  GError* error = nullptr;
  GVariant* value = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &error);
  auto* service = SECRET_SERVICE(g_task_get_source_object(shown->task));
  auto& line = line_of(service);
  if (shown->daemon != line.daemon) return end_prompt(service, *shown, value, error);  // its daemon has gone
  line.showing = false;
  if (answered(value)) {
    if (!line.waiting.empty()) {
      auto next = line.waiting.front();
      line.waiting.pop_front();
      show_prompt(service, next);
    }
    end_prompt(service, *shown, value, nullptr);
    return;
  }
  auto behind = std::move(line.waiting);
  line.waiting.clear();
  for (auto& queued : behind) end_prompt(service, queued, nullptr, error ? g_error_copy(error) : nullptr);
  end_prompt(service, *shown, value, error);
}

void show_prompt(SecretService* service, QueuedPrompt queued) {
  auto& line = line_of(service);
  line.showing = true;
  queued.daemon = line.daemon;
  // Never cancelled: the prompt is the person's to answer.
  secret_prompt_perform(queued.prompt, 0, queued.return_type, nullptr, &prompt_done, new QueuedPrompt(queued));
}

void keyring_prompt_async(SecretService* service, SecretPrompt* prompt, const GVariantType* return_type,
                          GCancellable* caller, GAsyncReadyCallback callback, gpointer user_data) {
  QueuedPrompt queued{SECRET_PROMPT(g_object_ref(prompt)), return_type ? g_variant_type_copy(return_type) : nullptr,
                      g_task_new(service, nullptr, callback, user_data),
                      caller ? G_CANCELLABLE(g_object_ref(caller)) : nullptr};
  mark_prompting(service, caller);
  auto& line = line_of(service);
  if (line.showing)
    line.waiting.push_back(queued);
  else
    show_prompt(service, queued);
}

void end_prompts_of_gone_daemon(PromptLine& line) {
  ++line.daemon;
  line.showing = false;
  auto behind = std::move(line.waiting);
  line.waiting.clear();
  for (auto& queued : behind)
    end_prompt(SECRET_SERVICE(g_task_get_source_object(queued.task)), queued, nullptr, nullptr);
}

GVariant* keyring_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void keyring_service_class_init(KeyringServiceClass* type) {
  type->parent_class.prompt_async = keyring_prompt_async;
  type->parent_class.prompt_finish = keyring_prompt_finish;
}

void keyring_service_init(KeyringService*) {}

// One keyring call on one name, bounded in time. It waits for the calls on
// its name before it; then its steps run on the keyring thread while the
// caller waits. A step ends with its result; or, when the daemon that was
// answering leaves the bus (its prompts and sessions go with it), with "not
// available"; or at the time limit, when the call stops waiting and leaves
// the step to end on its own (a prompt stays up for the person): "locked"
// when it waited on an unlock prompt, else "did not answer in time".
class KeyringCall {
 public:
  KeyringCall(KeyringThread& thread, std::chrono::milliseconds limit, std::string_view name)
      : thread_(thread), cancellable_(g_cancellable_new()), deadline_(std::chrono::steady_clock::now() + limit) {
    std::lock_guard lock(thread_.mutex);
    losses_ = thread_.losses;
    turn_ = thread_.enter(name);
    turn_->call = G_CANCELLABLE(g_object_ref(cancellable_));
  }
  KeyringCall(const KeyringCall&) = delete;
  KeyringCall& operator=(const KeyringCall&) = delete;
  ~KeyringCall() {
    if (turn_) {
      std::lock_guard lock(thread_.mutex);
      thread_.leave(turn_);
    }
    g_object_unref(cancellable_);
  }

  // Starts a step on the keyring thread and waits for its result.
  std::expected<Result, std::string> step(Starter start) {
    auto* slot = new Slot{&thread_};
    GCancellable* cancellable = G_CANCELLABLE(g_object_ref(cancellable_));
    thread_.post([start = std::move(start), cancellable, slot] {
      start(cancellable, &Slot::ready, slot);
      g_object_unref(cancellable);
    });
    std::unique_lock lock(thread_.mutex);
    while (!slot->result) {
      if (thread_.losses != losses_) {
        slot->left_behind = true;  // it ends with its daemon, or never
        return std::unexpected(std::string(kKeyringUnavailable));
      }
      if (std::chrono::steady_clock::now() >= deadline_) {
        // The step keeps the name's turn until it ends.
        slot->left_behind = true;
        bool prompted = thread_.prompting.contains(cancellable_);
        if (turn_) {
          turn_->left_behind = true;
          turn_->prompted = prompted;
          slot->turn = std::exchange(turn_, nullptr);
        }
        return std::unexpected(std::string(prompted ? kKeyringLocked : kKeyringNoAnswer));
      }
      thread_.changed.wait_until(lock, deadline_);
    }
    Result result(slot->result);
    delete slot;
    return result;
  }

  // Waits for the calls on the name before this one, then answers the kept
  // connection to the daemon that owns the Secret Service's name, made again
  // after that daemon left.
  std::expected<Service, std::string> begin() {
    {
      std::unique_lock lock(thread_.mutex);
      for (auto first = thread_.first_in_line(turn_); first != turn_; first = thread_.first_in_line(turn_)) {
        auto now = std::chrono::steady_clock::now();
        // Behind a call that gave up on its unlock prompt: once the keyring
        // is unlocked another way (as a login does), that prompt holds the
        // name no longer.
        bool stale_prompt = first->left_behind && first->prompted;
        if (stale_prompt && now < deadline_) {
          lock.unlock();
          auto ask_for = std::min<std::chrono::milliseconds>(
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now) + std::chrono::milliseconds(1),
              kUnlockCheckLimit);
          bool unlocked = thread_.default_collection_unlocked(ask_for);
          lock.lock();
          if (unlocked && thread_.overtake(first)) continue;
          now = std::chrono::steady_clock::now();
        }
        // Still behind a call that waits on an unlock prompt: locked.
        if (now >= deadline_)
          return std::unexpected(std::string(first->prompted ? kKeyringLocked : kKeyringNoAnswer));
        thread_.changed.wait_until(lock, stale_prompt ? std::min(deadline_, now + kUnlockCheckEvery) : deadline_);
      }
      // A daemon that left while this call waited is nothing to this call.
      losses_ = thread_.losses;
      if (thread_.service_ && thread_.service_losses_ == thread_.losses)
        return Service(SECRET_SERVICE(g_object_ref(thread_.service_.get())));
    }
    auto result = step([](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
      secret_service_open(keyring_service_get_type(), nullptr, SECRET_SERVICE_NONE, cancellable, ready, slot);
    });
    if (!result) return std::unexpected(std::move(result.error()));
    GError* error = nullptr;
    Service service(secret_service_open_finish(result->get(), &error));
    if (!service || error) return std::unexpected(failure_text(error));
    g_object_set_data(G_OBJECT(service.get()), kThreadKey, &thread_);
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
  TurnHandle turn_;
};

void mark_prompting(SecretService* service, GCancellable* caller) {
  auto* thread = thread_of(service);
  if (!thread || !caller) return;
  std::lock_guard lock(thread->mutex);
  thread->prompting.insert(caller);
}

// Takes the call off the prompting ones; answers whether its name went on
// without it.
bool prompt_ended(SecretService* service, GCancellable* caller) {
  auto* thread = thread_of(service);
  if (!thread || !caller) return false;
  std::lock_guard lock(thread->mutex);
  if (auto found = thread->prompting.find(caller); found != thread->prompting.end()) thread->prompting.erase(found);
  return thread->prompting.contains(caller) ? false : thread->overtaken.erase(caller) > 0;
}

// Items found, with the connection they came through: an item refers to its
// connection only weakly, so the connection is held while the items are used.
using ItemList = std::vector<std::unique_ptr<SecretItem, ObjectUnref>>;
struct Items {
  Service service;
  ItemList items;
};

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string service, std::chrono::milliseconds limit)
      : service_(std::move(service)), limit_(limit) {}

  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override {
    KeyringCall call(thread_, limit_, account);
    auto service = call.begin();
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
    if (!secret_service_store_finish(service->get(), result->get(), &error) || error) {
      auto text = failure_text(error);
      // A keyring that did not answer is not asked again.
      if (text != kKeyringLocked && text != kKeyringNoAnswer && !has_default_keyring(call, service->get()))
        return std::unexpected(std::string(kNoDefaultKeyring));
      return std::unexpected(std::move(text));
    }
    return {};
  }

  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override {
    // Searched item by item rather than through the password lookup, which
    // answers "no item" for an item it could not unlock. An item that comes
    // without its secret may have been deleted by another program after the
    // search found it: the name is looked for again.
    KeyringCall call(thread_, limit_, account);
    SecretValue* value = nullptr;
    for (int look = 1; !value; ++look) {
      auto found = search(call, account, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
      if (!found) return std::unexpected(std::move(found.error()));
      if (found->items.empty()) return std::optional<std::string>();
      SecretItem* item = found->items.front().get();
      if (secret_item_get_locked(item)) return std::unexpected(std::string(kKeyringLocked));
      value = secret_item_get_secret(item);
      if (!value && look >= kLooks) return std::unexpected(std::string(kSecretUnreadable));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }

  std::expected<bool, std::string> erase(std::string_view account) override {
    // Every item of the name, locked ones included: an item that stays
    // (locked, or its deletion failed) makes the delete a failure.
    KeyringCall call(thread_, limit_, account);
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
      if (secret_item_delete_finish(item.get(), result->get(), &error) && !error) continue;
      if (is_gone_object(error)) {  // another program deleted it first
        g_error_free(error);
        continue;
      }
      return std::unexpected(failure_text(error));
    }
    return !found->items.empty();
  }

 private:
  // The items of this service under `account`. With SECRET_SEARCH_UNLOCK the
  // service is asked to unlock locked ones (the desktop may prompt); those it
  // could not unlock come back still locked. A search that failed because an
  // item it found was gone by the time it was loaded (another program
  // deleted it) is made again; an item that goes each time counts as none.
  std::expected<Items, std::string> search(KeyringCall& call, std::string_view account, SecretSearchFlags flags) const {
    auto service = call.begin();
    if (!service) return std::unexpected(std::move(service.error()));
    for (int look = 1;; ++look) {
      GError* error = nullptr;
      auto found = search_once(call, service->get(), account, flags, &error);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!error) return Items{std::move(*service), std::move(*found)};
      if (!is_gone_object(error)) return std::unexpected(failure_text(error));
      g_error_free(error);
      if (look >= kLooks) return Items{std::move(*service), {}};
    }
  }

  // One search: its items, or the text of a step that did not end; the
  // keyring's own failure is left in `error`.
  std::expected<ItemList, std::string> search_once(KeyringCall& call, SecretService* service, std::string_view account,
                                                   SecretSearchFlags flags, GError** error) const {
    std::string name(account);
    GHashTable* attributes = secret_attributes_build(credential_schema(), "service", service_.c_str(), "account",
                                                     name.c_str(), nullptr);
    SecretService* target = SECRET_SERVICE(g_object_ref(service));
    auto result = call.step([target, attributes, flags](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
      secret_service_search(target, credential_search_schema(), attributes, flags, cancellable, ready, slot);
      g_hash_table_unref(attributes);
      g_object_unref(target);
    });
    if (!result) return std::unexpected(std::move(result.error()));
    GList* items = secret_service_search_finish(service, result->get(), error);
    ItemList found;
    for (GList* at = items; at; at = at->next) found.emplace_back(SECRET_ITEM(at->data));
    g_list_free(items);
    return found;
  }

  // Whether the service has a default keyring to save in (false only when it
  // says so: a Secret Service may hold nothing but its "session" keyring).
  static bool has_default_keyring(KeyringCall& call, SecretService* service) {
    SecretService* target = SECRET_SERVICE(g_object_ref(service));
    auto result = call.step([target](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
      secret_collection_for_alias(target, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, ready, slot);
      g_object_unref(target);
    });
    if (!result) return true;
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_finish(result->get(), &error);
    bool none = !collection && !error;
    if (collection) g_object_unref(collection);
    g_clear_error(&error);
    return !none;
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
