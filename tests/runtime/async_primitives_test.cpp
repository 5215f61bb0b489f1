// The awaited semaphore serves waiters strictly in arrival order, and the
// once-cell builds once for concurrent callers and keeps no failure.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <mutex>
#include <vector>

#include "runtime/async_once_cell.h"
#include "runtime/fifo_semaphore.h"

namespace quillmor::runtime {
namespace {

using namespace std::chrono_literals;

runtime::Task<void> pause(std::chrono::milliseconds duration) {
  auto sleeping = runtime::sleep(duration);
  co_await std::move(sleeping);
}

TEST(FifoSemaphore, ReleasedPermitsGoToWaitersInArrivalOrder) {
  FifoSemaphore semaphore(2);
  ASSERT_TRUE(semaphore.try_acquire());
  ASSERT_TRUE(semaphore.try_acquire());
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> done{0};
  std::atomic<int> released{0};
  for (int i = 0; i < 5; ++i) {
    runtime::Runtime::get().spawn([](FifoSemaphore& s, int n, std::mutex& m, std::vector<int>& o,
                                     std::atomic<int>& d, std::atomic<int>& r) -> runtime::Task<void> {
      auto acquiring = s.acquire();
      co_await std::move(acquiring);
      {
        std::lock_guard lock(m);
        o.push_back(n);
      }
      ++d;
      auto holding = pause(5ms);
      co_await std::move(holding);
      s.release();
      ++r;
    }(semaphore, i, mutex, order, done, released));
    while (semaphore.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // One permit goes round the queue; a newcomer may not overtake it.
  semaphore.release();
  EXPECT_FALSE(semaphore.try_acquire());
  while (done < 5) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  semaphore.release();
  // The tasks use the semaphore until they have released it: it must outlive them.
  while (released < 5) std::this_thread::sleep_for(1ms);
}

TEST(AsyncOnceCell, ConcurrentCallersShareOneBuildAndFailuresAreNotKept) {
  AsyncOnceCell<int> cell;
  std::atomic<int> builds{0};
  std::atomic<bool> fail{true};
  auto build = [&]() -> runtime::Task<std::expected<std::shared_ptr<int>, std::string>> {
    ++builds;
    auto waiting = pause(20ms);
    co_await std::move(waiting);
    if (fail) co_return std::unexpected(std::string("no"));
    co_return std::make_shared<int>(7);
  };
  EXPECT_EQ(runtime::block_on(cell.get_or_init(build)).error(), "no");
  EXPECT_EQ(cell.get(), nullptr);
  fail = false;
  std::vector<std::future<int>> callers;
  for (int i = 0; i < 6; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return **runtime::block_on(cell.get_or_init(build)); }));
  for (auto& caller : callers) EXPECT_EQ(caller.get(), 7);
  EXPECT_EQ(builds.load(), 2);
}

}  // namespace
}  // namespace quillmor::runtime
