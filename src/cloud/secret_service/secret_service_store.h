#pragma once
// The desktop keyring through the Secret Service (libsecret): items of the
// schema "org.quillmor.desktop.Credential" with the attributes `service` (the
// application identifier) and `account` (the credential name), in the
// default collection. Secrets travel as bytes, so an empty secret or one with
// a NUL in it comes back as it was stored. The connection to the daemon that
// owns the service's bus name is kept between operations and made again
// after that daemon leaves the name, so a keyring daemon that restarts is
// reached again; each operation ends within its time limit: one that
// waits on an unlock prompt nobody answers fails as locked, one whose daemon
// leaves the bus meanwhile fails as not available, and no operation waits on
// another. Without a running Secret Service every operation fails with one
// plain message (a locked keyring with another); nothing falls back to a
// file. This folder is the only code of the secure store that sees GLib.
#include <chrono>
#include <memory>
#include <string>

#include "cloud/secret_store.h"

namespace quillmor::cloud {

// `limit`: how long one operation may take, an unlock prompt included.
std::shared_ptr<SecretStore> secret_service_store(std::string service,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quillmor::cloud
