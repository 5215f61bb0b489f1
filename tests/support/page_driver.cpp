#include "support/page_driver.h"

#include <memory>

namespace quillmor::test_support {

namespace {
// A timer that wakes the main loop every few milliseconds while it lives, so
// that a condition that changes without a main-loop event of its own (a child
// process ending, another thread's work) is seen soon. Everything else wakes
// the loop's poll itself: the web view's sockets, idle and timeout sources.
class WakeTimer {
 public:
  WakeTimer() : source_(g_timeout_source_new(kIntervalMs)) {
    g_source_set_callback(source_, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(source_, nullptr);
  }
  ~WakeTimer() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;

 private:
  static constexpr guint kIntervalMs = 5;
  GSource* source_;
};
}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  WakeTimer wake;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Blocks in the loop's poll until something is ready, instead of
    // sleeping a fixed time whenever nothing was: a large transfer from the
    // web view then proceeds at the pace its sockets allow.
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

PageJson run_js(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
  // Shared with the engine's callback, which may come after this call gave
  // up waiting: it then writes into this and nothing else.
  struct Result {
    bool done = false;
    PageJson value;
  };
  auto result = std::make_shared<Result>();
  std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})()) ?? 'null';";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> held(static_cast<std::shared_ptr<Result>*>(data));
        auto& out = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (!value) {
          out.value = PageJson{{"jsError", error ? error->message : "unknown"}};
          if (error) g_error_free(error);
        } else {
          gchar* text = jsc_value_to_string(value);
          out.value = PageJson::parse(text ? text : "null", nullptr, false);
          g_free(text);
          g_object_unref(value);
        }
        out.done = true;
      },
      new std::shared_ptr<Result>(result));
  if (!pump_until([&] { return result->done; }, limit))
    return PageJson{{"jsError", "the script did not finish: " + body}};
  return result->value;
}

}  // namespace quillmor::test_support
