/*
 * In-memory SecretStore for tests, keyed by account name, with one mutex taken by every method so
 * a single instance can be shared across threads. A message set through fail_with makes store,
 * read and erase fail before the map is touched, while fail_reading marks single accounts whose
 * reads alone fail. items() hands back a copy taken under the lock.
 */
#include "cloud/secret_store.h"

namespace quillmor::cloud {

std::expected<void, std::string> MemorySecretStore::store(std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  items_.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

std::expected<std::optional<std::string>, std::string> MemorySecretStore::read(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  // Checked after the global failure, and it applies whether or not the account holds an item.
  if (auto failing = read_failures_.find(account); failing != read_failures_.end())
    return std::unexpected(failing->second);
  auto found = items_.find(account);
  // A missing item is a success holding an empty optional, not an error.
  if (found == items_.end()) return std::optional<std::string>();
  return found->second;
}

std::expected<bool, std::string> MemorySecretStore::erase(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  auto found = items_.find(account);
  if (found == items_.end()) return false;
  items_.erase(found);
  return true;
}

void MemorySecretStore::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

void MemorySecretStore::fail_reading(std::string account, std::string message) {
  std::lock_guard lock(mutex_);
  read_failures_.insert_or_assign(std::move(account), std::move(message));
}

std::map<std::string, std::string, std::less<>> MemorySecretStore::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

}  // namespace quillmor::cloud
