// The plan cache against the real database: a source whose extent query
// times out (its table is locked by another session) is served without a
// clip box and rebuilt in the background after a growing back-off, read
// from an injected clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <vector>
#include <thread>

#include "pg/pg_test_support.h"
#include "postgis_tiles/plan_cache.h"

namespace quillmor::pg_testing {
namespace {

using namespace std::chrono_literals;
using postgis_tiles::PostgisSourceKey;
using postgis_tiles::PostgisTilePlan;

class PlanCache : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    key_.schema = schema_;
    session_->exec("CREATE TABLE " + schema_ + ".slow (id int PRIMARY KEY, geom geometry(Point, 4326));"
                   "INSERT INTO " + schema_ + ".slow VALUES (1, 'SRID=4326;POINT(1 1)'), (2, 'SRID=4326;POINT(2 2)')");
    // The user's own statement time-out, so that a blocked extent query ends soon.
    connection_ = conn("options='-c statement_timeout=700' application_name=" + unique_name("cache"));
    entry_ = pool_entry(connection_);
    ASSERT_TRUE(entry_);
    auto start = std::chrono::steady_clock::now();
    entry_->plans.now = [this, start] { return start + std::chrono::seconds(offset_.load()); };
  }

  std::shared_ptr<PostgisTilePlan> plan() {
    auto planning = postgis_tiles::postgis_source_plan(entry_, key_);
    auto planned = runtime::block_on(std::move(planning));
    EXPECT_TRUE(planned.has_value()) << planned.error();
    return planned ? *planned : nullptr;
  }
  void lock() { locker_.exec("BEGIN; LOCK TABLE " + schema_ + ".slow IN ACCESS EXCLUSIVE MODE"); }
  void unlock() { locker_.exec("COMMIT"); }
  // Waits until the plan's reload has ended.
  void await_reload(const std::shared_ptr<PostgisTilePlan>& plan) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(plan->retry_mutex);
        if (!plan->retry.reload_running) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the reload did not end";
  }
  std::size_t builds() const { return entry_->plans.builds.load(); }
  // Waits until `count` builds have started: a reload starts on its own task.
  void await_builds(std::size_t count) {
    for (int i = 0; i < 500 && builds() < count; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(builds(), count);
  }

  std::string connection_;
  std::shared_ptr<postgis_tiles::PostgisPoolEntry> entry_;
  std::atomic<int> offset_{0};
  PostgisSourceKey key_{"", "slow", "geom", std::nullopt};
  Session locker_;
};

TEST_F(PlanCache, AnExtentThatTimesOutIsRetriedAfterAGrowingBackOff) {
  lock();
  testing::internal::CaptureStderr();
  auto first = plan();
  std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->clip.has_value());
  EXPECT_EQ(first->backoff, std::chrono::seconds(60));
  EXPECT_NE(diagnostics.find("PostGIS tiles: no extent clip for " + schema_ +
                             ".slow (Could not compute the table extent: canceling statement due to statement "
                             "timeout).\n"),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(builds(), 1u);
  unlock();

  // Before the back-off has passed nothing is rebuilt.
  offset_ = 59;
  EXPECT_EQ(plan(), first);
  EXPECT_EQ(builds(), 1u);

  // After it, the first request starts one rebuild and is answered with the
  // old plan; requests while it runs start no other.
  lock();
  offset_ = 61;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(plan(), first);
  await_builds(2);
  await_reload(first);
  unlock();
  auto second = plan();
  ASSERT_NE(second, first);
  EXPECT_FALSE(second->clip.has_value());
  EXPECT_EQ(second->backoff, std::chrono::seconds(120));
  EXPECT_EQ(builds(), 2u);

  // The next rebuild waits 120 s from the second build; its extent succeeds.
  offset_ = 61 + 119;
  EXPECT_EQ(plan(), second);
  EXPECT_EQ(builds(), 2u);
  offset_ = 61 + 121;
  EXPECT_EQ(plan(), second);
  await_reload(second);
  auto third = plan();
  EXPECT_TRUE(third->clip.has_value());
  EXPECT_FALSE(third->backoff.has_value());
  offset_ = 100000;
  EXPECT_EQ(plan(), third);
  EXPECT_EQ(builds(), 3u);
}

TEST_F(PlanCache, AnExtentTheDataCannotGiveIsNotRetried) {
  // A view whose second row fails on every read (a division by zero): the
  // extent fails the same way on every try.
  session_->exec("CREATE TABLE " + schema_ + ".pole_rows (id int PRIMARY KEY);"
                 "INSERT INTO " + schema_ + ".pole_rows VALUES (1), (2);"
                 "CREATE VIEW " + schema_ + ".pole AS SELECT id, ST_SetSRID(ST_Point(500000 / (2 - id) + 1, 5000000), "
                 "32633)::geometry(Point, 32633) AS geom FROM " + schema_ + ".pole_rows");
  key_.table = "pole";
  testing::internal::CaptureStderr();
  auto first = plan();
  std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->clip.has_value());
  EXPECT_FALSE(first->backoff.has_value());
  EXPECT_NE(diagnostics.find("PostGIS tiles: no extent clip for " + schema_ + ".pole ("), std::string::npos)
      << diagnostics;
  offset_ = 100000;
  EXPECT_EQ(plan(), first);
  EXPECT_EQ(builds(), 1u);
}

TEST_F(PlanCache, AReloadFinishingAfterADisconnectReachesNoCache) {
  lock();
  auto first = plan();
  ASSERT_FALSE(first->clip.has_value());
  offset_ = 61;
  EXPECT_EQ(plan(), first);  // starts the reload, which waits on the lock
  auto disconnect = harness_.call("postgis_tiles_disconnect", core::Json{{"connection", connection_}});
  EXPECT_EQ(disconnect.json_text, "null");
  unlock();
  await_reload(first);

  auto fresh = pool_entry(connection_);
  EXPECT_NE(fresh, entry_);
  std::lock_guard lock(fresh->plans.mutex);
  EXPECT_TRUE(fresh->plans.cells.empty());
}

TEST_F(PlanCache, ConcurrentFirstRequestsShareOneBuild) {
  // The locked table holds the one build for the statement time-out, and the
  // latch lets every request in at once, so all of them ask while it runs.
  lock();
  struct Request {
    std::chrono::steady_clock::time_point asked, answered;
    std::shared_ptr<PostgisTilePlan> plan;
  };
  std::latch start(8);
  std::vector<std::future<Request>> requests;
  for (int i = 0; i < 8; ++i)
    requests.push_back(std::async(std::launch::async, [this, &start] {
      start.arrive_and_wait();
      Request request;
      request.asked = std::chrono::steady_clock::now();
      request.plan = plan();
      request.answered = std::chrono::steady_clock::now();
      return request;
    }));
  std::vector<Request> answers;
  for (auto& request : requests) answers.push_back(request.get());
  unlock();
  std::set<PostgisTilePlan*> plans;
  auto first_answer = answers.front().answered;
  for (const auto& answer : answers) {
    plans.insert(answer.plan.get());
    first_answer = std::min(first_answer, answer.answered);
  }
  for (const auto& answer : answers) EXPECT_LT(answer.asked, first_answer) << "a request came after the build";
  EXPECT_EQ(plans.size(), 1u);
  EXPECT_EQ(builds(), 1u);
}

}  // namespace
}  // namespace quillmor::pg_testing
