#include "cloud/oauth_popups.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quillmor::cloud {

namespace {
// Labels are never reused while the program runs.
std::atomic<std::uint64_t> OAUTH_POPUP_COUNTER{0};
}  // namespace

std::shared_ptr<shell::Window> oauth_popup_new_window(shell::App& app, const shell::NewWindowRequest& request) {
  std::uint64_t n = OAUTH_POPUP_COUNTER.fetch_add(1);
  shell::WindowBuild build;
  build.settings.label = std::string(kOauthPopupPrefix) + std::to_string(n);
  // The engine loads the requested page into the blank window, opener intact.
  build.settings.url = "about:blank";
  build.settings.title = request.url;
  build.on_new_window = oauth_popup_new_window;
  build.opened_for = &request;
  build.title_follows_document = true;
  auto window = app.build_window(build);
  if (!window) {
    std::fprintf(stderr, "OAuth popup: failed to create popup window: %s\n", window.error().c_str());
    return nullptr;
  }
  return *window;
}

}  // namespace quillmor::cloud
