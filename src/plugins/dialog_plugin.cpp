/*
 * Turns the open, save and message commands into native dialogs, each shown through ctx.blocking
 * and awaited. The helpers read an options object and treat a missing or mistyped field as empty
 * or false. A start path holding NUL is refused before any dialog is shown. Paths the user picks
 * are added to the app's scopes before they are answered.
 */
#include "plugins/dialog_plugin.h"

#include <filesystem>

#include "commands/command_wrappers.h"
#include "core/paths.h"
#include "shell/json_fields.h"

namespace quillmor::plugins {

namespace {
using commands::ArgReader;
using commands::AsyncContext;
using commands::Outcome;
using core::Json;
using runtime::Task;

// The options come from an "options" object or, failing that, from the body's own members, so
// message's top-level title, kind and buttons are read too. A raw or non-object body gives an
// empty object.
Json options_of(const shell::CommandCall& call) {
  const auto* body = std::get_if<Json>(&call.body);
  if (!body || !body->is_object()) return Json::object();
  auto options = body->find("options");
  return options != body->end() && options->is_object() ? *options : *body;
}

// A missing key, or a value that is not text, gives the empty string, so an untitled dialog gets
// an empty title.
std::string text_of(const Json& object, std::string_view key) {
  return shell::fields::member_or_none(object, key, shell::fields::text).value_or(std::string());
}

// Absent or non-boolean means false.
bool flag(const Json& options, std::string_view key) {
  return shell::fields::member_or_none(options, key, shell::fields::boolean).value_or(false);
}

// Where the dialog starts: a folder, or a folder and a suggested name. A
// text holding NUL would start it elsewhere than it names: refused.
std::expected<std::optional<std::string>, std::string> default_path(const shell::CommandCall& call,
                                                                    const Json& options) {
  auto path = shell::fields::member_or_none(options, "defaultPath", shell::fields::text);
  if (path && core::holds_nul(*path))
    return std::unexpected("invalid args `defaultPath` for command `" + call.command +
                           "`: the path holds a NUL character");
  return path;
}

// A filter that is not an object is dropped, and one without a name keeps an empty name.
// Extensions that are not text are skipped: {name:"Images", extensions:["png", 3]} keeps only
// "png".
std::vector<shell::FileFilter> filters_of(const Json& options) {
  std::vector<shell::FileFilter> filters;
  auto list = options.find("filters");
  if (list == options.end() || !list->is_array()) return filters;
  for (const auto& filter : *list) {
    if (!filter.is_object()) continue;
    shell::FileFilter out{text_of(filter, "name"), {}};
    if (auto extensions = filter.find("extensions"); extensions != filter.end() && extensions->is_array())
      for (const auto& extension : *extensions)
        if (auto text = shell::fields::text(extension)) out.extensions.push_back(std::move(*text));
    filters.push_back(std::move(out));
  }
  return filters;
}

void open(shell::CommandCall& call) {
  commands::invoke_async(call, "{}", [](ArgReader&, AsyncContext& ctx) -> Task<Outcome> {
    auto options = options_of(ctx.call());
    auto start = default_path(ctx.call(), options);
    if (!start) co_return std::unexpected(start.error());
    shell::OpenDialog dialog{text_of(options, "title"), filters_of(options), flag(options, "multiple"),
                             flag(options, "directory"), *start};
    auto app = ctx.call().webview.app;
    auto picked = co_await ctx.blocking([&] { return app->dialogs().pick(dialog); });
    // There are three layers. The outer failure comes from running the blocking call and the inner
    // one from the dialog itself. An empty result means the user cancelled and is answered as
    // null.
    if (!picked) co_return std::unexpected(picked.error());
    if (!*picked) co_return std::unexpected(picked->error());
    if (!**picked) co_return Json(nullptr);
    bool recursive = flag(options, "recursive");
    Json answer = Json::array();
    // Each picked path is allowed in both scopes before it is answered. A folder is allowed with
    // its contents, and with everything below it only when recursive is set.
    for (const auto& path : ***picked) {
      if (dialog.directory) {
        app->fs_scope().allow_directory(path, recursive);
        app->asset_scope().allow_directory(path, recursive);
      } else {
        app->fs_scope().allow_file(path);
        app->asset_scope().allow_file(path);
      }
      answer.push_back(path);
    }
    // A single pick answers the path itself; with multiple set, or when nothing came back, the
    // array is answered.
    if (!dialog.multiple && !answer.empty()) co_return answer.front();
    co_return answer;
  });
}

void save(shell::CommandCall& call) {
  commands::invoke_async(call, "{}", [](ArgReader&, AsyncContext& ctx) -> Task<Outcome> {
    auto options = options_of(ctx.call());
    auto start = default_path(ctx.call(), options);
    if (!start) co_return std::unexpected(start.error());
    shell::SaveDialog dialog{text_of(options, "title"), filters_of(options), *start};
    auto app = ctx.call().webview.app;
    auto chosen = co_await ctx.blocking([&] { return app->dialogs().save(dialog); });
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!*chosen) co_return std::unexpected(chosen->error());
    if (!**chosen) co_return Json(nullptr);
    // Only the file-system scope learns the save path; the asset scope is left as it was.
    app->fs_scope().allow_file(***chosen);
    co_return Json(***chosen);
  });
}

void message(shell::CommandCall& call) {
  commands::invoke_async(call, "{}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto text = a.text("message");
    // message is the one required argument; a call without it fails before any dialog is shown.
    if (a.failed()) co_return commands::argument_failure(a);
    auto options = options_of(ctx.call());
    shell::MessageDialog dialog{text_of(options, "title"), text};
    auto kind = text_of(options, "kind");
    // Kind and buttons match exact text only; any other value, "Warning" included, leaves the
    // dialog's default.
    if (kind == "warning") dialog.kind = shell::MessageDialog::Kind::Warning;
    if (kind == "error") dialog.kind = shell::MessageDialog::Kind::Error;
    auto buttons = text_of(options, "buttons");
    if (buttons == "OkCancel") dialog.buttons = shell::MessageDialog::Buttons::OkCancel;
    if (buttons == "YesNo") dialog.buttons = shell::MessageDialog::Buttons::YesNo;
    auto app = ctx.call().webview.app;
    auto answered = co_await ctx.blocking([&] { return app->dialogs().message(dialog); });
    if (!answered) co_return std::unexpected(answered.error());
    if (!*answered) co_return std::unexpected(answered->error());
    // true means the affirmative button, Yes or Ok. With OkCancel, false answers "Cancel"; with
    // the single Ok button the answer is "Ok" whatever came back.
    bool yes = **answered;
    if (dialog.buttons == shell::MessageDialog::Buttons::YesNo) co_return Json(yes ? "Yes" : "No");
    if (dialog.buttons == shell::MessageDialog::Buttons::OkCancel) co_return Json(yes ? "Ok" : "Cancel");
    co_return Json("Ok");
  });
}

// alert shows a message without waiting; confirm asks with Ok and Cancel and
// resolves to true exactly for Ok.
constexpr std::string_view kPageScript = R"JS((function () {
  const internals = window.__QUILLMOR_INTERNALS__;
  if (!internals) return;
  window.alert = function (message) {
    internals.invoke("plugin:dialog|message", { message: String(message) }).catch(() => {});
  };
  window.confirm = function (message) {
    return internals.invoke("plugin:dialog|message", { message: String(message), buttons: "OkCancel" })
      .then((answer) => answer === "Ok", () => false);
  };
})();)JS";
}  // namespace

// There is no setup hook; the page script goes to the framework along with the three commands.
shell::Plugin dialog_plugin() {
  return shell::Plugin{.name = "dialog",
                       .setup = nullptr,
                       .commands = {{"plugin:dialog|open", open},
                                    {"plugin:dialog|save", save},
                                    {"plugin:dialog|message", message}},
                       .page_script = std::string(kPageScript)};
}

}  // namespace quillmor::plugins
