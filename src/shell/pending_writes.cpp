/*
 * Tracks pending writes with one counter and, per key, a line of turn numbers, all under mutex_.
 * hold() raises the counter and returns a Hold whose release() runs when it dies; turn() adds a
 * hold and appends a fresh number to the key's line. wait() blocks until that number leads the
 * line, end_turn removes it and wakes every waiter, and release() runs the idle callbacks when the
 * counter reaches zero.
 */
#include "shell/pending_writes.h"

#include <algorithm>
#include <utility>

namespace quillmor::shell {

PendingWrites::Hold PendingWrites::hold() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  // The deleter calls release() instead of deleting this object, so a moved Hold still gives back
  // its count exactly once.
  return Hold(std::shared_ptr<void>(this, [](void* owner) { static_cast<PendingWrites*>(owner)->release(); }));
}

PendingWrites::Turn PendingWrites::turn(std::string key) {
  Hold held = hold();
  std::lock_guard lock(mutex_);
  const std::uint64_t number = next_number_++;
  lines_[key].push_back(number);
  return Turn(this, std::move(key), number, std::move(held));
}

PendingWrites::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      key_(std::move(other.key_)),
      number_(other.number_),
      hold_(std::move(other.hold_)) {}

PendingWrites::Turn& PendingWrites::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->end_turn(key_, number_);
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
    number_ = other.number_;
    hold_ = std::move(other.hold_);
  }
  return *this;
}

PendingWrites::Turn::~Turn() {
  if (owner_) owner_->end_turn(key_, number_);
}

void PendingWrites::Turn::wait() const {
  if (!owner_) return;
  std::unique_lock lock(owner_->mutex_);
  owner_->turn_ended_.wait(lock, [this] {
    auto line = owner_->lines_.find(key_);
    return line == owner_->lines_.end() || line->second.front() == number_;
  });
}

void PendingWrites::end_turn(const std::string& key, std::uint64_t number) {
  {
    std::lock_guard lock(mutex_);
    auto line = lines_.find(key);
    if (line != lines_.end()) {
      // Erased by value, not from the front: a later turn can end before an earlier one, for
      // example when it is destroyed without waiting.
      std::erase(line->second, number);
      if (line->second.empty()) lines_.erase(line);
    }
  }
  turn_ended_.notify_all();
}

void PendingWrites::release() {
  std::vector<std::move_only_function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    // The callbacks run after the lock is let go, so one of them may call hold() or when_idle()
    // without deadlocking.
    if (--count_ == 0) ready.swap(idle_waiters_);
  }
  for (auto& then : ready) then();
}

void PendingWrites::when_idle(std::move_only_function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    if (count_ != 0) {
      idle_waiters_.push_back(std::move(then));
      return;
    }
  }
  then();
}

bool PendingWrites::idle() const {
  std::lock_guard lock(mutex_);
  return count_ == 0;
}

}  // namespace quillmor::shell
