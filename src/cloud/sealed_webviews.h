#pragma once
// The process-wide set of web views whose one read of saved credentials is
// used up. A web view leaves the set when a new page of the application is
// committed in it.
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace quillmor::cloud {

struct SealedWebviews {
  std::mutex mutex;
  std::set<std::string, std::less<>> labels;
};

// The one set of the process, created on first use.
SealedWebviews& sealed_webviews();

// Adds the label; true when it was not sealed before.
bool seal_webview(std::string_view label);
bool is_webview_sealed(std::string_view label);
void forget_sealed_webview(std::string_view label);

}  // namespace quillmor::cloud
