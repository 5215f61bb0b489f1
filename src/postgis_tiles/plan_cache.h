#pragma once
// The source plans of one database, built once per source: concurrent first
// requests share one build, failures are not kept, and a plan built without
// its clip box (the extent query failed) is rebuilt in the background when a
// request arrives after a growing back-off, while the old plan keeps serving.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/async_once_cell.h"
#include "postgis_tiles/source_plan.h"

namespace quillmor::postgis_tiles {

struct PostgisPoolEntry;

using PostgisPlanCell = runtime::AsyncOnceCell<PostgisTilePlan>;

constexpr PlanClock::duration kFirstPlanBackoff = std::chrono::seconds(60);
constexpr PlanClock::duration kPlanBackoffCeiling = std::chrono::seconds(3600);

struct PostgisPlanCache {
  std::mutex mutex;
  std::unordered_map<PostgisSourceKey, std::shared_ptr<PostgisPlanCell>, PostgisSourceKeyHash> cells;
  PlanNow now = [] { return PlanClock::now(); };
  // Builds started (first builds and reloads): what the tests observe.
  std::atomic<std::size_t> builds{0};
};

// The plan for `key`, building it when needed; never waits for a reload.
runtime::Task<std::expected<std::shared_ptr<PostgisTilePlan>, std::string>> postgis_source_plan(
    std::shared_ptr<PostgisPoolEntry> entry, PostgisSourceKey key);

// The plan for `key` measured anew: a plan already built is replaced by a
// new build (one under way is shared), so that a layer added again draws
// the rows as they are now, a longer edge than any seen before included.
runtime::Task<std::expected<std::shared_ptr<PostgisTilePlan>, std::string>> postgis_fresh_source_plan(
    std::shared_ptr<PostgisPoolEntry> entry, PostgisSourceKey key);

// The background rebuild of a plan that has no clip box.
runtime::Task<void> reload_postgis_plan(std::shared_ptr<PostgisPoolEntry> entry, PostgisSourceKey key,
                                        PlanClock::duration backoff, std::shared_ptr<PostgisTilePlan> old_plan,
                                        std::shared_ptr<PostgisPlanCell> cell);

}  // namespace quillmor::postgis_tiles
