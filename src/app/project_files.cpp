/*
 * Checks a candidate path and returns its canonical absolute form only when it names an existing
 * regular file with a project extension and its text passes the safe-path check. Paths come from
 * the program's arguments after the program name, or from the file URLs of an opened event.
 * Accepted paths from an event are admitted to the file-system scope and queued under the queue's
 * mutex. Startup can admit the queued paths again with allow_pending_project_paths. The page
 * empties the queue in one take, oldest first.
 */
#include "app/project_files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include "core/file_url.h"
#include "core/paths.h"
#include "core/text.h"

namespace quillmor::app {

std::optional<std::string> accept_project_path(std::string path, const std::filesystem::path& base) {
  if (!core::has_project_extension(path)) return std::nullopt;
  // A relative path is joined to base; events pass "/", so a relative path there resolves from the
  // root.
  if (!path.starts_with('/')) path = (base / path).string();
  char resolved[PATH_MAX];
  // realpath fails on a missing file or a broken link, so such a path is refused here.
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  struct stat info {};
  if (::stat(resolved, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Checked again on the resolved name: a link named with a project extension can point to a file
  // without one.
  if (!core::has_project_extension(resolved)) return std::nullopt;
  std::string text = core::utf8_lossy(resolved);
  if (!core::is_safe_project_path(text)) return std::nullopt;
  return text;
}

std::vector<std::string> project_paths_from_args(const std::vector<std::string>& args,
                                                 const std::filesystem::path& base) {
  std::vector<std::string> accepted;
  // Index 0 is the program name; each later argument may be a file URL or a plain path.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (auto path = accept_project_path(core::path_from_file_url(args[i]), base)) accepted.push_back(std::move(*path));
  return accepted;
}

void allow_pending_project_paths(shell::App& app) {
  auto pending = app.states().get<PendingProjectPaths>();
  if (!pending) return;
  std::lock_guard lock(pending->mutex);
  for (const auto& path : pending->queue) app.fs_scope().allow_file(path);
}

void handle_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::Opened) return;
  std::vector<std::string> accepted;
  for (const auto& url : event.urls) {
    auto local = core::local_path_of_file_url(url);
    if (!local) continue;
    if (auto path = accept_project_path(std::move(*local), "/")) accepted.push_back(std::move(*path));
  }
  if (!accepted.empty()) {
    // With no PendingProjectPaths state, accepted paths are neither admitted nor queued, yet the
    // page is still told.
    if (auto pending = app.states().get<PendingProjectPaths>()) {
      std::lock_guard lock(pending->mutex);
      for (auto& path : accepted) {
        app.fs_scope().allow_file(path);
        pending->queue.push_back(std::move(path));
      }
    }
    (void)app.emit("open-project-files", nullptr);
  }
  if (auto main = app.window("main")) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  }
}

core::Json take_pending_project_paths(PendingProjectPaths& pending) {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(pending.mutex);
    // The queue is swapped out under the lock and the JSON built after it is released, so the lock
    // is held only for the swap.
    taken.swap(pending.queue);
  }
  core::Json answer = core::Json::array();
  for (auto& path : taken) answer.push_back(std::move(path));
  return answer;
}

}  // namespace quillmor::app
