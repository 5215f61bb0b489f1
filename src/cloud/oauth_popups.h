#pragma once
// Sign-in popup windows: every window a page asks to open (window.open)
// becomes a native window labelled "oauthPopup" + a counter, keeping its
// opener so the sign-in page can report back and close itself.
#include <memory>
#include <string_view>

#include "shell/app.h"

namespace quillmor::cloud {

inline constexpr std::string_view kOauthPopupPrefix = "oauthPopup";

// The new-window handler of the main window and of every popup.
std::shared_ptr<shell::Window> oauth_popup_new_window(shell::App& app, const shell::NewWindowRequest& request);

}  // namespace quillmor::cloud
