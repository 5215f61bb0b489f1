/*
 * Every operation takes the shared map's mutex. A token from the counter tells apart successive
 * registrations of one identifier, so release and restart touch only the registration they were
 * given, while cancel removes whatever is there.
 */
#include "net/request_registry.h"

namespace quillmor::net {

std::optional<RequestRegistry::Token> RequestRegistry::insert_started(const std::string& id,
                                                                      const std::function<CancelAction()>& start) {
  std::lock_guard lock(map_->mutex);
  if (map_->entries.contains(id)) return std::nullopt;
  // Tokens start at 1 and grow with each insertion. An identifier that is cancelled and then
  // inserted again therefore gets a new token, and the old guard's release ignores it.
  Token token = map_->next_token++;
  map_->entries.emplace(id, Entry{token, start()});
  return token;
}

bool RequestRegistry::insert(const std::string& id, CancelAction cancel) {
  // The lambda moves the action only when the identifier is free; otherwise `cancel` is left
  // unmoved and is destroyed with this call.
  return insert_started(id, [&] { return std::move(cancel); }).has_value();
}

bool RequestRegistry::restart(const std::string& id, Token token, const std::function<CancelAction()>& start) {
  std::lock_guard lock(map_->mutex);
  auto found = map_->entries.find(id);
  if (found == map_->entries.end() || found->second.token != token) return false;
  found->second.cancel = start();
  return true;
}

void RequestRegistry::release(const std::string& id, Token token) {
  std::lock_guard lock(map_->mutex);
  auto found = map_->entries.find(id);
  if (found == map_->entries.end() || found->second.token != token) return;
  auto action = std::move(found->second.cancel);
  map_->entries.erase(found);
  // The action runs after the erase but still under the non-recursive mutex, so it must not call
  // back into this registry.
  if (action) action();
}

void RequestRegistry::cancel(const std::string& id) {
  std::lock_guard lock(map_->mutex);
  auto found = map_->entries.find(id);
  if (found == map_->entries.end()) return;
  auto action = std::move(found->second.cancel);
  map_->entries.erase(found);
  if (action) action();
}

bool RequestRegistry::contains(const std::string& id) const {
  std::lock_guard lock(map_->mutex);
  return map_->entries.contains(id);
}

std::expected<void, std::string> signal_ready(const shell::Channel& ready) { return ready.send(nullptr); }

}  // namespace quillmor::net
