/*
 * Helpers for supervising child servers. They check a ChildSlot and reap a child found ended; stop
 * a child either by a direct SIGKILL or through its process group; build a short-timeout client
 * for readiness probes; resolve the data folders; and test whether a loopback port can be bound.
 * The slot helpers expect the caller to hold whatever lock guards the slot.
 */
#include "servers/child_supervision.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quillmor::servers {

namespace {
using std::chrono::milliseconds;
}

bool child_is_running(ChildSlot& slot) {
  if (!slot) return false;
  // try_wait gives an error when nothing could be learned, an empty status while the child runs,
  // and a status once it has ended.
  auto waited = slot->try_wait();
  if (!waited) return true;  // the wait failed: nothing is known, keep the child
  if (!*waited) return true;
  // The ended child is reaped, its pipes are closed and the slot is emptied.
  stop_plain_child(slot);
  return false;
}

std::optional<pid_t> recorded_pid(const ChildSlot& slot) {
  if (!slot) return std::nullopt;
  return slot->pid();
}

ChildLook take_if_ended(ChildSlot& slot, pid_t pid, ChildSlot& ended, std::string& status) {
  // Comparing pids keeps a child recorded later, after the caller read the pid, from being taken
  // for the one asked about.
  if (!slot || slot->pid() != pid) return ChildLook::NotRecorded;
  auto waited = slot->try_wait();
  if (!waited || !*waited) return ChildLook::Running;
  status = (*waited)->describe();
  // swap moves the ended child out; with `ended` empty on entry, the slot is left empty.
  ended.swap(slot);
  return ChildLook::Ended;
}

void kill_and_reap_child(runtime::ChildProcess& child) {
  // A set status means the child was already reaped, so no signal goes to a pid that may have been
  // reused.
  if (!child.status()) (void)child.kill(SIGKILL);
  (void)child.wait();
}

void close_child_pipes(runtime::ChildProcess& child) { child.close_pipes(); }

void stop_plain_child(ChildSlot& slot) {
  if (!slot) return;
  kill_and_reap_child(*slot);
  close_child_pipes(*slot);
  slot.reset();
}

void terminate_process_group(runtime::ChildProcess& child) {
  // killpg treats the pid as a group id, so this reaches the child's group only when the child
  // leads its own group; pid 0 would instead signal this program's own group.
  pid_t pid = child.pid();
  if (pid > 0) {
    // Sent even when the child itself has ended: its Python grandchildren
    // may still run in the group.
    ::killpg(pid, SIGTERM);
    // The 250 ms pause gives SIGTERM handlers time to exit before SIGKILL.
    std::this_thread::sleep_for(milliseconds(250));
    ::killpg(pid, SIGKILL);
  }
  if (!child.status()) (void)child.kill(SIGKILL);
  (void)child.wait();
}

void stop_group_child(ChildSlot& slot) {
  if (!slot) return;
  terminate_process_group(*slot);
  close_child_pipes(*slot);
  slot.reset();
}

std::expected<net::HttpClient, std::string> readiness_probe_client() {
  net::HttpClientBuilder builder;
  builder.timeout = milliseconds(500);
  builder.use_proxies = false;
  return builder.build();
}

bool probe_ok(const net::HttpClient& client, const std::string& url, const net::HeaderList& headers) {
  net::HttpRequest request;
  request.url = url;
  request.headers = headers;
  auto response = client.send(std::move(request));
  // Any status outside 200 to 299, including redirects the client returns, counts as not ready.
  return response && response->status() >= 200 && response->status() <= 299;
}

std::expected<std::filesystem::path, std::string> app_data_dir(const shell::App& app) {
  auto data = app.dir(shell::AppDir::Data);
  if (!data) return std::unexpected("Could not resolve app data directory: " + data.error());
  return *data;
}

std::expected<std::filesystem::path, std::string> runtime_dir(const shell::App& app) {
  auto data = app_data_dir(app);
  if (!data) return data;
  return *data / "runtime";
}

bool port_is_free(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the probe socket out of children spawned meanwhile; a failed socket call
  // reports the port as taken.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR as listeners set it, so a port in TIME_WAIT counts as free.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Binding without listening and then closing releases the port at once.
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

bool wait_for_port_free(std::uint16_t port) {
  // 20 tries 100 ms apart give about 2 s.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (port_is_free(port)) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

}  // namespace quillmor::servers
