#include "net/request_registry.h"

namespace quillmor::net {

bool RequestRegistry::insert(const std::string& id, CancelAction cancel) {
  std::lock_guard lock(map_->mutex);
  return map_->entries.try_emplace(id, std::move(cancel)).second;
}

void RequestRegistry::remove(const std::string& id) {
  std::lock_guard lock(map_->mutex);
  map_->entries.erase(id);
}

void RequestRegistry::cancel(const std::string& id) {
  std::lock_guard lock(map_->mutex);
  auto node = map_->entries.extract(id);
  if (!node.empty() && node.mapped()) node.mapped()();
}

bool RequestRegistry::contains(const std::string& id) const {
  std::lock_guard lock(map_->mutex);
  return map_->entries.contains(id);
}

}  // namespace quillmor::net
