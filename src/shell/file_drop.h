#pragma once
// Files dragged onto a web view from outside the application. The platform
// layer intercepts such drags before the web engine sees them (so the page
// is never replaced by a dropped file) and reports each step here; this turns
// a step into an event to the page of that web view, and on the drop grants
// exactly the dropped entries to the file-system plugin's scope and the
// local-file scheme's scope, as a pick in the open dialog does.
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace quillmor::shell {

inline constexpr std::string_view kDragEnterEvent = "quillmor://drag-enter";
inline constexpr std::string_view kDragOverEvent = "quillmor://drag-over";
inline constexpr std::string_view kDragDropEvent = "quillmor://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "quillmor://drag-leave";

struct FileDrop {
  enum class Step { Enter, Over, Drop, Leave } step = Step::Enter;
  std::vector<std::string> paths;  // Enter and Drop
  double x = 0, y = 0;             // in the web view, CSS pixels
};

// The local paths of a "text/uri-list": one URL a line, "#" lines skipped;
// only file URLs with no host (or "localhost") naming an absolute path
// without NUL count, in the order given, each once.
std::vector<std::string> dropped_paths(std::string_view uri_list);

// Sends the step to the page of `webview_label` as the event of its step,
// payload {"paths": [...], "position": {"x", "y"}} ("paths" for Enter and
// Drop only). A drop grants its paths first: a file itself, a folder with
// its direct entries.
void deliver_file_drop(App& app, std::string_view webview_label, const FileDrop& drop);

}  // namespace quillmor::shell
