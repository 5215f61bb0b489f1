#pragma once
// What a person does in the real interface, as the end-to-end tests do it.
#include <expected>
#include <memory>
#include <string>

#include "e2e/started_shell.h"
#include "shell/gtk/webview_window.h"
#include "support/page_driver.h"

namespace quillmor::e2e {

// The main window's web view once its map is ready, or why there is none.
inline std::expected<WebKitWebView*, std::string> ready_main_view() {
  auto shell = started_shell();
  if (!shell) return std::unexpected(shell.error());
  auto main = std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>((*shell)->app()->window("main"));
  if (!main) return std::unexpected("no main window");
  WebKitWebView* view = main->web_view();
  // Generous: on a loaded machine the first page load alone can take a minute.
  bool ready = test_support::pump_until([&] {
    return test_support::run_js(view, "return document.querySelector('.map')?.dataset.mapState ?? null;") == "ready";
  }, std::chrono::seconds(180));
  if (!ready) return std::unexpected("the map did not become ready");
  return view;
}

// Clicks the visible button `selector` whose text is `text`; false when there is none.
inline bool click(WebKitWebView* view, const std::string& selector, const std::string& text) {
  using test_support::PageJson;
  return test_support::run_js(view, "const button = [...document.querySelectorAll(" + PageJson(selector).dump() +
                                        ")].find((b) => b.textContent.trim() === " + PageJson(text).dump() +
                                        " && !b.disabled && b.getClientRects().length > 0);"
                                        " button?.click(); return !!button;") == true;
}

// Sets the field labelled `label` in the open dialog as typing would, and lets the page render.
inline bool set_field(WebKitWebView* view, const std::string& label, const std::string& value) {
  using test_support::PageJson;
  return test_support::run_js(view, R"(
    const label = [...document.querySelectorAll('dialog label.text-field')]
      .find((l) => l.querySelector('span')?.textContent === )" + PageJson(label).dump() + R"();
    const field = label?.querySelector('input, select');
    if (!field) return false;
    field.value = )" + PageJson(value).dump() + R"(;
    field.dispatchEvent(new Event('input', {bubbles: true}));
    field.dispatchEvent(new Event('change', {bubbles: true}));
    await new Promise((resolve) => setTimeout(resolve, 50));
    return true;)") == true;
}

// The names in the layer list, top first.
inline test_support::PageJson layer_names(WebKitWebView* view) {
  return test_support::run_js(
      view, "return [...document.querySelectorAll('.layer-list .layer-name')].map((e) => e.textContent);");
}

}  // namespace quillmor::e2e
