#include "support/page_driver.h"

#include <thread>

namespace quillmor::test_support {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

PageJson run_js(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    PageJson value;
  } result;
  std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})()) ?? 'null';";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (!value) {
          out->value = PageJson{{"jsError", error ? error->message : "unknown"}};
          if (error) g_error_free(error);
        } else {
          gchar* text = jsc_value_to_string(value);
          out->value = PageJson::parse(text ? text : "null", nullptr, false);
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &result);
  if (!pump_until([&] { return result.done; })) return PageJson{{"jsError", "the script did not finish: " + body}};
  return result.value;
}

}  // namespace quillmor::test_support
