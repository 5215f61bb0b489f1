#include "servers/jupyter_server.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "core/os_error.h"
#include "servers/child_output_log.h"
#include "servers/child_supervision.h"
#include "servers/port_listeners.h"
#include "servers/uv_project.h"

namespace quillmor::servers {

namespace {

namespace fs = std::filesystem;

constexpr int kProbes = 240;
// The uv project environment of the notebook server, in the runtime folder.
constexpr char kEnvironmentFolder[] = "jupyter-server";
const char* const kSeedNotebooks[] = {"Welcome.ipynb", "Explore_Quillmor.ipynb"};
constexpr char kPortTaken[] =
    "Another program holds port 8766, so the notebook server cannot start. Quit that program (it may be a notebook "
    "server left running by an earlier session) and try again.";

std::string base_url() { return "http://127.0.0.1:" + std::to_string(kJupyterPort); }

// Seeds missing example notebooks and renews the library module; failures
// here only cost a convenience, so they are passed over (the library folder
// with a warning).
void prepare_notebook_folders(const fs::path& project, const fs::path& notebooks, const fs::path& library) {
  std::error_code error;
  for (const char* name : kSeedNotebooks) {
    struct stat info;
    if (::stat((notebooks / name).c_str(), &info) == 0) continue;
    fs::copy_file(project / "notebook_examples" / name, notebooks / name, error);
  }
  fs::create_directories(library, error);
  if (error)
    std::fprintf(stderr,
                 "Jupyter: could not create the notebook library directory %s (%s); `import quillmor` will not "
                 "resolve in notebooks.\n",
                 library.c_str(), core::os_error_text(error).c_str());
  fs::copy_file(project / "notebook_client.py", library / "quillmor.py", fs::copy_options::overwrite_existing, error);
}

// Ready once the server answers "/api/status" with the token. The token is
// only ever sent when every listener on the port belongs to the process
// group of the child started here: a program that held the port before the
// start, or took it while the server was starting, never receives it, and
// the start fails naming it.
std::expected<void, std::string> wait_for_jupyter_ready(const std::string& token, runtime::ChildProcess& child,
                                                        ChildOutputLog& log) {
  auto probe = readiness_probe_client();
  if (!probe) return std::unexpected("Could not build HTTP client: " + probe.error());
  for (int i = 0; i < kProbes; ++i) {
    PortHolder holder = port_holder(kJupyterPort, child.pid());
    if (holder == PortHolder::Other) return std::unexpected(std::string(kPortTaken));
    auto waited = child.try_wait();
    if (!waited) return std::unexpected("Could not inspect Jupyter process: " + waited.error());
    if (*waited)
      return std::unexpected(startup_failure_message(
          "Jupyter server exited before it was ready (exit status: " + (*waited)->code_or_signal() + ").", log));
    if (holder == PortHolder::Group &&
        probe_ok(*probe, base_url() + "/api/status", {{"Authorization", "token " + token}}))
      return {};
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return std::unexpected(startup_failure_message("Jupyter server did not become ready in time.", log));
}

// Whether `pid` is a notebook server this program started from the runtime
// folder `runtime` (in this run or an earlier one): a process of this user
// whose environment names that folder's notebook environment, as the
// start gives it. Another program on the port is never taken for one.
bool own_notebook_server(pid_t pid, const fs::path& runtime) {
  return process_environment_holds(pid, "UV_PROJECT_ENVIRONMENT=" + (runtime / kEnvironmentFolder).string());
}

// Ends a notebook server of this program that listens on the port without
// being recorded (left behind by a program that ended), and waits for the
// port to be released. Nothing is ever sent to it.
void clear_leftover_notebook_server(const fs::path& runtime) {
  if (end_own_listeners(kJupyterPort, [&](pid_t pid) { return own_notebook_server(pid, runtime); }))
    (void)wait_for_port_free(kJupyterPort);
}

}  // namespace

core::Json JupyterServerInfo::to_json() const {
  core::Json json = core::Json::object();
  json["url"] = url;
  json["port"] = port;
  json["token"] = token;
  return json;
}

std::string jupyter_python_path(const std::string& library_folder) {
  auto inherited = inherited_path_list("PYTHONPATH");
  if (inherited && !inherited->empty()) return library_folder + ":" + *inherited;
  return library_folder;
}

std::expected<JupyterServerInfo, std::string> start_jupyter_server(shell::App& app) {
  auto state = managed_state<JupyterServerState>(app);
  std::lock_guard startup(state->startup);
  {
    std::lock_guard process(state->process_mutex);
    if (state->child) {
      auto waited = state->child->try_wait();
      if (!waited) return std::unexpected("Could not inspect Jupyter process: " + waited.error());
      if (!*waited) {
        std::lock_guard token(state->token_mutex);
        return JupyterServerInfo{base_url(), kJupyterPort, state->token.value_or("")};
      }
      stop_group_child(state->child);
    }
  }

  auto runtime = runtime_dir(app);
  if (!runtime) return std::unexpected(runtime.error());
  clear_leftover_notebook_server(*runtime);
  (void)wait_for_port_free(kJupyterPort);  // the server is told not to try other ports either way
  auto uv = resolve_uv(app);
  if (!uv) return std::unexpected(uv.error());
  auto project = sidecar_project_dir(app);
  if (!project) return std::unexpected(project.error());

  fs::path notebooks = *runtime / "notebooks";
  fs::path library = *runtime / "notebook-lib";
  std::error_code error;
  fs::create_directories(notebooks, error);
  if (error)
    return std::unexpected("Could not create the notebooks directory " + notebooks.string() + ": " +
                           core::os_error_text(error));
  prepare_notebook_folders(*project, notebooks, library);

  std::string token = random_session_token();
  runtime::ChildCommand command = uv_command({*uv, *project, *runtime}, kEnvironmentFolder);
  command.args.insert(command.args.end(),
                      {"--extra", "notebook", "jupyter", "lab", "--no-browser",
                       "--config=" + (*project / "jupyter_server_config.py").string(), "--ServerApp.ip=127.0.0.1",
                       "--ServerApp.port=" + std::to_string(kJupyterPort), "--ServerApp.port_retries=0",
                       "--ServerApp.root_dir=" + notebooks.string()});
  command.set_env("PYTHONPATH", jupyter_python_path(library.string()));
  command.set_env("JUPYTER_TOKEN", token);
  scrub_python_environment(command);
  auto spawned = runtime::ChildProcess::spawn(command);
  if (!spawned) return std::unexpected("Could not start Jupyter server: " + spawned.error());
  runtime::ChildProcess child = std::move(*spawned);

  {
    auto log = capture_child_output(child);
    if (auto ready = wait_for_jupyter_ready(token, child, *log); !ready) {
      terminate_process_group(child);
      close_child_pipes(child);
      return std::unexpected(ready.error());
    }
  }
  {
    std::lock_guard process(state->process_mutex);
    stop_group_child(state->child);
    state->child.emplace(std::move(child));
  }
  std::lock_guard token_lock(state->token_mutex);
  state->token = token;
  return JupyterServerInfo{base_url(), kJupyterPort, token};
}

std::expected<void, std::string> stop_jupyter_server(shell::App& app) {
  auto state = managed_state<JupyterServerState>(app);
  // A stop does not wait for a start: a start under way records its server
  // afterwards, and only a stop that finds none under way clears a leftover.
  std::unique_lock startup(state->startup, std::try_to_lock);
  ChildSlot taken;
  {
    std::lock_guard process(state->process_mutex);
    taken.swap(state->child);
  }
  stop_group_child(taken);
  {
    std::lock_guard token(state->token_mutex);
    state->token.reset();
  }
  if (startup.owns_lock()) {
    if (auto runtime = runtime_dir(app)) clear_leftover_notebook_server(*runtime);
    else std::fprintf(stderr, "Jupyter: skipping the port %d backstop (%s).\n", kJupyterPort, runtime.error().c_str());
  }
  return {};
}

}  // namespace quillmor::servers
