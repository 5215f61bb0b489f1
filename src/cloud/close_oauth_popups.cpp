/*
 * Walks the app's windows once, closing each whose label or title marks it as a sign-in popup.
 */
#include "cloud/close_oauth_popups.h"

#include <algorithm>
#include <array>

#include "cloud/oauth_popups.h"

namespace quillmor::cloud {

namespace {
constexpr std::array<std::string_view, 3> kSignInTitles = {"Earth Engine sign-in", "accounts.google.com", "Google"};
}

void close_oauth_popups(shell::App& app) {
  for (const auto& window : app.windows()) {
    auto label = window->label();
    // Checked first, so the main window stays open even with a sign-in title.
    if (label == "main") continue;
    bool popup = label.starts_with(kOauthPopupPrefix);
    if (!popup) {
      auto title = window->title();
      // A window with neither the prefix nor a title stays open; close errors are ignored.
      if (!title) continue;
      popup = std::ranges::any_of(kSignInTitles, [&](auto text) { return title->find(text) != std::string::npos; });
    }
    if (popup) (void)window->close();
  }
}

}  // namespace quillmor::cloud
