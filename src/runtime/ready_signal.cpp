#include "runtime/ready_signal.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace quillmor::runtime {

struct ReadySignal::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  std::uint64_t sets = 0;  // counts sets, so a woken thread knows it was set
  std::uint64_t next_id = 1;
  // What runs at the next `set`: `on_set` actions and suspended tasks'
  // resumptions, in the order they arrived.
  std::map<std::uint64_t, std::move_only_function<void()>> actions;
};

ReadySignal::ReadySignal() : state_(std::make_shared<State>()) {}

void ReadySignal::set() const {
  std::map<std::uint64_t, std::move_only_function<void()>> actions;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->set) return;
    state_->set = true;
    ++state_->sets;
    actions.swap(state_->actions);
  }
  state_->changed.notify_all();
  // Outside the lock: an action may look at the signal again.
  for (auto& [id, action] : actions) action();
}

void ReadySignal::reset() const {
  std::lock_guard lock(state_->mutex);
  state_->set = false;
}

bool ReadySignal::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

void ReadySignal::wait() const {
  std::unique_lock lock(state_->mutex);
  // Like a suspended task, a blocked thread wakes for a set even when the
  // signal was reset again before the thread ran.
  auto seen = state_->sets;
  state_->changed.wait(lock, [&] { return state_->set || state_->sets != seen; });
}

Task<void> ReadySignal::async_wait() const {
  auto state = state_;
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [&state, &executor](auto handler) {
    auto resume = [executor, handler = std::move(handler)]() mutable { asio::post(executor, std::move(handler)); };
    std::unique_lock lock(state->mutex);
    if (state->set) {
      lock.unlock();
      resume();
      return;
    }
    state->actions.emplace(state->next_id++, std::move(resume));
  };
  // Named, not a temporary inside co_await: g++ 12 may destroy such
  // temporaries twice.
  auto step = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
  co_await std::move(step);
}

ReadySignal::Subscription ReadySignal::on_set(std::move_only_function<void()> action) const {
  std::unique_lock lock(state_->mutex);
  if (state_->set) {
    lock.unlock();
    action();
    return {};
  }
  auto id = state_->next_id++;
  state_->actions.emplace(id, std::move(action));
  return Subscription(state_, id);
}

ReadySignal::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

ReadySignal::Subscription::~Subscription() {
  auto state = state_.lock();
  if (!state || !id_) return;
  std::move_only_function<void()> dropped;
  {
    std::lock_guard lock(state->mutex);
    auto found = state->actions.find(id_);
    if (found == state->actions.end()) return;
    dropped = std::move(found->second);
    state->actions.erase(found);
  }
  // Released outside the lock: what the action holds may be a signal too.
}

}  // namespace quillmor::runtime
