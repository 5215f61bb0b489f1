// The readiness signal: tasks and threads woken by a set from another thread,
// late waiters, re-arming, and actions run on set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/ready_signal.h"

namespace quillmor::runtime {
namespace {

using namespace std::chrono_literals;

// Whether thread `tid` of this process sleeps (is blocked), as /proc says.
bool asleep(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::ostringstream text;
  text << file.rdbuf();
  // The state follows the command name, which is in parentheses.
  const std::string stat = text.str();
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Spawns a task that awaits `signal` and then fulfils the returned future.
std::future<void> await_on_runtime(ReadySignal signal) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  Runtime::get().spawn([](ReadySignal awaited, std::shared_ptr<std::promise<void>> out) -> Task<void> {
    auto wait = awaited.async_wait();
    co_await std::move(wait);
    out->set_value();
  }(signal, done));
  return future;
}

TEST(ReadySignal, ATaskWaitsUntilAThreadSetsIt) {
  ReadySignal signal;
  auto woken = await_on_runtime(signal);
  EXPECT_EQ(woken.wait_for(50ms), std::future_status::timeout);
  std::thread([signal] { signal.set(); }).join();
  EXPECT_EQ(woken.wait_for(5s), std::future_status::ready);
}

TEST(ReadySignal, AThreadWaitsUntilItIsSetAndLateWaitersReturnAtOnce) {
  ReadySignal signal;
  std::atomic<bool> returned{false};
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = gettid();
    signal.wait();
    returned = true;
  });
  while (tid == 0) std::this_thread::yield();
  // Only once the kernel reports the waiter asleep is it known to be blocked
  // in wait() rather than still on its way there.
  for (int i = 0; i < 5000 && !asleep(tid); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(asleep(tid));
  EXPECT_FALSE(returned);
  signal.set();
  waiter.join();
  EXPECT_TRUE(returned);
  signal.wait();  // already set
  EXPECT_EQ(await_on_runtime(signal).wait_for(5s), std::future_status::ready);
}

TEST(ReadySignal, ResetMakesTheNextWaitWaitForTheNextSet) {
  ReadySignal signal;
  signal.set();
  signal.reset();
  EXPECT_FALSE(signal.is_set());
  auto woken = await_on_runtime(signal);
  EXPECT_EQ(woken.wait_for(50ms), std::future_status::timeout);
  signal.set();
  EXPECT_EQ(woken.wait_for(5s), std::future_status::ready);
}

TEST(ReadySignal, ActionsRunOnceOnTheSettingThreadUnlessDroppedFirst) {
  ReadySignal signal;
  int runs = 0;
  std::thread::id ran_on;
  auto kept = signal.on_set([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  bool dropped_ran = false;
  { auto dropped = signal.on_set([&] { dropped_ran = true; }); }
  std::thread setter([signal] {
    signal.set();
    signal.set();  // a second set does nothing
  });
  auto setter_id = setter.get_id();
  setter.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, setter_id);
  EXPECT_FALSE(dropped_ran);
  // On a set signal the action runs at once, here.
  bool at_once = false;
  auto late = signal.on_set([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

// The waiting pattern for state behind a mutex of its own: no change is lost
// between a waiter's check and its wait, for a task and for a thread.
TEST(ReadySignal, WaitersOnGuardedStateNeverMissAChange) {
  constexpr int kChanges = 2000;
  std::mutex mutex;
  int value = 0;
  ReadySignal task_signal, thread_signal;
  auto reached = [&](int wanted, const ReadySignal& changed) {
    std::lock_guard lock(mutex);
    if (value >= wanted) return true;
    changed.reset();
    return false;
  };
  auto task_done = std::make_shared<std::promise<void>>();
  auto task_future = task_done->get_future();
  Runtime::get().spawn([](auto check, ReadySignal signal, std::shared_ptr<std::promise<void>> out) -> Task<void> {
    for (int wanted = 1; wanted <= kChanges; ++wanted) {
      while (!check(wanted, signal)) {
        auto wait = signal.async_wait();
        co_await std::move(wait);
      }
    }
    out->set_value();
  }(reached, task_signal, task_done));
  std::thread thread_waiter([&] {
    for (int wanted = 1; wanted <= kChanges; ++wanted)
      while (!reached(wanted, thread_signal)) thread_signal.wait();
  });
  for (int i = 0; i < kChanges; ++i) {
    {
      std::lock_guard lock(mutex);
      ++value;
    }
    task_signal.set();
    thread_signal.set();
  }
  thread_waiter.join();
  EXPECT_EQ(task_future.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quillmor::runtime
