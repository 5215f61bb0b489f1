#include "servers/sidecar_server.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "core/crypto.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "net/url_fetch.h"
#include "servers/child_output_log.h"
#include "servers/child_supervision.h"
#include "servers/port_listeners.h"
#include "servers/uv_project.h"

namespace quillmor::servers {

namespace {

using std::chrono::milliseconds;

constexpr int kProbes = 180;
constexpr char kTokenHeader[] = "x-quillmor-token";

std::string base_url() { return "http://127.0.0.1:" + std::to_string(kSidecarPort); }

SidecarServerInfo info() { return {base_url(), kSidecarPort, sidecar_session_token()}; }

std::string host_list_or_any(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !core::is_valid_utf8(value) || core::trim_white_space(value).empty()) return "*";
  return value;
}

// The answer a holder of `token` gives to `challenge`.
std::string token_proof(std::string_view token, std::string_view challenge) {
  return core::hex_lower(core::hmac_sha256(core::as_bytes(token), core::as_bytes(challenge)));
}

// Whether the listener holds this run's token, asked without sending it: it
// must answer a fresh random challenge with the challenge's HMAC under the
// token. Any other program on the port (one that answers 200 to everything
// included) fails, and the token is only ever sent to a server that passed.
bool proves_run_token() {
  auto client = readiness_probe_client();
  if (!client) return false;
  std::string challenge = core::random_hex(32);
  net::HttpRequest request;
  request.url = base_url() + "/token-proof?challenge=" + challenge;
  auto response = client->send(std::move(request));
  if (!response || response->status() < 200 || response->status() > 299) return false;
  auto body = net::read_body_capped(*response, 1024);
  if (!body) return false;
  auto answer = core::parse_json(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!answer || !answer->is_object() || !answer->contains("proof") || !(*answer)["proof"].is_string()) return false;
  return core::constant_time_equal((*answer)["proof"].get<std::string>(),
                                   token_proof(sidecar_session_token(), challenge));
}

void wait_for_sidecar_gone() {
  for (int i = 0; i < 20 && sidecar_health_ok(base_url()); ++i) std::this_thread::sleep_for(milliseconds(100));
}

// Whether `pid` is a processing server of this program's user: one of
// another user is never ended, whatever its command line says.
bool own_sidecar_process(pid_t pid) { return process_of_this_user(pid) && process_command_matches(pid); }

// Whether a program other than the processing server listens on its port:
// no listener there is a server of this user (a listener this user cannot
// inspect is none either).
bool foreign_program_on_port() {
  for (pid_t pid : listening_processes(kSidecarPort))
    if (own_sidecar_process(pid)) return false;
  return true;
}

// Why a start cannot use the port: another program holds it, or a
// processing server of an earlier session does.
std::string port_taken_message() {
  if (foreign_program_on_port())
    return "Another program holds port 8765 and does not accept this session's token, so the processing server "
           "cannot start. Quit that program and try again.";
  return "A Quillmor processing server from a previous session is still running on port 8765 but does not accept "
         "this session's token. Quit any stray Quillmor processes and try again.";
}

}  // namespace

core::Json SidecarServerInfo::to_json() const {
  core::Json json = core::Json::object();
  json["baseUrl"] = base_url;
  json["port"] = port;
  json["token"] = token;
  return json;
}

const std::string& sidecar_session_token() {
  static const std::string token = random_session_token();
  return token;
}

bool sidecar_health_ok(const std::string& base) {
  auto client = readiness_probe_client();
  return client && probe_ok(*client, base + "/health");
}

bool process_command_matches(pid_t pid) {
  runtime::ChildCommand command;
  command.program = "/bin/ps";
  command.args = {"-ww", "-o", "command=", "-p", std::to_string(pid)};
  command.pipe_stderr = false;
  auto child = runtime::ChildProcess::spawn(command);
  if (!child) return false;
  std::string out;
  int fd = child->take_stdout();
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  auto status = child->wait();
  if (!status || !status->success()) return false;
  return core::utf8_lossy(out).find(kSidecarModule) != std::string::npos;
}

void kill_stale_sidecar() { (void)end_own_listeners(kSidecarPort, own_sidecar_process); }

