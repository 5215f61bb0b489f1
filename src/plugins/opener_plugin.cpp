/*
 * Provides the opener plugin. Its open_url command checks a URL against the call's carried scopes
 * before passing it to the app's default opener. A page script routes certain link clicks to that
 * command.
 */
#include "plugins/opener_plugin.h"

#include "commands/command_wrappers.h"
#include "plugins/url_scope.h"

namespace quillmor::plugins {

namespace {
using commands::ArgReader;
using commands::Outcome;

void open_url(shell::CommandCall& call) {
  // A malformed scope entry returns its own error; only a well-formed scope that does not admit
  // the URL gives "Not allowed to open url".
  commands::invoke_sync(call, [&call](ArgReader& a) -> Outcome {
    auto url = a.text("url");
    if (a.failed()) return commands::argument_failure(a);
    auto& app = *call.webview.app;
    auto lists = carried_scopes(app.context().access_control.get(), call.scope_ids);
    if (!lists) return std::unexpected(lists.error());
    auto admitted = url_in_scope(*lists, url);
    if (!admitted) return std::unexpected(admitted.error());
    if (!*admitted) return std::unexpected("Not allowed to open url " + url);
    if (auto opened = app.open_uri(url); !opened) return std::unexpected(opened.error());
    return core::Json(nullptr);
  });
}

// Clicks already handled, clicks with a non-primary button, and clicks with Meta or Alt held are
// ignored. composedPath finds links inside shadow roots. Unparsable hrefs and other protocols keep
// the browser's default. Errors from invoke are swallowed, so a refused URL shows nothing on the
// page.
constexpr std::string_view kPageScript = R"JS((function () {
  const internals = window.__QUILLMOR_INTERNALS__;
  if (!internals) return;
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof Element && node.nodeName === "A");
    if (!link || !link.href) return;
    if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href); } catch (_) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    internals.invoke("plugin:opener|open_url", { url: url.toString() }).catch(() => {});
  });
})();)JS";
}  // namespace

shell::Plugin opener_plugin() {
  return shell::Plugin{.name = "opener", .setup = nullptr, .commands = {{"plugin:opener|open_url", open_url}}, .page_script = std::string(kPageScript)};
}

}  // namespace quillmor::plugins
