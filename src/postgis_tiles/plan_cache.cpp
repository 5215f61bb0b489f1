/*
 * Keeps one once-cell per source key in the entry's plan cache, found or inserted under the cache
 * lock and then awaited without it, so concurrent first requests share one build. A plan with a
 * back-off (built without its clip box) lets a later request spawn a single background reload once
 * its retry time has passed, doubling the back-off up to the ceiling. That reload swaps in a new
 * cell only where the map still holds the old one; the fresh variant replaces a finished cell
 * before asking.
 */
#include "postgis_tiles/plan_cache.h"

#include <algorithm>

#include "postgis_tiles/postgis_pool.h"

namespace quillmor::postgis_tiles {

namespace {

using PlanResult = std::expected<std::shared_ptr<PostgisTilePlan>, std::string>;

runtime::Task<PlanResult> build_plan(std::shared_ptr<PostgisPoolEntry> entry, PostgisSourceKey key,
                                     PlanClock::duration backoff) {
  // Counted before the build runs, so first builds and reloads are both included even when they
  // fail.
  entry->plans.builds.fetch_add(1);
  auto building = plan_postgis_source(entry->pool, entry->bounds, entry->postgis_schema, std::move(key), backoff,
                                      entry->plans.now);
  co_return co_await std::move(building);
}

}  // namespace

runtime::Task<PlanResult> postgis_source_plan(std::shared_ptr<PostgisPoolEntry> entry, PostgisSourceKey key) {
  PostgisPlanCache& cache = entry->plans;
  std::shared_ptr<PostgisPlanCell> cell;
  {
    std::lock_guard lock(cache.mutex);
    // A new key gets an empty cell under the same lock, so two callers always meet the same cell.
    auto& found = cache.cells[key];
    if (!found) found = std::make_shared<PostgisPlanCell>();
    cell = found;
  }
  std::shared_ptr<PostgisTilePlan> plan = cell->get();
  if (!plan) {
    auto initialising = cell->get_or_init([entry, key] { return build_plan(entry, key, kFirstPlanBackoff); });
    auto built = co_await std::move(initialising);
    if (!built) co_return built;
    plan = *built;
  }

  if (!plan->backoff) co_return plan;
  {
    std::lock_guard lock(plan->retry_mutex);
    // At most one reload runs per plan, and none before next_retry; later requests keep getting
    // the old plan.
    if (plan->retry.reload_running || cache.now() < plan->retry.next_retry) co_return plan;
    plan->retry.reload_running = true;
    plan->retry.next_retry = cache.now() + *plan->backoff;
  }
  // With the first back-off of 60 s the reloads wait 60, 120, 240, 480, 960, 1920, then 3600 s,
  // the ceiling, from then on.
  PlanClock::duration next = std::min<PlanClock::duration>(*plan->backoff * 2, kPlanBackoffCeiling);
  runtime::Runtime::get().spawn(reload_postgis_plan(entry, key, next, plan, cell));
  co_return plan;
}

runtime::Task<PlanResult> postgis_fresh_source_plan(std::shared_ptr<PostgisPoolEntry> entry, PostgisSourceKey key) {
  {
    std::lock_guard lock(entry->plans.mutex);
    auto& found = entry->plans.cells[key];
    // A cell still building is kept, so its build is shared instead of started twice.
    if (found && found->get()) found = std::make_shared<PostgisPlanCell>();
  }
  auto planning = postgis_source_plan(std::move(entry), std::move(key));
  co_return co_await std::move(planning);
}

runtime::Task<void> reload_postgis_plan(std::shared_ptr<PostgisPoolEntry> entry, PostgisSourceKey key,
                                        PlanClock::duration backoff, std::shared_ptr<PostgisTilePlan> old_plan,
                                        std::shared_ptr<PostgisPlanCell> cell) {
  auto building = build_plan(entry, key, backoff);
  auto built = co_await std::move(building);
  if (built) {
    // Only where the map still holds the cell the old plan came from: a
    // source that was forgotten or already replaced stays as it is.
    std::lock_guard lock(entry->plans.mutex);
    auto found = entry->plans.cells.find(key);
    // Pointer identity: a cell replaced or forgotten meanwhile is left untouched.
    if (found != entry->plans.cells.end() && found->second == cell)
      found->second = std::make_shared<PostgisPlanCell>(*built);
  }
  // Cleared on success and failure alike, so a failed reload is tried again after next_retry.
  std::lock_guard lock(old_plan->retry_mutex);
  old_plan->retry.reload_running = false;
}

}  // namespace quillmor::postgis_tiles
