#pragma once
// What the shell does when the engine's process behind a web view's page
// ends (a crash, the memory limit): the window would keep its last frame and
// answer nothing. The application's own page is loaded anew and the shell
// hands it the mark "recovered" (never through its address, which any page
// that can navigate the window could write), by which the page tells the
// person what happened and avoids a start-up project that keeps ending it;
// any other page is loaded again as it was. A page that keeps ending its process is not
// reloaded for ever: after kMaxRecoveries ends within kRecoveryWindow the
// shell gives up and says so.
#include <chrono>
#include <deque>
#include <string>
#include <string_view>

namespace quillmor::shell {

enum class PageProcessEnd { Crashed, ExceededMemory, EndedByApplication };

// The global the reloaded application page finds the mark in (set by the
// shell before the page's own scripts run), with one of the values
// "crashed", "memory" or "ended", followed by kWhileSaving when a save the
// page asked for was still being written when its process ended.
inline constexpr std::string_view kRecoveredGlobal = "__QUILLMOR_RECOVERED__";
inline constexpr std::string_view kWhileSaving = " while saving";

inline constexpr int kMaxRecoveries = 3;
// Told to the person when the application's page is not loaded again.
inline constexpr std::string_view kInterfaceGaveUpMessage =
    "The Quillmor interface stopped unexpectedly several times in a row and was not reloaded. Close this window "
    "and start Quillmor again.";
inline constexpr std::chrono::seconds kRecoveryWindow{60};

struct PageRecovery {
  bool reload = false;
  std::string url;       // what to load when `reload`
  std::string mark;      // for the application's page: why it is loaded again
  std::string log_line;  // for standard error; names no address (it may carry tokens)
};

// One web view's recoveries.
class PageRecoveryPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // `page_url` is what the web view showed, `start_url` the application page
  // its window opens with (empty for windows opened for a page's request).
  PageRecovery on_end(std::string_view page_url, std::string_view start_url, PageProcessEnd why,
                      Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

}  // namespace quillmor::shell
