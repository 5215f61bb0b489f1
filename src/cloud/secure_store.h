#pragma once
// The secure store: the page keeps its secrets in the system keyring, one
// item per credential name. Writing and deleting are never limited; reading
// is allowed once per loaded page: the first `secure_store_get_many` of a web
// view, or its `secure_store_seal`, seals that web view until it loads a page
// again (the page-load hook unseals it).
//
// The keyring commands run side by side: one that waits on an unlock prompt
// holds no other. The keyring itself keeps each of its calls whole and runs
// the calls on one name one after another.
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/secret_store.h"

namespace quillmor::cloud {

inline constexpr std::size_t kCredentialNameMaxBytes = 512;
inline constexpr std::string_view kReadOnceMessage =
    "Saved credentials can only be read once, while Quillmor starts up.";
// Only the main window's page reads saved credentials: a popup showing a page
// of the application's own origin must not read every secret.
inline constexpr std::string_view kCredentialReaderLabel = "main";
inline constexpr std::string_view kNotMainWindowMessage = "Saved credentials can only be read by the main window.";

// The keyring the commands use: start-up installs the desktop keyring, the
// test harness an in-memory one.
void use_secret_store(std::shared_ptr<SecretStore> store);

// A checked credential name: 1 to 512 bytes without a control character
// (U+0000 to U+001F, U+007F to U+009F).
struct CredentialEntry {
  std::string account;
};
std::expected<CredentialEntry, std::string> credential_entry(std::string_view name);

std::expected<void, std::string> secure_store_set_blocking(std::string_view name, std::string_view secret);
// Name to secret for each name that has an item; the first bad name or
// keyring failure ends the whole read.
std::expected<std::map<std::string, std::string>, std::string> secure_store_get_many_blocking(
    const std::vector<std::string>& names);
// Deleting an absent item succeeds.
std::expected<void, std::string> secure_store_delete_blocking(std::string_view name);

// Lets the web view read saved credentials now, and seals it: only the main
// window reads them, once per loaded page. Sealed before the keyring is read,
// so two reads of one page cannot both pass.
std::expected<void, std::string> begin_credential_read(std::string_view webview_label);

// Seals the web view without reading.
void secure_store_seal(std::string_view webview_label);

}  // namespace quillmor::cloud
