/*
 * Keeps the list of page event listeners under one mutex. Ids come from a single counter shared by
 * every web view and event.
 */
#include "shell/event_listeners.h"

#include <algorithm>

namespace quillmor::shell {

std::uint32_t EventListeners::add(std::string_view webview_label, std::string event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  // The counter is unsigned and wraps to 0 after 4294967295.
  std::uint32_t id = next_id_++;
  listeners_.push_back({std::string(webview_label), std::move(event), handler, id});
  return id;
}

void EventListeners::remove(std::string_view event, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  // Both id and event must match, so a call with the wrong event name removes nothing.
  std::erase_if(listeners_, [&](const EventListener& l) { return l.id == id && l.event == event; });
}

void EventListeners::remove_webview(std::string_view webview_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const EventListener& l) { return l.webview_label == webview_label; });
}

std::vector<EventListener> EventListeners::for_event(std::string_view event) const {
  std::lock_guard lock(mutex_);
  // Returns copies, so callers can emit to them after the lock is released.
  std::vector<EventListener> matching;
  for (const auto& listener : listeners_)
    if (listener.event == event) matching.push_back(listener);
  return matching;
}

bool EventListeners::has(std::string_view webview_label, std::string_view event) const {
  std::lock_guard lock(mutex_);
  // True only when that very web view has a listener for the event.
  return std::ranges::any_of(listeners_,
                             [&](const EventListener& l) { return l.event == event && l.webview_label == webview_label; });
}

}  // namespace quillmor::shell
