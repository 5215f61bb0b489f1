#pragma once
// The pages' event listeners: which web view listens to which named event
// through which of its callbacks.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmor::shell {

struct EventListener {
  std::string webview_label;
  std::string event;
  std::uint64_t handler = 0;  // the page's callback id
  std::uint32_t id = 0;       // the listener's id, for unlisten
};

class EventListeners {
 public:
  std::uint32_t add(std::string_view webview_label, std::string event, std::uint64_t handler);
  void remove(std::string_view event, std::uint32_t id);
  // A page that loads anew has lost its callbacks.
  void remove_webview(std::string_view webview_label);
  std::vector<EventListener> for_event(std::string_view event) const;
  bool has(std::string_view webview_label, std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_id_ = 0;
  std::vector<EventListener> listeners_;
};

}  // namespace quillmor::shell
