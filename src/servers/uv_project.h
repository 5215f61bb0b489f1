#pragma once
// What the two Python servers share: finding or installing uv, finding the
// product's Python project, per-run random tokens, and the uv command line
// and environment every uv child gets ("uv run --frozen --project P
// --python 3.12 ..." in its own process group, with a cleaned Python
// environment).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/child_process.h"
#include "shell/app.h"

namespace quillmor::servers {

// QUILLMOR_UV when something exists there, else the first executable uv on
// PATH, else the application's own installation under the runtime folder,
// installing it (once at a time) when it is missing.
std::expected<std::filesystem::path, std::string> resolve_uv(shell::App& app);

// QUILLMOR_SIDECAR_PROJECT_DIR (final when set), else backend/quillmor_server
// or quillmor_server under the resource folder (up to five "_up_" levels),
// else the development location of this source tree.
std::expected<std::filesystem::path, std::string> sidecar_project_dir(shell::App& app);
// The canonical path of `candidate` when it holds pyproject.toml.
std::expected<std::filesystem::path, std::string> check_project_dir(const std::filesystem::path& candidate);

// 32 lower-case hexadecimal digits from 16 secure random bytes.
std::string random_session_token();

// The value of a ':'-separated variable of the application's own without the
// entries that begin with APPDIR's value; none when nothing is left.
std::optional<std::string> inherited_path_list(const std::string& name);

// Removes PYTHONHOME; LD_LIBRARY_PATH and PYTHONPATH (unless the command sets
// them) become their inherited_path_list; the child will lead its own
// process group.
void scrub_python_environment(runtime::ChildCommand& command);

// The shared uv command: "run --frozen --project P --python 3.12", working
// folder P, QUILLMOR_UV and the runtime folders set; the caller adds the
// server's own arguments and variables, then scrub_python_environment.
struct UvSetup {
  std::filesystem::path uv;
  std::filesystem::path project;
  std::filesystem::path runtime;
};
runtime::ChildCommand uv_command(const UvSetup& setup, const std::string& environment_folder);

}  // namespace quillmor::servers
