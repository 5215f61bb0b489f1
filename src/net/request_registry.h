#pragma once
// A registry of running requests: a shared, mutex-guarded map from the
// page-chosen request identifier to the action that cancels the request.
//
// A request is registered under a lock that covers the duplicate test, the
// spawn of its task and the insertion, so two requests with one identifier
// can never both run. Its `RegistryGuard` removes the entry however the
// request ends (answer, failure, abort, or its caller's task dropped); the
// guard removes only its own registration, never a later request that reused
// the identifier after a cancel.
//
// Locks are held only for in-memory work; a cancel action only asks its task
// to stop and returns at once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/abort_signal.h"
#include "runtime/ready_signal.h"
#include "runtime/runtime.h"
#include "shell/command.h"

namespace quillmor::net {

class RequestRegistry {
 public:
  using CancelAction = std::function<void()>;
  using Token = std::uint64_t;  // names one registration

  // Under the lock: when `id` is free, runs `start` (which spawns the request
  // and answers its cancel action) and stores the action. None when the
  // identifier is in use; `start` has not run then.
  std::optional<Token> insert_started(const std::string& id, const std::function<CancelAction()>& start);
  // Registers `cancel` under `id`; false when the identifier is in use.
  bool insert(const std::string& id, CancelAction cancel);
  // Under the lock: when registration `token` of `id` is still there (no
  // cancel has come), runs `start` and makes its action the one a cancel
  // runs. False when it was cancelled meanwhile; `start` has not run then.
  bool restart(const std::string& id, Token token, const std::function<CancelAction()>& start);
  // Removes registration `token` of `id` (if it is still there) and runs its
  // action, which no longer matters for a request that has ended.
  void release(const std::string& id, Token token);
  // Removes the entry of `id` and runs its cancel action, under the lock.
  // An identifier it does not hold changes nothing.
  void cancel(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  struct Entry {
    Token token;
    CancelAction cancel;
  };
  struct Map {
    std::mutex mutex;
    Token next_token = 1;
    std::map<std::string, Entry> entries;
  };
  std::shared_ptr<Map> map_ = std::make_shared<Map>();
};

// Removes one registration when it is released.
class RegistryGuard {
 public:
  RegistryGuard(RequestRegistry registry, std::string id, RequestRegistry::Token token)
      : registry_(std::move(registry)), id_(std::move(id)), token_(token) {}
  RegistryGuard(RegistryGuard&& other) noexcept
      : registry_(other.registry_), id_(std::move(other.id_)), token_(std::exchange(other.token_, std::nullopt)) {}
  RegistryGuard& operator=(RegistryGuard&&) = delete;
  ~RegistryGuard() { release(); }

  void release() {
    if (auto token = std::exchange(token_, std::nullopt)) registry_.release(id_, *token);
  }

 private:
  RequestRegistry registry_;  // a handle sharing the map
  std::string id_;
  std::optional<RequestRegistry::Token> token_;
};

// A task spawned on the async runtime that can be aborted from any thread.
// The task is made from the AbortSignal it must pass to its waits; aborted,
// it stops at its next suspension point and releases what it owns, and
// `join` reports it as cancelled.
template <class T>
class SpawnedTask {
 public:
  template <class MakeTask>  // runtime::Task<T>(AbortSignal)
  static SpawnedTask spawn(MakeTask make_task);

  // Asks the task to stop; does nothing once it has finished.
  void abort() const;
  // The task's value, or why it did not finish (aborted, or it threw).
  runtime::Task<std::expected<T, runtime::JoinError>> join() const;
  RequestRegistry::CancelAction cancel_action() const {
    return [state = state_] { SpawnedTask{state}.abort(); };
  }

