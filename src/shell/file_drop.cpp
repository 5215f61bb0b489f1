/*
 * Turns a dropped text/uri-list into local paths and delivers each drag step to one page as an
 * event. On a drop, it first grants the dropped entries to the file-system and asset scopes.
 */
#include "shell/file_drop.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/file_url.h"
#include "core/paths.h"
#include "core/text.h"

namespace quillmor::shell {

std::vector<std::string> dropped_paths(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    auto end = uri_list.find('\n');
    std::string_view line = uri_list.substr(0, end);
    // A last line with no newline uses up the rest of the input and ends the loop.
    uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!core::ascii_lower(line.substr(0, 7)).starts_with("file://")) continue;
    auto path = core::local_path_of_file_url(line);
    // Relative paths, empty paths and paths containing NUL are dropped without error.
    if (!path || path->empty() || path->front() != '/' || core::holds_nul(*path)) continue;
    if (std::ranges::find(paths, *path) == paths.end()) paths.push_back(std::move(*path));
  }
  return paths;
}

namespace {
std::string_view event_of(FileDrop::Step step) {
  switch (step) {
    case FileDrop::Step::Enter: return kDragEnterEvent;
    case FileDrop::Step::Over: return kDragOverEvent;
    case FileDrop::Step::Drop: return kDragDropEvent;
    case FileDrop::Step::Leave: return kDragLeaveEvent;
  }
  // Reached only for a value outside the four listed steps.
  return kDragLeaveEvent;
}

void grant(App& app, const std::string& path) {
  std::error_code error;
  // The error_code form does not throw. A missing or unreadable path counts as not a directory and
  // is granted as a file.
  if (std::filesystem::is_directory(path, error)) {
    app.fs_scope().allow_directory(path, false);
    app.asset_scope().allow_directory(path, false);
  } else {
    app.fs_scope().allow_file(path);
    app.asset_scope().allow_file(path);
  }
}
}  // namespace

void deliver_file_drop(App& app, std::string_view webview_label, const FileDrop& drop) {
  Json payload = Json::object();
  if (drop.step == FileDrop::Step::Enter || drop.step == FileDrop::Step::Drop) payload["paths"] = drop.paths;
  payload["position"] = {{"x", drop.x}, {"y", drop.y}};
  // Grants come before the event, so the page can use the paths as soon as it receives the drop.
  if (drop.step == FileDrop::Step::Drop)
    for (const auto& path : drop.paths) grant(app, path);
  (void)app.emit_to(webview_label, event_of(drop.step), payload);
}

}  // namespace quillmor::shell
