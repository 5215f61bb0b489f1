#include "cloud/secret_service/secret_service_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string_view>
#include <vector>

namespace quillmor::cloud {

namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "org.quillmor.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// libsecret's message, and the error released.
std::string take_message(GError* error) {
  std::string message = error && error->message ? error->message : "the Secret Service failed without a message";
  if (error) g_error_free(error);
  return message;
}

constexpr std::string_view kKeyringLocked = "Your system keyring is locked. Unlock it and try again.";
constexpr std::string_view kSecretUnreadable = "The system keyring did not hand over the saved credential.";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Items = std::vector<std::unique_ptr<SecretItem, ObjectUnref>>;

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override {
    std::string name(account);
    std::string label = "Quillmor Desktop: " + name;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean stored = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT,
                                                        label.c_str(), value, nullptr, &error, "service",
                                                        service_.c_str(), "account", name.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || error) return std::unexpected(take_message(error));
    return {};
  }

  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override {
    // Searched item by item rather than through the password lookup, which
    // answers "no item" for an item it could not unlock.
    auto found = search(account, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->empty()) return std::optional<std::string>();
    SecretItem* item = found->front().get();
    if (secret_item_get_locked(item)) return std::unexpected(std::string(kKeyringLocked));
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return std::unexpected(std::string(kSecretUnreadable));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }

  std::expected<bool, std::string> erase(std::string_view account) override {
    // Every item of the name, locked ones included: an item that stays
    // (locked, or its deletion failed) makes the delete a failure.
    auto found = search(account, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
    if (!found) return std::unexpected(std::move(found.error()));
    for (const auto& item : *found)
      if (secret_item_get_locked(item.get())) return std::unexpected(std::string(kKeyringLocked));
    for (const auto& item : *found) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(item.get(), nullptr, &error) || error) return std::unexpected(take_message(error));
    }
    return !found->empty();
  }

 private:
  // The items of this service under `account`. With SECRET_SEARCH_UNLOCK the
  // service is asked to unlock locked ones (the desktop may prompt); those it
  // could not unlock come back still locked.
  std::expected<Items, std::string> search(std::string_view account, SecretSearchFlags flags) const {
    std::string name(account);
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service || error) {
      if (service) g_object_unref(service);
      return std::unexpected(take_message(error));
    }
    GHashTable* attributes = secret_attributes_build(credential_schema(), "service", service_.c_str(), "account",
                                                     name.c_str(), nullptr);
    GList* items = secret_service_search_sync(service, credential_schema(), attributes, flags, nullptr, &error);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    Items found;
    for (GList* at = items; at; at = at->next) found.emplace_back(SECRET_ITEM(at->data));
    g_list_free(items);
    if (error) return std::unexpected(take_message(error));
    return found;
  }

  std::string service_;
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store(std::string service) {
  return std::make_shared<SecretServiceStore>(std::move(service));
}

}  // namespace quillmor::cloud
