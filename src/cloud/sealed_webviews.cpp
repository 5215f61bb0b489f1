/*
 * Keeps one process-wide set of web view labels behind a single mutex. Sealing adds a label and
 * reports whether it was new; a label sealed twice stays one entry, and forgetting an unsealed
 * label changes nothing.
 */
#include "cloud/sealed_webviews.h"

namespace quillmor::cloud {

SealedWebviews& sealed_webviews() {
  // Never deleted, so the set stays usable by calls made while static objects are destroyed at
  // exit.
  static SealedWebviews* set = new SealedWebviews();  // lives until the process ends
  return *set;
}

bool seal_webview(std::string_view label) {
  auto& set = sealed_webviews();
  std::lock_guard lock(set.mutex);
  return set.labels.emplace(label).second;
}

bool is_webview_sealed(std::string_view label) {
  auto& set = sealed_webviews();
  std::lock_guard lock(set.mutex);
  return set.labels.contains(label);
}

void forget_sealed_webview(std::string_view label) {
  auto& set = sealed_webviews();
  std::lock_guard lock(set.mutex);
  if (auto it = set.labels.find(label); it != set.labels.end()) set.labels.erase(it);
}

}  // namespace quillmor::cloud
