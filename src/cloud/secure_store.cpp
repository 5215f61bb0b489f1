/*
 * Checks credential names and passes set, batch get and delete to whichever SecretStore
 * use_secret_store last installed, failing with kNoKeyring when none is installed. Names must be
 * non-empty, at most kCredentialNameMaxBytes bytes, and free of C0 and C1 controls and DEL.
 * Reading credentials is gated separately, by sealing a webview label.
 */
#include "cloud/secure_store.h"

#include <mutex>

#include "cloud/sealed_webviews.h"

namespace quillmor::cloud {

namespace {

// The keyring in use. The lock guards only the choice of keyring, never a
// keyring call: a call that waits on an unlock prompt must not hold the
// others, and each keyring orders its own calls.
struct CurrentStore {
  std::mutex mutex;
  std::shared_ptr<SecretStore> store;
};

CurrentStore& current_store_slot() {
  // Never deleted, so no destructor runs at exit and the slot stays usable however late it is
  // reached.
  static auto* slot = new CurrentStore();  // lives until the process ends
  return *slot;
}

std::shared_ptr<SecretStore> current_store() {
  auto& slot = current_store_slot();
  std::lock_guard guard(slot.mutex);
  // The shared_ptr is copied out under the lock, so a call keeps the store it started with even if
  // use_secret_store replaces it meanwhile.
  return slot.store;
}

constexpr std::string_view kNoKeyring = "No system keyring is available to this program.";

// Whether the UTF-8 text holds U+0000..U+001F or U+007F..U+009F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080..U+009F are written C2 80..C2 9F.
    if (byte == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

void use_secret_store(std::shared_ptr<SecretStore> store) {
  auto& slot = current_store_slot();
  std::lock_guard guard(slot.mutex);
  slot.store = std::move(store);
}

std::expected<CredentialEntry, std::string> credential_entry(std::string_view name) {
  if (name.empty()) return std::unexpected("Credential name must not be empty.");
  if (name.size() > kCredentialNameMaxBytes) return std::unexpected("Credential name is too long.");
  if (has_control_character(name)) return std::unexpected("Credential name must not contain control characters.");
  return CredentialEntry{std::string(name)};
}

std::expected<void, std::string> secure_store_set_blocking(std::string_view name, std::string_view secret) {
  auto entry = credential_entry(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto store = current_store();
  if (!store) return std::unexpected(std::string(kNoKeyring));
  return store->store(entry->account, secret);
}

std::expected<std::map<std::string, std::string>, std::string> secure_store_get_many_blocking(
    const std::vector<std::string>& names) {
  // Taken once, so every read in the batch uses the same keyring. An empty list returns an empty
  // map even when no keyring is installed.
  auto store = current_store();
  std::map<std::string, std::string> found;
  for (const auto& name : names) {
    auto entry = credential_entry(name);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!store) return std::unexpected(std::string(kNoKeyring));
    auto secret = store->read(entry->account);
    if (!secret) return std::unexpected(std::move(secret.error()));  // what was read so far is dropped
    // Items with no secret stored are left out, so the caller sees absence as a missing key.
    // Duplicate names collapse into one entry.
    if (*secret) found.insert_or_assign(entry->account, std::move(**secret));
  }
  return found;
}

std::expected<void, std::string> secure_store_delete_blocking(std::string_view name) {
  auto entry = credential_entry(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto store = current_store();
  if (!store) return std::unexpected(std::string(kNoKeyring));
  auto erased = store->erase(entry->account);
  // The erased flag is dropped, so deleting a name that has no item still succeeds.
  if (!erased) return std::unexpected(std::move(erased.error()));
  return {};
}

std::expected<void, std::string> begin_credential_read(std::string_view webview_label) {
  if (webview_label != kCredentialReaderLabel) return std::unexpected(std::string(kNotMainWindowMessage));
  // A false result from seal_webview ends in kReadOnceMessage.
  if (!seal_webview(webview_label)) return std::unexpected(std::string(kReadOnceMessage));
  return {};
}

// The seal_webview result is ignored here.
void secure_store_seal(std::string_view webview_label) { seal_webview(webview_label); }

}  // namespace quillmor::cloud
