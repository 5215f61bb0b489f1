#pragma once
// Loopback HTTPS release locations for the server tests: tar.gz archives made
// with libarchive, an HTTPS fixture server with the test certificate
// authority, and the harness pointed at it through a `ReleaseLocations`
// state (the only way to change where Martin and uv come from).
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/harness.h"
#include "core/bytes.h"
#include "net/client_settings.h"
#include "net/fixture_servers.h"
#include "servers/release_locations.h"

namespace quillmor::servers::testing {

namespace fs = std::filesystem;

struct TarEntry {
  std::string path;
  std::string data;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR or AE_IFLNK
  std::string link_target = {};
  int mode = 0644;
};

inline core::Bytes make_tar_gz(const std::vector<TarEntry>& entries) {
  std::vector<unsigned char> buffer(1 << 22);
  size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link_target.c_str());
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(writer, entry);
    if (e.type == AE_IFREG) archive_write_data(writer, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return core::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline fs::path fixture_dir() { return QUILLMOR_TEST_FIXTURES; }

// The Martin stand-in with its tiles read from the vector MBTiles fixture.
inline std::string fake_martin_script() {
  std::string script = read_text(fixture_dir() / "servers" / "martin");
  std::string placeholder = "@MBTILES_PATH@";
  script.replace(script.find(placeholder), placeholder.size(),
                 (fixture_dir() / "local-data" / "vector.mbtiles").string());
  return script;
}

// An HTTPS server under the test CA serving `routes` (path -> status, body).
class ReleaseServer {
 public:
  ReleaseServer() : server_(net::testing::FixtureServer::https()) {}

  void serve(const std::string& path, int status, core::Bytes body) {
    server_->server().Get(path, [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(std::string(body.begin(), body.end()), "application/octet-stream");
    });
  }
  void redirect(const std::string& path, const std::string& target) {
    server_->server().Get(path, [target](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(target);
    });
  }
  void start() { server_->start(); }
  std::string url(const std::string& path) const { return server_->url(path); }
  std::size_t requests() const { return server_->requests(); }

  // Points the harness's application at this server.
  void inject(app::Harness& harness, const std::string& martin_path = "/martin",
              const std::string& uv_path = "/uv") const {
    inject(harness.app(), martin_path, uv_path);
  }
  void inject(shell::App& app, const std::string& martin_path = "/martin", const std::string& uv_path = "/uv") const {
    auto locations = std::make_shared<ReleaseLocations>();
    locations->martin_base = url(martin_path);
    locations->uv_installer_base = url(uv_path);
    net::testing::ScopedEnv ca("QUILLMOR_HTTP_CA_CERT", net::testing::TestPki::get().ca_pem().string());
    auto roots = net::add_extra_ca_roots();
    if (roots) locations->extra_roots = *roots;
    app.states().manage(std::move(locations));
  }

 private:
  std::unique_ptr<net::testing::FixtureServer> server_;
};

inline std::string martin_archive_path(const std::string& base = "/martin") {
  return base + "/" + std::string(kMartinTag) + "/" + std::string(kMartinArchive);
}

}  // namespace quillmor::servers::testing
