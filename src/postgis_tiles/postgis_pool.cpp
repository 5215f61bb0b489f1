#include "postgis_tiles/postgis_pool.h"

#include <vector>

#include "core/text.h"

namespace quillmor::postgis_tiles {

namespace {

using Clock = std::chrono::steady_clock;
using EntryResult = std::expected<std::shared_ptr<PostgisPoolEntry>, std::string>;

// The server cancelled the statement: its time-out, or a cancel request.
constexpr std::string_view kQueryCanceled = "57014";
constexpr char kExtensionSchemaSql[] =
    "SELECT n.nspname::text FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace "
    "WHERE e.extname = 'postgis'";

// The first connection of a new pool checks that PostGIS is there.
runtime::Task<EntryResult> build_entry(std::string trimmed) {
  auto created = create_postgis_pool(trimmed);
  if (!created) co_return created;
  std::shared_ptr<PostgisPoolEntry> entry = *created;
  {
    auto getting = entry->pool->get();
    auto got = co_await std::move(getting);
    if (!got) co_return EntryResult(std::unexpect, describe_pool_error(got.error()));
    // The extension's own record: a function named like PostGIS's in some
    // schema on a path proves nothing, and the schema found here is the
    // one every PostGIS name is qualified with.
    auto probing = (*got)->query(kExtensionSchemaSql, {});
    auto probed = co_await std::move(probing);
    // A check cancelled by the statement time-out says nothing about
    // PostGIS; whatever else the cause, the answer is the same sentence.
    if (!probed && probed.error().sqlstate == kQueryCanceled)
      co_return EntryResult(std::unexpect, describe_query_error("check for the PostGIS extension", probed.error()));
    if (!probed || probed->rows() == 0 || probed->is_null(0, 0))
      co_return EntryResult(std::unexpect, "This database does not have the PostGIS extension enabled.");
    auto quoted = (*got)->escape_identifier(probed->value(0, 0));
    if (!quoted) co_return EntryResult(std::unexpect, "This database does not have the PostGIS extension enabled.");
    entry->postgis_schema = *quoted;
  }
  co_return entry;
}

bool is_ready(const PostgisPoolSlot& slot) { return slot.entry.get() != nullptr; }

Clock::time_point last_used_of(PostgisPoolSlot& slot) {
  std::lock_guard lock(slot.last_used_mutex);
  return slot.last_used;
}

// Leaves at most kMaxReadyPools ready slots, removing the least recently
// used ones other than `own`; slots still being made ready do not count.
void trim_ready_pools(PostgisTilesState& state, const std::shared_ptr<PostgisPoolSlot>& own) {
  std::lock_guard lock(state.mutex);
  for (;;) {
    std::size_t ready = 0;
    auto oldest = state.pools.end();
    Clock::time_point oldest_time{};
    for (auto it = state.pools.begin(); it != state.pools.end(); ++it) {
      if (!is_ready(*it->second)) continue;
      ++ready;
      if (it->second == own) continue;
      Clock::time_point used = last_used_of(*it->second);
      if (oldest == state.pools.end() || used < oldest_time) {
        oldest = it;
        oldest_time = used;
      }
    }
    if (ready <= kMaxReadyPools || oldest == state.pools.end()) return;
    state.pools.erase(oldest);
  }
}

}  // namespace

std::expected<std::shared_ptr<PostgisPoolEntry>, std::string> create_postgis_pool(std::string_view trimmed) {
  auto settings = connection_settings(trimmed);
  if (!settings) return std::unexpected(settings.error());
  auto entry = std::make_shared<PostgisPoolEntry>();
  entry->bounds = PgPool::create(*settings, kBoundsConnections);
  entry->pool = PgPool::create(std::move(*settings));
  return entry;
}

runtime::Task<EntryResult> postgis_pool(PostgisTilesState& state, std::string connection) {
  std::string trimmed(core::trim_white_space(connection));
  if (trimmed.empty()) co_return EntryResult(std::unexpect, "Enter a PostgreSQL connection string.");

  std::shared_ptr<PostgisPoolSlot> slot;
  {
    std::lock_guard lock(state.mutex);
    auto& found = state.pools[trimmed];
    if (!found) found = std::make_shared<PostgisPoolSlot>();
    slot = found;
  }
  {
    std::lock_guard lock(slot->last_used_mutex);
    slot->last_used = Clock::now();
  }
  if (auto ready = slot->entry.get()) co_return ready;

  auto initialising = slot->entry.get_or_init([trimmed] { return build_entry(trimmed); });
  auto initialised = co_await std::move(initialising);
  if (!initialised) {
    // A failed pool never stays: the next call starts afresh.
    std::lock_guard lock(state.mutex);
    if (auto found = state.pools.find(trimmed); found != state.pools.end() && found->second == slot)
      state.pools.erase(found);
    co_return initialised;
  }
  trim_ready_pools(state, slot);
  co_return initialised;
}

void disconnect_postgis_pools(PostgisTilesState& state, const std::optional<std::string>& connection) {
  std::vector<std::shared_ptr<PostgisPoolSlot>> removed;  // released after the lock
  std::lock_guard lock(state.mutex);
  if (!connection) {
    for (auto& [key, slot] : state.pools) removed.push_back(std::move(slot));
    state.pools.clear();
    return;
  }
  auto found = state.pools.find(std::string(core::trim_white_space(*connection)));
  if (found == state.pools.end()) return;
  removed.push_back(std::move(found->second));
  state.pools.erase(found);
}

}  // namespace quillmor::postgis_tiles
