/*
 * Interposes the C library's renameat for the whole test process, so a test can pause a rename
 * whose target's last path component matches a chosen name. All state sits in one function-local
 * HoldState behind one mutex: the hold functions set the name and mode, and release_renames clears
 * the name and wakes all waiters. A plain hold blocks every matching rename until release. A
 * first-only hold blocks just the first one, until a later matching rename begins or the limit
 * passes.
 */
#include "support/held_rename.h"

#include <dlfcn.h>
#include <cstdio>

#include <condition_variable>
#include <mutex>
#include <string_view>

namespace quillmor::test_support {
namespace {

struct HoldState {
  std::mutex mutex;
  std::condition_variable changed;
  std::string name;        // held while not empty
  bool first_only = false; // hold_first_rename_until_another
  bool first_taken = false;
  std::chrono::milliseconds limit{0};
  int waiting = 0;
  int begun = 0;
};

HoldState& state() {
  static HoldState held;
  return held;
}

// A null path reads as empty, and "dir/a.json" gives "a.json", so absolute and relative targets
// match alike.
std::string_view last_component(const char* path) {
  std::string_view text(path ? path : "");
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Waits as the hold says before a rename onto `target` goes on.
void wait_if_held(const char* target) {
  auto& held = state();
  std::unique_lock lock(held.mutex);
  if (held.name.empty() || last_component(target) != held.name) return;
  ++held.begun;
  held.changed.notify_all();
  if (held.first_only) {
    if (held.first_taken) return;
    held.first_taken = true;
    // A later matching rename raises begun past seen and wakes this waiter through the notify
    // above; release ends the wait too, and renames after the first return without waiting.
    const int seen = held.begun;
    ++held.waiting;
    held.changed.wait_for(lock, held.limit, [&] { return held.begun > seen || held.name.empty(); });
    --held.waiting;
    return;
  }
  ++held.waiting;
  held.changed.wait(lock, [&] { return held.name.empty(); });
  --held.waiting;
}

}  // namespace

void hold_renames_onto(std::string name) {
  auto& held = state();
  std::lock_guard lock(held.mutex);
  held.name = std::move(name);
  held.first_only = false;
  held.begun = 0;
}

void release_renames() {
  auto& held = state();
  {
    std::lock_guard lock(held.mutex);
    held.name.clear();
  }
  held.changed.notify_all();
}

bool rename_is_held() {
  auto& held = state();
  std::lock_guard lock(held.mutex);
  return held.waiting > 0;
}

void hold_first_rename_until_another(std::string name, std::chrono::milliseconds limit) {
  auto& held = state();
  std::lock_guard lock(held.mutex);
  held.name = std::move(name);
  held.first_only = true;
  held.first_taken = false;
  held.limit = limit;
  held.begun = 0;
}

}  // namespace quillmor::test_support

extern "C" int renameat(int old_folder, const char* old_path, int new_folder, const char* new_path) noexcept {
  using Rename = int (*)(int, const char*, int, const char*);
  // Resolved once, on the first call; RTLD_NEXT finds the next renameat after this one, normally
  // the C library's.
  static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat"));
  quillmor::test_support::wait_if_held(new_path);
  return real(old_folder, old_path, new_folder, new_path);
}
