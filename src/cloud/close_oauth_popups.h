#pragma once
// `close_oauth_popups`: asks every sign-in popup window to close: each window
// labelled "oauthPopup…", and each other window whose title names the Earth
// Engine sign-in, Google's account sign-in host or "Google". The main window
// is never closed, whatever its title. Never fails.
#include "shell/app.h"

namespace quillmor::cloud {

void close_oauth_popups(shell::App& app);

}  // namespace quillmor::cloud
