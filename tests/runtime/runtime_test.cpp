// The async runtime: blocking steps, their failures, sleeps and time-outs.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "runtime/runtime.h"

namespace quillmor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, HasOneWorkerPerProcessor) {
  EXPECT_EQ(Runtime::get().worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, BlockingStepRunsOffTheWorkerAndAnswersItsValue) {
  auto value = block_on([]() -> Task<std::expected<int, JoinError>> { co_return co_await blocking([] { return 42; }); }());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
}

TEST(Runtime, ThrowingBlockingStepIsAJoinFailure) {
  auto value = block_on([]() -> Task<std::expected<int, JoinError>> {
    co_return co_await blocking([]() -> int { throw std::runtime_error("boom"); });
  }());
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(value.error().description, "task panicked: boom");
}

TEST(Runtime, ManyWaitingBlockingStepsDoNotStarveEachOther) {
  // More simultaneous blocking steps than workers: each waits for all the
  // others, which only works when the pool grows past the worker count.
  const int steps = static_cast<int>(Runtime::get().worker_count()) * 4;
  auto latch = std::make_shared<std::latch>(steps);
  std::atomic<int> done{0};
  for (int i = 0; i < steps; ++i) {
    Runtime::get().spawn([](std::shared_ptr<std::latch> gate, std::atomic<int>& finished) -> Task<void> {
      auto step = blocking([gate] { gate->arrive_and_wait(); });
      co_await std::move(step);
      ++finished;
    }(latch, done));
  }
  for (int i = 0; i < 500 && done.load() < steps; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), steps);
}

TEST(Runtime, TasksSpawnedOnAWorkerSpreadOverTheWorkers) {
  // A hand-over made on a worker waits for that worker to finish its current
  // step rather than waking another one at once; the tasks must still reach
  // the idle workers. Each task holds its worker until all have started, so
  // they only finish when every one of them runs on a worker of its own.
  const int tasks = static_cast<int>(Runtime::get().worker_count());
  auto all_started = std::make_shared<std::latch>(tasks);
  auto finished = std::make_shared<std::atomic<int>>(0);
  Runtime::get().spawn([](int count, std::shared_ptr<std::latch> gate, std::shared_ptr<std::atomic<int>> done) -> Task<void> {
    for (int i = 0; i < count; ++i) {
      Runtime::get().spawn([](std::shared_ptr<std::latch> started, std::shared_ptr<std::atomic<int>> ended) -> Task<void> {
        started->count_down();
        for (int wait = 0; wait < 1000 && !started->try_wait(); ++wait) std::this_thread::sleep_for(5ms);
        if (started->try_wait()) ++*ended;
        co_return;
      }(gate, done));
    }
    co_return;
  }(tasks, all_started, finished));
  for (int i = 0; i < 1000 && finished->load() < tasks; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished->load(), tasks);
}

TEST(Runtime, TaskSpawnedOnTheSocketThreadRunsThereAndItsBlockingStepsRunOffIt) {
  std::promise<std::array<bool, 3>> seen;
  auto answer = seen.get_future();
  Runtime::get().spawn_on_socket_thread([](std::promise<std::array<bool, 3>>& out) -> Task<void> {
    bool started_there = Runtime::get().on_socket_thread();
    auto step = blocking([] { return Runtime::get().on_socket_thread(); });
    auto step_there = co_await std::move(step);
    out.set_value({started_there, step_there.value_or(true), Runtime::get().on_socket_thread()});
  }(seen));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), (std::array<bool, 3>{true, false, true}));
}

// Runs after every exit handler, OpenSSL's own clean-up included.
void end_unless_openssl_is_still_there() {
  if (OPENSSL_init_crypto(0, nullptr) != 1) ::_exit(3);
}

TEST(RuntimeDeathTest, OpenSslStaysInPlaceAtExitWhenALibraryInitialisedItFirst) {
  // A fresh process, as a program starts: libpq's first TLS connection can
  // initialise OpenSSL before the runtime exists; a worker still using it at
  // exit must not find it torn down.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(end_unless_openssl_is_still_there);
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        Runtime::get();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// How a run of `program` (no arguments) ended: its wait status.
int run_program(const char* program) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(program, program, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(RuntimeExit, IdlePoolThreadsOutliveTheExitCleanUpOfOpenSslThatALibraryInitialisedFirst) {
  // Its pool threads, woken to end at exit, once freed their OpenSSL state
  // while OpenSSL's exit clean-up freed it too (about one run in five
  // crashed). Each run is a fresh process.
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    int status = run_program(QUILLMOR_EXIT_WITH_IDLE_POOL_THREADS);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(BlockingPool, NeverExceedsItsBound) {
  BlockingPool pool(3, 50ms);
  std::atomic<int> running{0}, peak{0}, finished{0};
  for (int i = 0; i < 12; ++i) {
    pool.submit([&] {
      int now = ++running;
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {}
      std::this_thread::sleep_for(5ms);
      --running;
      ++finished;
    });
  }
  for (int i = 0; i < 500 && finished.load() < 12; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished.load(), 12);
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(pool.thread_count(), 3u);
}

TEST(BlockingPool, TrySubmitHandsTheJobBackOnlyWhenNoThreadCanTakeIt) {
  BlockingPool pool(1, 5s);
  std::promise<void> release;
  std::atomic<int> ran{0};
  pool.submit([gate = release.get_future()]() mutable { gate.wait(); });
  // The pool's one thread is busy: the job would have to wait behind it.
  auto refused = pool.try_submit([&] { ++ran; });
  ASSERT_FALSE(refused.has_value());
  refused.error()();  // handed back whole, still runnable by the caller
  EXPECT_EQ(ran.load(), 1);
  release.set_value();
  // Once the thread is idle again, it takes the job.
  bool taken = false;
  for (int i = 0; i < 500 && !taken; ++i) {
    taken = pool.try_submit([&] { ++ran; }).has_value();
    if (!taken) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(taken);
  for (int i = 0; i < 500 && ran.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(ran.load(), 2);
}

TEST(Runtime, TimeoutAnswersTheValueOrTimedOut) {
  auto quick = block_on(with_timeout(2s, []() -> Task<int> { co_return 7; }()));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(*quick, 7);
  auto slow = block_on(with_timeout(20ms, []() -> Task<int> {
    co_await sleep(2s);
    co_return 7;
  }()));
  EXPECT_FALSE(slow.has_value());
}

}  // namespace
}  // namespace quillmor::runtime
