#include "cloud/secret_service/secret_service_store.h"

#include <libsecret/secret.h>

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
    std::string name(account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "service",
                                                            service_.c_str(), "account", name.c_str(), nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      return std::unexpected(take_message(error));
    }
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }

  std::expected<bool, std::string> erase(std::string_view account) override {
    std::string name(account);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service_.c_str(),
                                                  "account", name.c_str(), nullptr);
    if (error) return std::unexpected(take_message(error));
    return removed != FALSE;
  }

 private:
  std::string service_;
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store(std::string service) {
  return std::make_shared<SecretServiceStore>(std::move(service));
}

}  // namespace quillmor::cloud
