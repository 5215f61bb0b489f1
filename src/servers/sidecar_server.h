#pragma once
// The processing server: uvicorn serving "quillmor_server.app.main:app"
// through uv on 127.0.0.1:8765, with one token per run of the application
// that the server requires in "x-quillmor-token". A start adopts a server
// that proves it holds this run's token (it answers a random challenge with
// the challenge's HMAC under the token, so the token is never sent to a
// listener that has not proved it), clears one left by an earlier run (found
// by its command line) and refuses to touch a foreign listener. The server
// it starts is ready only once it proves the token too: a listener that took
// the port meanwhile fails the start, which stops the child it started. A
// stop asks a server that proves the token to shut down and kills what
// remains of it.
#include <cstdint>
#include <expected>
#include <sys/types.h>
#include <string>

#include "core/json.h"
#include "shell/app.h"

namespace quillmor::servers {

inline constexpr std::uint16_t kSidecarPort = 8765;
inline constexpr std::string_view kSidecarModule = "quillmor_server.app.main";

struct SidecarServerInfo {
  std::string base_url;
  std::uint16_t port = kSidecarPort;
  std::string token;

  core::Json to_json() const;  // {baseUrl, port, token}
};

// This run's token, made on first use and kept until the process ends.
const std::string& sidecar_session_token();

// Blocking bodies of start_quillmor_sidecar and stop_quillmor_sidecar.
std::expected<SidecarServerInfo, std::string> start_quillmor_sidecar(shell::App& app);
std::expected<void, std::string> stop_quillmor_sidecar(shell::App& app);

// Whether "{base}/health" answers 200 to 299.
bool sidecar_health_ok(const std::string& base_url);
// Whether `ps` shows the process's command line holding the module text.
bool process_command_matches(pid_t pid);
// TERM, and KILL 250 ms later, to listeners of 8765 of this user running
// the module.
void kill_stale_sidecar();

}  // namespace quillmor::servers
