#pragma once
// Where the outside programs come from: the Martin project's release
// downloads and the uv project's installer, both compiled in and https only.
// Tests replace them by registering a `ReleaseLocations` state of their own
// through the test harness (with the roots of their loopback certificate
// authority); nothing the page or a user sets can change them.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "net/http_client.h"
#include "shell/app.h"

namespace quillmor::servers {

inline constexpr std::string_view kMartinReleaseBase = "https://github.com/maplibre/martin/releases/download";
inline constexpr std::string_view kMartinTag = "martin-v1.10.1";
// This platform's release archive (tar over gzip).
inline constexpr std::string_view kMartinArchive = "martin-x86_64-unknown-linux-gnu.tar.gz";
inline constexpr std::string_view kUvInstallerBase = "https://astral.sh/uv";

struct ReleaseLocations {
  static constexpr std::string_view type_name = "quillmor::servers::ReleaseLocations";
  std::string martin_base = std::string(kMartinReleaseBase);
  std::string uv_installer_base = std::string(kUvInstallerBase);
  // Extra trusted roots for the download clients; only tests set any.
  std::vector<net::TlsCertificate> extra_roots;
};

// The locations in force: a registered state's, else the compiled-in ones.
ReleaseLocations release_locations(shell::App& app);

// A blocking download client: 30 s per request, the application's
// User-Agent, and redirects followed only to https targets.
std::expected<net::HttpClient, std::string> download_client(const ReleaseLocations& locations);

// The messages of one program's download, each completed by the detail.
struct DownloadMessages {
  std::string_view send;    // "Could not download X: "
  std::string_view status;  // "X download failed with status "
  std::string_view read;    // "Could not read X: "
};

// GETs `url` (https only) and reads its whole body; a status outside 200 to
// 299 fails with its number and reason phrase.
std::expected<core::Bytes, std::string> download_program(const ReleaseLocations& locations, const std::string& url,
                                                         const DownloadMessages& messages);

}  // namespace quillmor::servers
