#pragma once
// A cell that is filled once by whichever task gets there first. While one task
// fills it the others wait in arrival order; when it fails the cell stays
// empty and the next waiter tries in its turn, so a failure is never kept.
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/fifo_semaphore.h"

namespace quillmor::runtime {

template <class T>
class AsyncOnceCell {
 public:
  AsyncOnceCell() = default;
  // A cell created already filled.
  explicit AsyncOnceCell(std::shared_ptr<T> value) : value_(std::move(value)) {}

  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The value; when the cell is empty, `init()` (a task answering
  // std::expected<std::shared_ptr<T>, std::string>) fills it first.
  template <class Init>
  runtime::Task<std::expected<std::shared_ptr<T>, std::string>> get_or_init(Init init) {
    if (auto value = get()) co_return value;
    auto locking = gate_.lock();
    Permit permit = co_await std::move(locking);
    if (auto value = get()) co_return value;
    auto building = init();
    std::expected<std::shared_ptr<T>, std::string> built = co_await std::move(building);
    if (built) {
      std::lock_guard lock(mutex_);
      value_ = *built;
    }
    co_return built;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
  AsyncMutex gate_;
};

}  // namespace quillmor::runtime
