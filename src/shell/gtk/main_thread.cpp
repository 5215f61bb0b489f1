/*
 * Records the GTK main thread's id for on_main_thread and queues work on the GLib main loop at
 * default priority.
 */
#include "shell/gtk/main_thread.h"

#include <atomic>
#include <thread>

#include <glib.h>

namespace quillmor::shell::gtk {

namespace {
std::atomic<std::thread::id> g_main_thread{};
}

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::move_only_function<void()> work) {
  // The callable is boxed on the heap; the idle source's destroy function deletes it after its
  // single run.
  auto* boxed = new std::move_only_function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::move_only_function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); });
}

}  // namespace quillmor::shell::gtk
