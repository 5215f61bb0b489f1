/*
 * Decides, each time a web view's page process ends, whether to load a page again and which one.
 * on_end first drops end times older than kRecoveryWindow from the front of recent_, then refuses
 * once kMaxRecoveries remain. Only an accepted reload is pushed onto recent_, so a refusal or an
 * empty address does not count towards later ends.
 */
#include "shell/page_recovery.h"

#include "shell/page_origin.h"

namespace quillmor::shell {

namespace {

std::string_view word_of(PageProcessEnd why) {
  switch (why) {
    case PageProcessEnd::Crashed: return "crashed";
    case PageProcessEnd::ExceededMemory: return "memory";
    case PageProcessEnd::EndedByApplication: return "ended";
  }
  return "crashed";
}

std::string_view without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

PageRecovery PageRecoveryPolicy::on_end(std::string_view page_url, std::string_view start_url, PageProcessEnd why,
                                        Clock::time_point now) {
  const std::string reason(word_of(why));
  while (!recent_.empty() && now - recent_.front() > kRecoveryWindow) recent_.pop_front();
  // With kMaxRecoveries at 3, three reloads within 60 s make the fourth end refused, which the log
  // line reports as 4 ends.
  if (static_cast<int>(recent_.size()) >= kMaxRecoveries)
    return {false, {}, {},
            "its page process ended (" + reason + ") " + std::to_string(kMaxRecoveries + 1) + " times within " +
                std::to_string(kRecoveryWindow.count()) + " s; it is not loaded again"};

  std::string url, mark;
  if (page_url.empty() || is_app_page(page_url)) {
    // The application's page starts afresh (its state went with the process),
    // marked so that it can say what happened.
    url = std::string(!start_url.empty() ? start_url : without_query(page_url));
    if (!url.empty()) mark = reason;
  } else {
    url = std::string(page_url);
  }
  if (url.empty()) return {false, {}, {}, "its page process ended (" + reason + ") and it showed no page"};
  recent_.push_back(now);
  return {true, std::move(url), std::move(mark), "its page process ended (" + reason + "); the page is loaded again"};
}

}  // namespace quillmor::shell
