#pragma once
// One Martin tile server child on a free loopback port, serving the user's
// PostgreSQL database (DATABASE_URL in its environment, never its command
// line). Starting installs Martin when needed, refuses while one runs, makes
// up to three attempts and waits until "/health" answers; stopping kills it.
// Martin's output, echoed and quoted in a failed start's message, never shows
// the connection's password.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "shell/app.h"

namespace quillmor::servers {

struct MartinServerInfo {
  std::string base_url;
  std::string binary_path;
  std::uint16_t port = 0;

  core::Json to_json() const;  // {baseUrl, binaryPath, port}
};

// Blocking: runs on a blocking-pool thread. `secrets` are the connection
// string's password-like values, cut from Martin's output.
std::expected<MartinServerInfo, std::string> start_martin_server(shell::App& app, const std::string& connection_string,
                                                                 const std::optional<std::string>& default_srid,
                                                                 const std::vector<std::string>& secrets);
// Kills the recorded Martin child, if any.
std::expected<void, std::string> stop_martin_server(shell::App& app);

}  // namespace quillmor::servers
