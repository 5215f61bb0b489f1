/*
 * Finds or installs the uv tool, finds the sidecar's Python project, and builds the uv command
 * line and environment that the Python server children run with. resolve_uv tries an explicit
 * variable, then PATH, then the application's own copy under the runtime folder. If that copy is
 * missing, it downloads and runs the installer script while holding a process-wide mutex.
 * sidecar_project_dir tries each candidate folder through check_project_dir, which canonicalises
 * the path and requires pyproject.toml. Callers take uv_command, add their own arguments, then
 * call scrub_python_environment so library and Python paths inherited from APPDIR entries stay out
 * of the child.
 */
#include "servers/uv_project.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_error.h"
#include "core/random.h"
#include "core/secret_redaction.h"
#include "core/text.h"
#include "servers/child_supervision.h"
#include "servers/release_locations.h"

#ifndef QUILLMOR_SIDECAR_DEV_DIR
#error "QUILLMOR_SIDECAR_DEV_DIR names the Python project of this source tree"
#endif

namespace quillmor::servers {

namespace {

namespace fs = std::filesystem;

// An unset variable and one whose value is not valid UTF-8 both give none, so callers treat them
// alike.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Any file type counts, folders included; stat follows links, so a link counts only when its
// target exists.
bool has_metadata(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Needs a regular file with at least one execute bit (owner, group or other); it does not check
// that this user may run it.
bool is_executable_file(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// uv installations share R/uv-bin and the installer path: one at a time.
std::mutex& uv_install_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct Captured {
  runtime::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the command to its end, reading both pipes as they fill.
std::expected<Captured, std::string> run_captured(const runtime::ChildCommand& command) {
  auto spawned = runtime::ChildProcess::spawn(command);
  if (!spawned) return std::unexpected(spawned.error());
  Captured captured;
  // Both pipes are drained in one poll loop rather than one after the other, so a child that fills
  // its stderr pipe cannot stall while stdout is being read.
  pollfd fds[2] = {{spawned->take_stdout(), POLLIN, 0}, {spawned->take_stderr(), POLLIN, 0}};
  std::string* sinks[2] = {&captured.out, &captured.err};
  char buffer[8192];
  // The loop ends once both pipes are closed, or on a poll error other than EINTR; any pipe still
  // open is closed after the loop.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // One read per ready pipe per round; zero bytes (end of file) or an error other than EINTR
      // closes that pipe, and EINTR retries on the next poll.
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  // The exit status is read only after the output is fully collected.
  auto status = spawned->wait();
  if (!status) return std::unexpected(status.error());
  captured.status = *status;
  return captured;
}

std::expected<fs::path, std::string> install_uv(shell::App& app, const fs::path& runtime) {
  fs::path bin = runtime / "uv-bin";
  fs::path uv = bin / "uv";
  std::error_code error;
  // An existing folder is not an error, so a repeated install reuses uv-bin.
  fs::create_directories(bin, error);
  if (error) return std::unexpected("Could not create uv cache directory: " + core::os_error_text(error));

  auto locations = release_locations(app);
  auto body = download_program(locations, locations.uv_installer_base + "/install.sh",
                               {"Could not download uv installer: ", "uv installer download failed with status ",
                                "Could not read uv installer: "});
  if (!body) return std::unexpected(body.error());

  auto cache = app.dir(shell::AppDir::Cache);
  if (!cache) return std::unexpected("Could not resolve app cache directory: " + cache.error());
  fs::path installers = *cache / "installers";
  fs::create_directories(installers, error);
  if (error) return std::unexpected("Could not create installer cache directory: " + core::os_error_text(error));
  std::string script(body->begin(), body->end());
  fs::path script_path = installers / "uv-install.sh";
  // Replaces whatever is there, never writing through a link.
  fs::remove(script_path, error);
  // O_EXCL with O_NOFOLLOW makes the open fail if anything, a link included, appeared after the
  // removal, instead of writing through it; sh reads the script, so mode 0600 needs no execute
  // bit.
  int fd = ::open(script_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  // errno is saved before close can change it; when open failed, this is open's errno.
  int write_errno = errno;
  if (fd >= 0) ::close(fd);
  if (!written) {
    fs::remove(script_path, error);
    return std::unexpected("Could not write uv installer: " + core::os_error_text(write_errno));
  }

  runtime::ChildCommand command;
  command.program = "sh";
  command.args = {script_path.string()};
  // Points the installer at uv-bin, the folder that resolve_uv later checks for its own copy.
  command.set_env("UV_UNMANAGED_INSTALL", bin.string());
  auto ran = run_captured(command);
  // The script is removed whether or not it ran.
  fs::remove(script_path, error);
  if (!ran) return std::unexpected("Could not run uv installer: " + ran.error());
  // The error text prefers stderr and falls back to stdout when stderr is empty, with credentials
  // redacted.
  if (!ran->status.success())
    return std::unexpected("uv installer failed: " +
                           core::redact_credentials(core::utf8_lossy(ran->err.empty() ? ran->out : ran->err)));
  // A successful exit is not enough; uv must exist at the path that resolve_uv checks.
  if (!has_metadata(uv)) return std::unexpected("uv installer did not create " + uv.string());
  return uv;
}

}  // namespace

std::expected<fs::path, std::string> resolve_uv(shell::App& app) {
  // QUILLMOR_UV only has to exist, while PATH candidates must be executable regular files.
  if (auto named = env_text("QUILLMOR_UV"); named && has_metadata(*named)) return fs::path(*named);
  if (auto path = env_text("PATH")) {
    std::string_view list(*path);
    while (true) {
      auto colon = list.find(':');
      // Example: PATH "/usr/bin::/opt" checks "/usr/bin/uv", then "uv" relative to the working
      // folder (the empty entry), then "/opt/uv".
      fs::path candidate = fs::path(std::string(list.substr(0, colon))) / "uv";
      if (is_executable_file(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  auto runtime = runtime_dir(app);
  if (!runtime) return std::unexpected(runtime.error());
  // The lock covers both the check and the install, so a caller that waited here finds the first
  // caller's uv and does not install it again.
  std::lock_guard lock(uv_install_mutex());
  if (fs::path own = *runtime / "uv-bin" / "uv"; has_metadata(own)) return own;
  return install_uv(app, *runtime);
}

std::expected<fs::path, std::string> check_project_dir(const fs::path& candidate) {
  std::error_code error;
  fs::path canonical = fs::canonical(candidate, error);
  if (error) return std::unexpected("Could not resolve sidecar project path: " + core::os_error_text(error));
  if (!has_metadata(canonical / "pyproject.toml"))
    return std::unexpected("Could not find Quillmor sidecar project at " + canonical.string());
  return canonical;
}

std::expected<fs::path, std::string> sidecar_project_dir(shell::App& app) {
  // When the variable is set, its result is returned even on failure, and no other location is
  // tried.
  if (auto named = env_text("QUILLMOR_SIDECAR_PROJECT_DIR")) return check_project_dir(*named);
  if (auto resources = app.dir(shell::AppDir::Resource)) {
    fs::path level = *resources;
    // Five rounds, each trying level/backend/quillmor_server and then level/quillmor_server: the
    // resource folder, then resource/_up_, up to four "_up_" steps deep.
    for (int i = 0; i < 5; ++i) {
      for (const char* sub : {"backend/quillmor_server", "quillmor_server"})
        if (auto found = check_project_dir(level / sub)) return found;
      level /= "_up_";
    }
  }
  return check_project_dir(QUILLMOR_SIDECAR_DEV_DIR);
}

std::string random_session_token() { return core::random_hex(16); }

std::optional<std::string> inherited_path_list(const std::string& name) {
  auto value = env_text(name.c_str());
  if (!value) return std::nullopt;
  auto appdir = env_text("APPDIR");
  // Without APPDIR, or with an empty one, the value is returned unchanged.
  if (!appdir || appdir->empty()) return value;
  std::string kept;
  bool any = false;
  std::string_view list(*value);
  while (true) {
    auto colon = list.find(':');
    auto piece = list.substr(0, colon);
    // Plain text prefix test. Example: APPDIR=/tmp/app and "/tmp/app/usr/lib:/usr/lib" give
    // "/usr/lib"; a list made only of APPDIR entries gives none.
    if (!piece.starts_with(*appdir)) {
      if (any) kept += ':';
      kept += piece;
      any = true;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  if (!any) return std::nullopt;
  return kept;
}

void scrub_python_environment(runtime::ChildCommand& command) {
  command.remove_env("PYTHONHOME");
  for (const char* name : {"LD_LIBRARY_PATH", "PYTHONPATH"}) {
    // A value that the caller set on the command is left as it is.
    if (command.sets_env(name)) continue;
    if (auto inherited = inherited_path_list(name)) command.set_env(name, *inherited);
    else command.remove_env(name);
  }
  command.new_process_group = true;
}

runtime::ChildCommand uv_command(const UvSetup& setup, const std::string& environment_folder) {
  runtime::ChildCommand command;
  command.program = setup.uv.string();
  command.args = {"run", "--frozen", "--project", setup.project.string(), "--python", "3.12"};
  command.working_dir = setup.project;
  command.set_env("QUILLMOR_UV", setup.uv.string());
  command.set_env("QUILLMOR_RUNTIME_DIR", setup.runtime.string());
  command.set_env("UV_CACHE_DIR", (setup.runtime / "uv-cache").string());
  command.set_env("UV_PYTHON_INSTALL_DIR", (setup.runtime / "uv-python").string());
  // Each server gets its own virtual environment folder under the runtime folder while sharing the
  // uv cache and the Python installs.
  command.set_env("UV_PROJECT_ENVIRONMENT", (setup.runtime / environment_folder).string());
  return command;
}

}  // namespace quillmor::servers
