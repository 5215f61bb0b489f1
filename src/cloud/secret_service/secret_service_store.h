#pragma once
// The desktop keyring through the Secret Service (libsecret): items of the
// schema "org.quillmor.desktop.Credential" with the attributes `service` (the
// application identifier) and `account` (the credential name), in the
// default collection. Secrets travel as bytes, so an empty secret or one with
// a NUL in it comes back as it was stored. The connection to the daemon that
// owns the service's bus name is kept between operations and made again
// after that daemon leaves the name, so a keyring daemon that restarts is
// reached again. Calls on one name run one after another; calls on
// different names run side by side, and no call waits on another's prompt
// but the unlock prompt they share: one is shown at a time, and when the
// person dismisses it every call waiting on it answers "locked". Each call
// ends within its time limit without ever dismissing a prompt (that is the
// person's to answer): past the limit it answers "locked" when it waited on
// an unlock prompt, else that the keyring did not answer in time; one whose
// daemon leaves the bus meanwhile fails as not available. Without a running
// Secret Service every operation fails with one plain message; nothing falls
// back to a file. This folder is the only code of the secure store that sees GLib.
#include <chrono>
#include <memory>
#include <string>

#include "cloud/secret_store.h"

namespace quillmor::cloud {

// `limit`: how long one operation may take, an unlock prompt included.
std::shared_ptr<SecretStore> secret_service_store(std::string service,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quillmor::cloud
