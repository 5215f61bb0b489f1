#pragma once
// The notebook server: one Jupyter child run through uv on 127.0.0.1:8766
// with a fresh token per start, serving the notebooks folder of the runtime
// folder (seeded with two example notebooks) with the notebook client module
// importable as `quillmor`. The token reaches the server in its environment
// (JUPYTER_TOKEN), never on its command line, where every local user could
// read it, and it is sent only to a listener that /proc shows to be the
// child started here (its process group): another program on the port is
// never sent the token nor handed to the page. A notebook server that this
// program started from the same runtime folder and no longer records (its
// program ended) is ended by the next start and by a stop.
#include <cstdint>
#include <expected>
#include <string>

#include "core/json.h"
#include "shell/app.h"

namespace quillmor::servers {

inline constexpr std::uint16_t kJupyterPort = 8766;

struct JupyterServerInfo {
  std::string url;
  std::uint16_t port = kJupyterPort;
  std::string token;

  core::Json to_json() const;  // {url, port, token}
};

// Blocking bodies of start_jupyter_server and stop_jupyter_server.
std::expected<JupyterServerInfo, std::string> start_jupyter_server(shell::App& app);
std::expected<void, std::string> stop_jupyter_server(shell::App& app);

// The library folder, then the inherited PYTHONPATH without APPDIR entries.
std::string jupyter_python_path(const std::string& library_folder);

}  // namespace quillmor::servers
