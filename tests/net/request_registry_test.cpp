// Request registries: duplicate refusal, the ready signal, cancellation by id,
// and removal however a request ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/harness.h"
#include "net/arcgis_http.h"
#include "net/plugin_http.h"
#include "net/remote_download.h"
#include "net/request_registry.h"
#include "shell/headless.h"

namespace quillmor::net {
namespace {

using Result = std::expected<int, std::string>;

// A request task that waits until `release` is set or its signal fires.
struct Gate {
  // Each Gate serves one call of gated, because that call sets started once; tests wait on its
  // future so that they act only after the task body is running.
  std::promise<void> started;
  // release ends the wait loop in gated, and unwound is set from OnExit's destructor. A test can
  // therefore tell that the task body was left, whether by co_return or by the abort signal.
  std::atomic<bool> release{false};
  std::atomic<bool> unwound{false};
};

// Polls every 2 ms until release is set. The abort_point call after each sleep is the only place
// inside this body where the AbortSignal handed in by run_registered can end the task.
runtime::Task<Result> gated(std::shared_ptr<Gate> gate, AbortSignal abort, int value) {
  struct OnExit {
    Gate* gate;
    // Locals of the coroutine frame are destroyed however the body ends, so this runs on a normal
    // return and on an abort alike.
    ~OnExit() { gate->unwound = true; }
  } on_exit{gate.get()};
  gate->started.set_value();
  while (!gate->release) {
    co_await runtime::sleep(std::chrono::milliseconds(2));
    abort.abort_point();
  }
  co_return value;
}

shell::Channel open_channel() { return shell::Channel(std::make_shared<shell::RecordingChannel>()); }

// The sink is closed before it is wrapped, so any ready message sent on this channel cannot be
// delivered; ACallerThatIsGoneAbortsTheRequestAtOnce uses it as a caller that has gone away.
shell::Channel closed_channel() {
  auto sink = std::make_shared<shell::RecordingChannel>();
  sink->close();
  return shell::Channel(sink);
}

// Starts a registered request on the runtime; its answer arrives in the future.
std::future<Result> start(RequestRegistry registry, std::string id, std::shared_ptr<Gate> gate, int value,
                          shell::Channel ready = open_channel(), RegistryMessages messages = kPluginRequestMessages) {
  // The promise is held by shared_ptr so the spawned coroutine can fill it after start has
  // returned; the returned future is the caller's only route to the answer.
  auto answer = std::make_shared<std::promise<Result>>();
  auto future = answer->get_future();
  // The lambda captures nothing and takes every argument by value, so each one is copied into the
  // coroutine frame. A capturing lambda coroutine would read its captures from a temporary that
  // dies once the call expression ends.
  auto run = [](RequestRegistry in, std::string request_id, std::shared_ptr<Gate> task_gate, int task_value,
                shell::Channel ready_channel, RegistryMessages texts,
                std::shared_ptr<std::promise<Result>> out) -> runtime::Task<void> {
    // run_registered calls make with the AbortSignal it owns for this entry; each call builds a
    // gated task on the same gate and value.
    auto make = [task_gate, task_value](AbortSignal abort) { return gated(task_gate, abort, task_value); };
    out->set_value(co_await run_registered<int>(in, request_id, ready_channel, texts, std::move(make)));
  };
  // spawn only hands the task to the runtime, so start returns at once and the answer comes only
  // through the future.
  runtime::Runtime::get().spawn(run(registry, std::move(id), gate, value, ready, messages, answer));
  return future;
}

TEST(RequestRegistry, RefusesADuplicateWhileTheFirstRunsAndLeavesItAlone) {
  PluginHttpRequests requests;
  auto first_gate = std::make_shared<Gate>();
  auto first = start(requests, "r1", first_gate, 1);
  // Once started is set the first task is running, so "r1" is already held when the duplicate
  // arrives.
  first_gate->started.get_future().wait();

  auto second = start(requests, "r1", std::make_shared<Gate>(), 2);
  EXPECT_EQ(second.get(), std::unexpected(std::string("Duplicate request ID.")));
  EXPECT_TRUE(requests.contains("r1"));

  first_gate->release = true;
  EXPECT_EQ(first.get(), 1);
  // After the first request ends normally its entry is removed, which frees "r1" for reuse.
  EXPECT_FALSE(requests.contains("r1"));
}

TEST(RequestRegistry, SignalsReadyOnceTheEntryExists) {
  ArcGISRequests requests;
  auto sink = std::make_shared<shell::RecordingChannel>();
  auto gate = std::make_shared<Gate>();
  auto answer = start(requests, "", gate, 5, shell::Channel(sink), kArcGISRequestMessages);
  gate->started.get_future().wait();
  // The ready message comes from the runtime thread, so this polls for about one second at most;
  // exactly one null message is expected.
  for (int i = 0; i < 1000 && sink->messages().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sink->messages(), std::vector<core::Json>{nullptr});
  EXPECT_TRUE(requests.contains(""));  // the empty id is an ordinary id
  gate->release = true;
  EXPECT_EQ(answer.get(), 5);
}

TEST(RequestRegistry, CancelAbortsTheTaskAndFreesTheId) {
  ArcGISRequests requests;
  auto gate = std::make_shared<Gate>();
  auto answer = start(requests, "job", gate, 1, open_channel(), kArcGISRequestMessages);
  gate->started.get_future().wait();
  requests.cancel("job");
  // The cancellation text comes from kArcGISRequestMessages, so each registry kind answers with
  // its own wording.
  EXPECT_EQ(answer.get(), std::unexpected(std::string("ArcGIS request cancelled.")));
  // Checked without waiting, so the task must have unwound before its answer was delivered.
  EXPECT_TRUE(gate->unwound);
  EXPECT_FALSE(requests.contains("job"));
}

TEST(RequestRegistry, ACallerThatIsGoneAbortsTheRequestAtOnce) {
  PluginHttpRequests requests;
  auto gate = std::make_shared<Gate>();
  // The gate is never released and started is not awaited: the closed ready channel alone must end
  // the request.
  auto answer = start(requests, "r", gate, 1, closed_channel());
  EXPECT_EQ(answer.get(), std::unexpected(std::string("Request caller disconnected.")));
  EXPECT_FALSE(requests.contains("r"));
  // The answer may arrive before the task frame is torn down, so unwound is polled rather than
  // checked at once.
  for (int i = 0; i < 1000 && !gate->unwound; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(gate->unwound);
}

TEST(RequestRegistry, ACancelAfterCompletionChangesNothing) {
  PluginHttpRequests requests;
  auto gate = std::make_shared<Gate>();
  gate->release = true;
  // The gate is released before the start, so the task returns 7 on its first check; a later
  // cancel of that id finds no entry and changes nothing.
  EXPECT_EQ(start(requests, "done", gate, 7).get(), 7);
  requests.cancel("done");
  EXPECT_FALSE(requests.contains("done"));
}

TEST(RequestRegistry, AnEndedRequestNeverRemovesALaterOneWithTheSameId) {
  PluginHttpRequests requests;
  auto old_gate = std::make_shared<Gate>();
  // The old request is cancelled by the page but is slow to notice …
  std::optional<RequestRegistry::Token> old_token = requests.insert_started("id", [] { return [] {}; });
  ASSERT_TRUE(old_token);
  requests.cancel("id");
  // … meanwhile a new request takes the id.
  auto gate = std::make_shared<Gate>();
  auto answer = start(requests, "id", gate, 3);
  gate->started.get_future().wait();
  // The old token no longer matches the entry now held under "id", so releasing this guard must
  // leave the new request registered.
  RegistryGuard(requests, "id", *old_token).release();
  EXPECT_TRUE(requests.contains("id"));
  gate->release = true;
  EXPECT_EQ(answer.get(), 3);
}

TEST(RequestRegistry, CancelRacingCompletionAlwaysLeavesTheRegistryEmpty) {
  PluginHttpRequests requests;
  // Ids cycle through four names, so each one is reused fifty times; every reuse would be refused
  // as a duplicate if a raced round had left its entry behind.
  for (int round = 0; round < 200; ++round) {
    auto gate = std::make_shared<Gate>();
    auto id = "race-" + std::to_string(round % 4);
    auto answer = start(requests, id, gate, round);
    gate->started.get_future().wait();
    std::thread canceller([&] { requests.cancel(id); });
    gate->release = true;
    canceller.join();
    auto result = answer.get();
    // Whichever of cancel and release wins the race, both outcomes are accepted, but the entry
    // must be gone in either case.
    EXPECT_TRUE(result == round || result == std::unexpected(std::string("Request cancelled."))) << round;
    EXPECT_FALSE(requests.contains(id));
  }
}

TEST(RemoteDownloads, AnIdIsInUseWhileRunningOrCachedAndCancelLeavesTheCacheAlone) {
  RemoteDownloads downloads;
  // insert returns whether the id was newly added to the running map.
  EXPECT_TRUE(downloads.active.insert("running", [] {}));
  {
    // entries is shared state guarded by its mutex, so the test locks it like any other user.
    std::lock_guard lock(downloads.cached->mutex);
    downloads.cached->entries.emplace("finished", "/tmp/finished.bin");
  }
  EXPECT_TRUE(downloads.id_in_use("running"));
  EXPECT_TRUE(downloads.id_in_use("finished"));
  EXPECT_FALSE(downloads.id_in_use("other"));
  // cancel acts only on running downloads; a cached id stays in use afterwards.
  downloads.cancel("finished");
  EXPECT_TRUE(downloads.id_in_use("finished"));
  bool cancelled = false;
  EXPECT_TRUE(downloads.active.insert("second", [&] { cancelled = true; }));
  RemoteDownloads copy = downloads;  // copies share the maps
  copy.cancel("second");
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(downloads.id_in_use("second"));
}

// Each cancel command answers null for an id that was never registered, not an error.
TEST(CancelCommands, AnswerNullForUnknownIds) {
  app::Harness harness;
  for (const char* command : {"cancel_plugin_http_request", "cancel_arcgis_request", "cancel_remote_download"}) {
    auto reply = harness.call(command, {{"requestId", "never-started"}});
    EXPECT_TRUE(reply.ok()) << command << ": " << reply.error_message();
    EXPECT_EQ(reply.json_text, "null");
  }
}

TEST(CancelCommands, ReachTheRegisteredRequest) {
  app::Harness harness;
  // The registry is taken from the app's own states, so the command and the test work on the same
  // entries.
  auto requests = harness.app().states().get<PluginHttpRequests>();
  ASSERT_TRUE(requests);
  auto gate = std::make_shared<Gate>();
  auto answer = start(*requests, "page-7", gate, 1);
  gate->started.get_future().wait();
  EXPECT_EQ(harness.call("cancel_plugin_http_request", {{"requestId", "page-7"}}).json_text, "null");
  EXPECT_EQ(answer.get(), std::unexpected(std::string("Request cancelled.")));
}

}  // namespace
}  // namespace quillmor::net
