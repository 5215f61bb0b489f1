// Socket waits of the PostgreSQL client: where the woken task runs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "postgis_tiles/pg_socket.h"

namespace quillmor::postgis_tiles {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::Task;

// A wake-up is handled where the socket was seen ready: the task reads on
// and ends on that socket's thread, so it needs no worker, even when every
// worker is busy.
TEST(PgSocket, ATaskWokenByItsSocketRunsToItsEndOnThatSocketsThreadWithEveryWorkerBusy) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto socket = std::make_shared<PgSocket>();
  ASSERT_FALSE(socket->adopt(fds[0]));
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> ended;
  auto ended_on_socket_thread = ended.get_future();
  runtime::spawn_with_outcome<bool>(
      [](std::shared_ptr<PgSocket> watched, std::shared_ptr<std::atomic<bool>> registered) -> Task<bool> {
        auto readable = watched->wait(true, false);
        registered->store(true);
        auto woke = co_await std::move(readable);
        co_return woke == SocketWait::Ready && watched->on_own_thread();
      }(socket, waiting),
      [&ended, socket](runtime::TaskOutcome<bool> outcome) {
        ended.set_value(outcome && *outcome && socket->on_own_thread());
      });
  for (int i = 0; i < 500 && !waiting->load(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(waiting->load());

  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  const auto workers = static_cast<std::ptrdiff_t>(Runtime::get().worker_count());
  auto held = std::make_shared<std::latch>(workers);
  for (std::ptrdiff_t i = 0; i < workers; ++i) {
    Runtime::get().spawn([](std::shared_ptr<std::latch> all, std::shared_future<void> go) -> Task<void> {
      all->count_down();
      go.wait_for(10s);
      co_return;
    }(held, released));
  }
  // Every worker is held only once the task's own worker is free, that is
  // once the task waits on its socket.
  held->wait();
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  auto status = ended_on_socket_thread.wait_for(5s);
  release->set_value();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_TRUE(ended_on_socket_thread.get());
  ::close(fds[0]);
  ::close(fds[1]);
}

// Each socket has its own waiting thread: a task that lingers after its
// wake-up holds up no other socket's task.
TEST(PgSocket, ASocketsWakeUpWaitsForNoOtherSocketsTask) {
  int first[2], second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  auto a = std::make_shared<PgSocket>(), b = std::make_shared<PgSocket>();
  ASSERT_FALSE(a->adopt(first[0]));
  ASSERT_FALSE(b->adopt(second[0]));
  auto b_done = std::make_shared<std::promise<void>>();
  std::shared_future<void> b_finished = b_done->get_future().share();
  std::promise<bool> a_saw_b;
  auto a_result = a_saw_b.get_future();
  // A, once woken, stays on its thread until B's task has run to its end.
  runtime::spawn_with_outcome<bool>(
      [](std::shared_ptr<PgSocket> watched, std::shared_future<void> other) -> Task<bool> {
        auto readable = watched->wait(true, false);
        co_await std::move(readable);
        co_return other.wait_for(10s) == std::future_status::ready;
      }(a, b_finished),
      [&a_saw_b](runtime::TaskOutcome<bool> outcome) { a_saw_b.set_value(outcome && *outcome); });
  runtime::spawn_with_outcome<bool>(
      [](std::shared_ptr<PgSocket> watched) -> Task<bool> {
        auto readable = watched->wait(true, false);
        co_return co_await std::move(readable) == SocketWait::Ready && watched->on_own_thread();
      }(b),
      [b_done](runtime::TaskOutcome<bool> outcome) {
        if (outcome && *outcome) b_done->set_value();
      });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::write(first[1], "x", 1), 1);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::write(second[1], "x", 1), 1);
  ASSERT_EQ(a_result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(a_result.get());
  for (int fd : {first[0], first[1], second[0], second[1]}) ::close(fd);
}

std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// A socket dropped from another thread has ended its own thread by the time
// it is gone: a thread still tearing its reactor down while the process
// ends would meet the statics that exit destroys.
TEST(PgSocket, ADroppedSocketLeavesNoThreadBehind) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const auto before = thread_count();
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<PgSocket>> sockets;
    for (int i = 0; i < 10; ++i) {
      sockets.push_back(std::make_unique<PgSocket>());
      ASSERT_FALSE(sockets.back()->adopt(fds[0]));
    }
    sockets.clear();
    ASSERT_EQ(thread_count(), before) << "round " << round;
  }
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace quillmor::postgis_tiles
