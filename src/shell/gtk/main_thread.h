#pragma once
// GTK and WebKit may only be touched on the main thread; commands run on
// runtime threads too. These helpers hand work to the main loop.
#include <functional>
#include <future>
#include <type_traits>

namespace quillmor::shell::gtk {

// Marks the calling thread as the main (GTK) thread; call once at start.
void mark_main_thread();
bool on_main_thread();

// Runs `work` on the main loop later, in the order posted.
void post_to_main(std::move_only_function<void()> work);

// Runs `work` on the main thread and waits for its result; runs it at once
// when called on the main thread.
template <class Fn>
auto call_on_main(Fn work) -> std::invoke_result_t<Fn&> {
  using R = std::invoke_result_t<Fn&>;
  if (on_main_thread()) return work();
  std::promise<R> done;
  auto result = done.get_future();
  post_to_main([&] {
    if constexpr (std::is_void_v<R>) {
      work();
      done.set_value();
    } else {
      done.set_value(work());
    }
  });
  return result.get();
}

}  // namespace quillmor::shell::gtk
