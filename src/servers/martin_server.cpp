/*
 * Starts and stops the single Martin child recorded in the application's MartinServerState. A
 * start trims the connection string, installs the executable if needed and refuses while a
 * recorded child runs. It then makes up to three attempts, each on a fresh loopback port, polling
 * /health until Martin answers. The state's mutex is held only for the check before and the record
 * after, so a concurrent start can finish in between; the later one then ends its own child.
 */
#include "servers/martin_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/file_descriptor.h"
#include "core/os_error.h"
#include "core/text.h"
#include "servers/child_output_log.h"
#include "servers/child_supervision.h"
#include "servers/martin_install.h"

namespace quillmor::servers {

namespace {

// Each attempt probes up to 30 times, 100 ms apart, so one attempt waits about three seconds plus
// the probes' own time.
constexpr int kAttempts = 3;
constexpr int kProbes = 30;
constexpr char kAlreadyRunning[] = "A Martin server is already running. Stop it before starting a new one.";
constexpr char kCouldNotLock[] = "Could not lock Martin process state.";

// A loopback port the system chose, held until `release`.
class PortReservation {
 public:
  static std::expected<PortReservation, std::string> reserve() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("Could not reserve a local Martin port: " + core::os_error_text(errno));
    PortReservation held{core::FileDescriptor(fd)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0)
      return std::unexpected("Could not reserve a local Martin port: " + core::os_error_text(errno));
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return std::unexpected("Could not read local Martin port: " + core::os_error_text(errno));
    held.port_ = ntohs(address.sin_port);
    return held;
  }
  void release() { fd_.close(); }
  std::uint16_t port() const { return port_; }

 private:
  explicit PortReservation(core::FileDescriptor fd) : fd_(std::move(fd)) {}
  core::FileDescriptor fd_;
  std::uint16_t port_ = 0;
};

struct Started {
  runtime::ChildProcess child;
  std::uint16_t port;
};

std::expected<Started, std::string> attempt_start(const MartinBinary& binary, const std::string& connection,
                                                  const std::optional<std::string>& default_srid,
                                                  const std::vector<std::string>& secrets) {
  auto reservation = PortReservation::reserve();
  if (!reservation) return std::unexpected(reservation.error());
  std::uint16_t port = reservation->port();

  runtime::ChildCommand command;
  command.program = binary.path.string();
  command.args = {"-l", "127.0.0.1:" + std::to_string(port)};
  // The connection string goes only into the environment, never the arguments; DEFAULT_SRID is set
  // only when its trimmed value is non-empty.
  command.set_env("DATABASE_URL", connection);
  if (default_srid) {
    auto srid = core::trim_white_space(*default_srid);
    if (!srid.empty()) command.set_env("DEFAULT_SRID", std::string(srid));
  }
  // The port is freed just before spawning so that Martin itself can bind it; if another program
  // takes it in that gap, the attempt fails and the next one reserves a new port.
  reservation->release();
  auto spawned = runtime::ChildProcess::spawn(command);
  if (!spawned) return std::unexpected("Could not start Martin: " + spawned.error());
  runtime::ChildProcess child = std::move(*spawned);

  // Every failure after the spawn kills and reaps the child and closes its pipes, so no
  // half-started Martin is left running.
  auto fail = [&](std::string message) -> std::expected<Started, std::string> {
    kill_and_reap_child(child);
    close_child_pipes(child);
    return std::unexpected(std::move(message));
  };
  // Martin's output is collected with the secrets cut out and is quoted in startup failure
  // messages.
  auto log = capture_child_output(child, secrets);
  std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  auto probe = readiness_probe_client();
  if (!probe) return fail("Could not create HTTP client: " + probe.error());
  for (int i = 0; i < kProbes; ++i) {
    auto waited = child.try_wait();
    if (!waited) return fail("Could not inspect Martin process: " + waited.error());
    // An exit during probing ends the attempt at once, reporting the exit status and the captured
    // output.
    if (*waited)
      return fail(startup_failure_message(
          "Martin exited before it was ready (exit status: " + (*waited)->code_or_signal() + ").", *log));
    if (probe_ok(*probe, base_url + "/health")) return Started{std::move(child), port};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(startup_failure_message("Martin did not become ready in time.", *log));
}

}  // namespace

core::Json MartinServerInfo::to_json() const {
  core::Json json = core::Json::object();
  json["baseUrl"] = base_url;
  json["binaryPath"] = binary_path;
  json["port"] = port;
  return json;
}

std::expected<MartinServerInfo, std::string> start_martin_server(shell::App& app, const std::string& connection_string,
                                                                 const std::optional<std::string>& default_srid,
                                                                 const std::vector<std::string>& secrets) {
  std::string connection(core::trim_white_space(connection_string));
  if (connection.empty()) return std::unexpected(std::string("Enter a PostgreSQL connection string."));
  auto binary = ensure_martin_binary(app);
  if (!binary) return std::unexpected(binary.error());
  auto state = managed_state<MartinServerState>(app);
  {
    std::lock_guard lock(state->mutex);
    if (child_is_running(state->child)) return std::unexpected(std::string(kAlreadyRunning));
  }

  // This value is overwritten by the first attempt, so a start that fails three times returns the
  // last attempt's error.
  std::expected<Started, std::string> started = std::unexpected(std::string("Could not start Martin."));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    started = attempt_start(*binary, connection, default_srid, secrets);
    if (started) break;
  }
  if (!started) return std::unexpected(started.error());

  // The lock was released during the attempts, so the slot is checked again before the new child
  // is recorded.
  std::lock_guard lock(state->mutex);
  if (child_is_running(state->child)) {
    // A concurrent start finished first: keep its server, end ours.
    kill_and_reap_child(started->child);
    close_child_pipes(started->child);
    return std::unexpected(std::string(kAlreadyRunning));
  }
  // Any child the slot still records is not running here; it goes through stop_plain_child before
  // the slot takes the new one.
  stop_plain_child(state->child);
  state->child.emplace(std::move(started->child));
  std::string path = core::utf8_lossy(binary->path.string());
  return MartinServerInfo{"http://127.0.0.1:" + std::to_string(started->port), path, started->port};
}

std::expected<void, std::string> stop_martin_server(shell::App& app) {
  auto state = managed_state<MartinServerState>(app);
  std::lock_guard lock(state->mutex);
  stop_plain_child(state->child);
  return {};
}

}  // namespace quillmor::servers
