/*
 * Numbers shared resources under ids that start at 1 and only grow, keeping them in a
 * mutex-guarded map until close drops them. resource_table registers one table with the app's
 * states on first use.
 */
#include "plugins/resource_table.h"

namespace quillmor::plugins {

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  auto rid = next_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

bool ResourceTable::close(std::uint32_t rid) {
  std::shared_ptr<Resource> released;  // ends outside the lock
  std::lock_guard lock(mutex_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return false;
  // `released` is declared before the lock, so it is destroyed after the mutex unlocks, and a
  // resource's destructor never runs while the table is locked.
  released = std::move(it->second);
  resources_.erase(it);
  return true;
}

std::string invalid_resource(std::uint32_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

ResourceTable& resource_table(shell::App& app) {
  if (auto table = app.states().get<ResourceTable>()) return *table;
  app.states().manage(std::make_shared<ResourceTable>());
  return *app.states().get<ResourceTable>();
}

}  // namespace quillmor::plugins
