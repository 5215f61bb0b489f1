#pragma once
// What the three server children share: noticing that a child ended, the two
// ways of stopping one (a plain SIGKILL for Martin; the whole process group,
// TERM then KILL, for the uv children), the quick HTTP client of readiness
// probes, the runtime folder of the Python servers and the wait for a
// loopback port to become free.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/http_client.h"
#include "servers/server_states.h"
#include "shell/app.h"

namespace quillmor::servers {

// A state registered at start-up; its absence is a broken invariant, which
// ends the blocking task abnormally (the command answers its join failure).
template <shell::ManagedState S>
std::shared_ptr<S> managed_state(shell::App& app) {
  auto state = app.states().get<S>();
  if (!state) throw std::logic_error("state `" + std::string(S::type_name) + "` is not managed");
  return state;
}

// False for an empty slot. A child found to have ended is reaped, its pipes
// closed and the slot emptied; a failing wait counts as still running.
bool child_is_running(ChildSlot& slot);

// The recorded child's process id; none for an empty slot.
std::optional<pid_t> recorded_pid(const ChildSlot& slot);

// One look at the recorded child `pid`, under the slot's lock: still running
// (a failing wait counts as running); no longer recorded (a stop took it, or
// another child was recorded since); or ended on its own, when it is reaped
// and moved out of the slot into `ended` (its pipes and process group are
// the caller's to stop, off the lock) and `status` tells how it ended.
enum class ChildLook { Running, NotRecorded, Ended };
ChildLook take_if_ended(ChildSlot& slot, pid_t pid, ChildSlot& ended, std::string& status);

// SIGKILL unless already reaped (errors ignored), then wait (errors ignored).
void kill_and_reap_child(runtime::ChildProcess& child);
void close_child_pipes(runtime::ChildProcess& child);
// kill_and_reap_child and close_child_pipes, then the slot is emptied.
void stop_plain_child(ChildSlot& slot);
// SIGTERM to the child's process group, 250 ms, SIGKILL to the group, SIGKILL
// to the child unless reaped, then wait; every failure ignored.
void terminate_process_group(runtime::ChildProcess& child);
// terminate_process_group and close_child_pipes, then the slot is emptied.
void stop_group_child(ChildSlot& slot);

// A blocking client for readiness probes: 0.5 s per request, no proxy, no
// User-Agent; the error is the client's build text.
std::expected<net::HttpClient, std::string> readiness_probe_client();
// GET `url` (with one optional header) and whether the status is 200 to 299;
// a send failure is false.
bool probe_ok(const net::HttpClient& client, const std::string& url, const net::HeaderList& headers = {});

// The application data folder joined with "runtime", or
// "Could not resolve app data directory: {}".
std::expected<std::filesystem::path, std::string> runtime_dir(const shell::App& app);
// The application data folder, or the same message.
std::expected<std::filesystem::path, std::string> app_data_dir(const shell::App& app);

// Whether a listener could bind the port on 127.0.0.1 now.
bool port_is_free(std::uint16_t port);

// True as soon as the port can be bound on 127.0.0.1; false after 20 tries
// 100 ms apart (about 2 s).
bool wait_for_port_free(std::uint16_t port);

}  // namespace quillmor::servers
