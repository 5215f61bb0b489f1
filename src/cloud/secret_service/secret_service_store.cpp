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
constexpr std::string_view kKeyringUnavailable = "Your system keyring is not available. Check that it is running and try again.";
constexpr std::string_view kSecretUnreadable = "The system keyring did not hand over the saved credential.";
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

bool remote_error_is(const GError* error, std::string_view name) {
  gchar* remote = g_dbus_error_get_remote_error(error);
  bool same = remote && name == remote;
  g_free(remote);
  return same;
}

// The unique bus name that owns the Secret Service's name now ("" when none
// owns it or there is no session bus).
std::string secret_service_owner() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return "";
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "GetNameOwner", g_variant_new("(s)", kSecretServiceName),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return "";
  }
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string found(owner ? owner : "");
  g_variant_unref(reply);
  return found;
}

// The text of a failure, released: the keyring's own words, except for the
// cases a person can act on (a locked keyring, no keyring), which read the
// same for every operation.
std::string failure_text(GError* error) {
  if (error && (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                remote_error_is(error, "org.freedesktop.Secret.Error.IsLocked"))) {
    g_error_free(error);
    return std::string(kKeyringLocked);
  }
  if (error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND))) {
    g_error_free(error);
    return std::string(kKeyringUnavailable);
  }
  // Without a session bus, or with nothing owning the name, the keyring is gone.
  if (secret_service_owner().empty()) {
    if (error) g_error_free(error);
    return std::string(kKeyringUnavailable);
  }
  return take_message(error);
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Service = std::unique_ptr<SecretService, ObjectUnref>;

// Items found, with the connection they came through: an item refers to its
// connection only weakly, so the connection is held while the items are used.
struct Items {
  Service service;
  std::vector<std::unique_ptr<SecretItem, ObjectUnref>> items;
};

// The connection to the Secret Service. libsecret keeps one for the whole
// process, bound to the daemon that answered first: after the keyring daemon
// restarts (another owner of the name) every call would go to the one that
// is gone, so the connection is dropped then and made again to the daemon
// that owns the name now.
std::expected<Service, std::string> connected_service() {
  GError* error = nullptr;
  Service service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (!service || error) return std::unexpected(failure_text(error));
  gchar* bound = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service.get()));
  std::string owner = secret_service_owner();
  bool stale = !owner.empty() && (!bound || owner != bound);
  g_free(bound);
  if (!stale) return service;
  service.reset();
  secret_service_disconnect();
  service.reset(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (!service || error) return std::unexpected(failure_text(error));
  return service;
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override {
    auto service = connected_service();
    if (!service) return std::unexpected(std::move(service.error()));
    std::string name(account);
    std::string label = "Quillmor Desktop: " + name;
    GHashTable* attributes = secret_attributes_build(credential_schema(), "service", service_.c_str(), "account",
                                                     name.c_str(), nullptr);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean stored = secret_service_store_sync(service->get(), credential_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (!stored || error) return std::unexpected(failure_text(error));
    return {};
  }

  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override {
    // Searched item by item rather than through the password lookup, which
    // answers "no item" for an item it could not unlock.
    auto found = search(account, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->items.empty()) return std::optional<std::string>();
    SecretItem* item = found->items.front().get();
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
    for (const auto& item : found->items)
      if (secret_item_get_locked(item.get())) return std::unexpected(std::string(kKeyringLocked));
    for (const auto& item : found->items) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(item.get(), nullptr, &error) || error) return std::unexpected(failure_text(error));
    }
    return !found->items.empty();
  }

 private:
  // The items of this service under `account`. With SECRET_SEARCH_UNLOCK the
  // service is asked to unlock locked ones (the desktop may prompt); those it
  // could not unlock come back still locked.
  std::expected<Items, std::string> search(std::string_view account, SecretSearchFlags flags) const {
    auto service = connected_service();
    if (!service) return std::unexpected(std::move(service.error()));
    std::string name(account);
    GError* error = nullptr;
    GHashTable* attributes = secret_attributes_build(credential_schema(), "service", service_.c_str(), "account",
                                                     name.c_str(), nullptr);
    GList* items = secret_service_search_sync(service->get(), credential_schema(), attributes, flags, nullptr, &error);
    g_hash_table_unref(attributes);
    Items found{std::move(*service), {}};
    for (GList* at = items; at; at = at->next) found.items.emplace_back(SECRET_ITEM(at->data));
    g_list_free(items);
    if (error) return std::unexpected(failure_text(error));
    return found;
  }

  std::string service_;
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store(std::string service) {
  return std::make_shared<SecretServiceStore>(std::move(service));
}

}  // namespace quillmor::cloud
