#pragma once
// The keyring behind the secure store: one secret per credential name, under
// the application's own service. Implementations: the Secret Service (the
// desktop keyring, in secret_service/) and an in-memory one for tests.
// Reading and deleting tell a missing item apart from a failure; every
// failure carries the keyring's own text, and no text ever holds a secret.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillmor::cloud {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Creates the item or replaces its secret.
  virtual std::expected<void, std::string> store(std::string_view account, std::string_view secret) = 0;
  // The secret, or none when there is no item.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view account) = 0;
  // True when an item was removed, false when there was none.
  virtual std::expected<bool, std::string> erase(std::string_view account) = 0;
};

// Items in memory. Tests can make it fail like a keyring that is not there.
class MemorySecretStore final : public SecretStore {
 public:
  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override;
  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override;
  std::expected<bool, std::string> erase(std::string_view account) override;

  // Every later operation fails with `message` (none: works again).
  void fail_with(std::optional<std::string> message);
  // Reads of this one account fail with `message`.
  void fail_reading(std::string account, std::string message);
  std::map<std::string, std::string, std::less<>> items() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  std::optional<std::string> failure_;
  std::map<std::string, std::string, std::less<>> read_failures_;
};

}  // namespace quillmor::cloud