std::expected<SidecarServerInfo, std::string> start_quillmor_sidecar(shell::App& app) {
  auto state = managed_state<SidecarServerState>(app);
  std::lock_guard lifecycle(state->lifecycle);
  {
    std::lock_guard process(state->mutex);
    if (state->child) {
      auto waited = state->child->try_wait();
      if (!waited) return std::unexpected("Could not inspect sidecar process: " + waited.error());
      if (!*waited) return info();
      stop_group_child(state->child);
    }
  }

  if (sidecar_health_ok(base_url())) {
    if (proves_run_token()) return info();  // our own server, from before: adopted
    kill_stale_sidecar();
    if (!wait_for_port_free(kSidecarPort)) return std::unexpected(port_taken_message());
  }

  auto uv = resolve_uv(app);
  if (!uv) return std::unexpected(uv.error());
  auto project = sidecar_project_dir(app);
  if (!project) return std::unexpected(project.error());
  auto runtime = runtime_dir(app);
  if (!runtime) return std::unexpected(runtime.error());

  runtime::ChildCommand command = uv_command({*uv, *project, *runtime}, "sidecar-server");
  command.args.insert(command.args.end(), {"--extra", "ml", "--extra", "postgis", "--extra", "mssql", "uvicorn",
                                           std::string(kSidecarModule) + ":app", "--host", "127.0.0.1", "--port",
                                           std::to_string(kSidecarPort)});
  command.set_env("QUILLMOR_SIDECAR_TOKEN", sidecar_session_token());
  command.set_env("QUILLMOR_POSTGIS_HOSTS", host_list_or_any("QUILLMOR_POSTGIS_HOSTS"));
  command.set_env("QUILLMOR_MSSQL_HOSTS", host_list_or_any("QUILLMOR_MSSQL_HOSTS"));
  command.set_env("QUILLMOR_MSSQL_DESKTOP_AUTH", "1");
  scrub_python_environment(command);
  auto spawned = runtime::ChildProcess::spawn(command);
  if (!spawned) return std::unexpected("Could not start Quillmor sidecar: " + spawned.error());
  runtime::ChildProcess child = std::move(*spawned);

  {
    auto log = capture_child_output(child);
    std::optional<std::string> failure;
    bool ready = false;
    for (int i = 0; i < kProbes && !failure && !ready; ++i) {
      auto waited = child.try_wait();
      if (!waited) {
        failure = "Could not inspect sidecar process: " + waited.error();
      } else if (*waited) {
        failure = startup_failure_message(
            "Quillmor sidecar exited before it was ready: " + (*waited)->describe(), *log);
      } else if (!sidecar_health_ok(base_url())) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      } else if (proves_run_token()) {
        // Ready only when the listener proves the run's token, which only
        // the server started here holds: another program that took the port
        // meanwhile is never adopted, so the page never sends it the token.
        ready = true;
      } else if (port_holder(kSidecarPort, child.pid()) != PortHolder::Group) {
        failure = port_taken_message();
      } else {
        // Its own server, too slow to prove the token this time: asked again.
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
    if (!ready && !failure) failure = startup_failure_message("Quillmor sidecar did not become ready in time.", *log);
    if (failure) {
      terminate_process_group(child);
      close_child_pipes(child);
      return std::unexpected(*failure);
    }
  }
  std::lock_guard process(state->mutex);
  state->child.emplace(std::move(child));
  return info();
}

std::expected<void, std::string> stop_quillmor_sidecar(shell::App& app) {
  auto state = managed_state<SidecarServerState>(app);
  std::lock_guard lifecycle(state->lifecycle);
  ChildSlot taken;
  {
    std::lock_guard process(state->mutex);
    taken.swap(state->child);
  }
  stop_group_child(taken);
  // Only a server that proves it holds the token is asked (with the token)
  // to shut down; anything else on the port is cleared by its command line.
  if (sidecar_health_ok(base_url()) && proves_run_token()) {
    if (auto client = readiness_probe_client()) {
      net::HttpRequest request;
      request.method = "POST";
      request.url = base_url() + "/shutdown";
      request.headers = {{kTokenHeader, sidecar_session_token()}};
      (void)client->send(std::move(request));
    }
    wait_for_sidecar_gone();
    // A server that stopped answering may still be shutting down, or too
    // busy to answer in time: the stop is done when its port is released,
    // so a start right after it finds the port free.
    if (!wait_for_port_free(kSidecarPort)) kill_stale_sidecar();
  }
  if (sidecar_health_ok(base_url())) {
    kill_stale_sidecar();
    wait_for_sidecar_gone();
  }
  if (sidecar_health_ok(base_url())) {
    if (foreign_program_on_port())
      return std::unexpected("Another program holds port " + std::to_string(kSidecarPort) +
                             "; it is not the Quillmor processing server and was left running.");
    return std::unexpected("Quillmor sidecar is still running on port " + std::to_string(kSidecarPort) + ".");
  }
  return {};
}

}  // namespace quillmor::servers