 private:
  struct State;
  explicit SpawnedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Sends the one readiness message (JSON null) on the `ready` channel.
std::expected<void, std::string> signal_ready(const shell::Channel& ready);

// The texts a kind of request answers for the registration outcomes.
struct RegistryMessages {
  std::string_view duplicate;
  std::string_view caller_gone;
  std::string_view cancelled;
};

inline constexpr RegistryMessages kPluginRequestMessages{"Duplicate request ID.", "Request caller disconnected.",
                                                         "Request cancelled."};
inline constexpr RegistryMessages kArcGISRequestMessages{"Duplicate ArcGIS request ID.",
                                                         "ArcGIS caller disconnected.", "ArcGIS request cancelled."};

// Registers the task made by `make_task` (Task<expected<T, string>> from an
// AbortSignal) under `id` (duplicate refusal), signals `ready`, awaits the
// task and removes the entry however it ends. A task that was aborted or
// failed inside the runtime answers the cancelled message; when the ready
// message cannot be sent the task is aborted at once.
template <class T, class MakeTask>
runtime::Task<std::expected<T, std::string>> run_registered(RequestRegistry registry, std::string id,
                                                            shell::Channel ready, RegistryMessages messages,
                                                            MakeTask make_task);

// ---- template bodies ----

template <class T>
struct SpawnedTask<T>::State {
  AbortSignal abort = AbortSignal::make();
  std::mutex mutex;
  std::optional<std::expected<T, runtime::JoinError>> outcome;
  runtime::ReadySignal finished;  // set once `outcome` holds
};

template <class T>
template <class MakeTask>
SpawnedTask<T> SpawnedTask<T>::spawn(MakeTask make_task) {
  auto state = std::make_shared<State>();
  // The maker lives in the frame of this wrapper for as long as the task
  // runs: a coroutine lambda reads its captures through the lambda object.
  auto run = [](MakeTask maker, AbortSignal abort) -> runtime::Task<T> { co_return co_await maker(abort); };
  auto finish = [state](std::expected<T, runtime::JoinError> outcome) {
    {
      std::lock_guard lock(state->mutex);
      state->outcome = std::move(outcome);
    }
    state->finished.set();
  };
  runtime::spawn_with_outcome<T>(run(std::move(make_task), state->abort), [finish](runtime::TaskOutcome<T> outcome) {
    if (outcome) return finish(std::move(*outcome));
    try {
      std::rethrow_exception(outcome.error());
    } catch (const TaskAborted&) {
      finish(std::unexpected(runtime::JoinError{runtime::JoinError::Kind::Cancelled, "task was cancelled"}));
    } catch (...) {
      finish(std::unexpected(
          runtime::JoinError{runtime::JoinError::Kind::Panicked, runtime::detail::describe_exception(outcome.error())}));
    }
  });
  return SpawnedTask(state);
}

template <class T>
void SpawnedTask<T>::abort() const {
  state_->abort.abort();
}

template <class T>
runtime::Task<std::expected<T, runtime::JoinError>> SpawnedTask<T>::join() const {
  auto state = state_;
  auto finished = state->finished.async_wait();
  co_await std::move(finished);
  std::lock_guard lock(state->mutex);
  co_return std::move(*state->outcome);
}

template <class T, class MakeTask>
runtime::Task<std::expected<T, std::string>> run_registered(RequestRegistry registry, std::string id,
                                                            shell::Channel ready, RegistryMessages messages,
                                                            MakeTask make_task) {
  using Result = std::expected<T, std::string>;
  std::optional<SpawnedTask<Result>> spawned;
  auto token = registry.insert_started(id, [&] {
    spawned = SpawnedTask<Result>::spawn(std::move(make_task));
    return spawned->cancel_action();
  });
  if (!token) co_return std::unexpected(std::string(messages.duplicate));
  RegistryGuard guard(registry, id, *token);
  if (!signal_ready(ready)) {
    guard.release();  // aborts the task just spawned
    co_return std::unexpected(std::string(messages.caller_gone));
  }
  auto joined = co_await spawned->join();
  if (!joined) co_return std::unexpected(std::string(messages.cancelled));
  co_return std::move(*joined);
}

}  // namespace quillmor::net
