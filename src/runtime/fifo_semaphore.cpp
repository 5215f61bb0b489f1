#include "runtime/fifo_semaphore.h"

namespace quillmor::runtime {

bool FifoSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !waiters_.empty()) return false;
  --available_;
  return true;
}

runtime::Task<void> FifoSemaphore::acquire() {
  if (try_acquire()) co_return;
  auto initiate = [this](auto handler) {
    std::unique_lock lock(mutex_);
    // A permit may have come back between the first test and this one.
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      lock.unlock();
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
      return;
    }
    waiters_.emplace_back([handler = std::move(handler)]() mutable {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
    });
  };
  // Named, not a temporary inside co_await: g++ 12 may destroy such
  // temporaries twice.
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
  co_await std::move(wait);
}

void FifoSemaphore::release() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The permit passes straight to the first waiter.
  next();
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

runtime::Task<Permit> AsyncMutex::lock() {
  auto acquired = semaphore_.acquire();
  co_await std::move(acquired);
  co_return Permit(semaphore_);
}

}  // namespace quillmor::runtime
