/*
 * Builds the table of built-in commands the webview can call: destroying and listing windows, the
 * path commands and closing a resource. Each entry wraps a shared body in commands::invoke_sync,
 * which hands it an ArgReader. The body reads its arguments, checks a.failed() once after reading,
 * and returns JSON or an error message. The table is built on the first call and kept in a
 * function-local static.
 */
#include "plugins/core_commands.h"

#include <filesystem>

#include "commands/command_wrappers.h"
#include "plugins/base_directories.h"
#include "plugins/resource_table.h"

namespace quillmor::plugins {

namespace {
using commands::ArgReader;
using commands::Outcome;
using core::Json;
namespace fs = std::filesystem;

Outcome window_command(ArgReader& a, shell::App& app, std::string_view name) {
  if (name == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& window : app.windows()) labels.push_back(window->label());
    return labels;
  }
  // Without a "label" argument the calling webview's own window is meant.
  auto label = a.optional_text("label").value_or(a.webview_label());
  if (a.failed()) return commands::argument_failure(a);
  auto window = app.window(label);
  if (!window) return std::unexpected("window not found: " + label);
  if (auto destroyed = window->destroy(); !destroyed) return std::unexpected(destroyed.error());
  return Json(nullptr);
}

std::string text(const fs::path& path) { return path.string(); }

Outcome path_command(ArgReader& a, shell::App& app, std::string_view name) {
  if (name == "resolve_directory") {
    auto directory = a.text("directory");
    auto below = a.optional_text("path");
    if (a.failed()) return commands::argument_failure(a);
    auto folder = base_directory(app, directory);
    if (!folder) return std::unexpected(folder.error());
    // An absolute "path" replaces the folder, as operator/ does.
    return Json(text(below ? *folder / *below : *folder));
  }
  if (name == "join" || name == "resolve") {
    auto parts = a.text_list("paths");
    if (a.failed()) return commands::argument_failure(a);
    // "resolve" starts at the process's working directory and "join" at an empty path; an absolute
    // part discards what came before it, e.g. ["a","/b"] gives "/b".
    fs::path joined = name == "resolve" ? fs::current_path() : fs::path();
    for (const auto& part : parts) joined /= part;
    // ["a", "../b"] joins to "a/../b", which normalises to "b".
    return Json(text(joined.lexically_normal()));
  }
  // Every command below reads "path"; "is_absolute", and any other name, ends at the last line.
  auto path = fs::path(a.text("path"));
  if (a.failed()) return commands::argument_failure(a);
  if (name == "normalize") return Json(text(path.lexically_normal()));
  if (name == "dirname") {
    if (!path.has_parent_path()) return std::unexpected(std::string("Path has no parent"));
    // "a" has no parent and fails, while "/a" gives "/".
    return Json(text(path.parent_path()));
  }
  if (name == "extname") {
    // std::filesystem gives ".bashrc" no extension, so it fails here.
    if (!path.has_extension()) return std::unexpected(std::string("Path has no extension"));
    // The dot is dropped: "a.tar.gz" gives "gz".
    return Json(path.extension().string().substr(1));
  }
  if (name == "basename") {
    auto base = path.filename().string();
    auto ext = a.optional_text("ext");
    // `ext` is removed only as a suffix: "file.txt" with ".txt" gives "file", and an `ext` equal
    // to the whole name gives "".
    if (ext && base.ends_with(*ext)) base.erase(base.size() - ext->size());
    return Json(base);
  }
  return Json(path.is_absolute());
}
}  // namespace

const shell::PluginCommands& core_commands() {
  // Each window and path command reads its arguments in one body, by name.
  using Body = Outcome (*)(ArgReader&, shell::App&, std::string_view);
  // `name` views a string literal, so it outlives every call of the returned handler.
  auto run = [](Body body, std::string_view name) {
    return [body, name](shell::CommandCall& call) {
      // The app is read from the call each time the command runs.
      commands::invoke_sync(call, [&](ArgReader& a) { return body(a, *call.webview.app, name); });
    };
  };
  static const shell::PluginCommands commands = {
      {"plugin:window|destroy", run(window_command, "destroy")},
      {"plugin:window|get_all_windows", run(window_command, "get_all_windows")},
      {"plugin:path|resolve_directory", run(path_command, "resolve_directory")},
      {"plugin:path|join", run(path_command, "join")},
      {"plugin:path|resolve", run(path_command, "resolve")},
      {"plugin:path|normalize", run(path_command, "normalize")},
      {"plugin:path|dirname", run(path_command, "dirname")},
      {"plugin:path|extname", run(path_command, "extname")},
      {"plugin:path|basename", run(path_command, "basename")},
      {"plugin:path|is_absolute", run(path_command, "is_absolute")},
      {"plugin:resources|close", [](shell::CommandCall& call) {
         commands::invoke_sync(call, [app = call.webview.app](ArgReader& a) -> Outcome {
           auto rid = a.u32("rid");
           if (a.failed()) return commands::argument_failure(a);
           // A `rid` that close does not accept is answered with invalid_resource's message.
           if (!resource_table(*app).close(rid)) return std::unexpected(invalid_resource(rid));
           return Json(nullptr);
         });
       }},
  };
  return commands;
}

}  // namespace quillmor::plugins
