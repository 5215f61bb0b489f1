#pragma once
// Project files handed to the application: named on the command line at
// start, or opened through the system while it runs. Both end in one queue
// that the page drains with `take_pending_project_paths`.
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "shell/framework.h"

namespace quillmor::app {

struct PendingProjectPaths {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::PendingProjectPaths";
  std::mutex mutex;
  std::deque<std::string> queue;  // canonical absolute paths, oldest first
};

// The checks a path passes before it is queued: project extension, existing
// regular file (after resolving links against `base`), canonical text safe.
std::optional<std::string> accept_project_path(std::string path, const std::filesystem::path& base);

// The accepted project paths among the arguments after the program name.
std::vector<std::string> project_paths_from_args(const std::vector<std::string>& args,
                                                 const std::filesystem::path& base);

// A project file handed over by the system is the user's choice, as a picked
// file is: the file-system scope admits each queued path, so the page can read
// the project and save it in place.
void allow_pending_project_paths(shell::App& app);

// Queues the accepted files of an opened-URLs event, tells the page, and
// brings the main window to the front. Every other event is ignored.
void handle_run_event(shell::App& app, const shell::RunEvent& event);

// Empties the queue, oldest first.
core::Json take_pending_project_paths(PendingProjectPaths& pending);

}  // namespace quillmor::app
