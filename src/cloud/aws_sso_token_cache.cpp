#include "cloud/aws_sso_token_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cloud/aws_basics.h"
#include "cloud/aws_json_reader.h"
#include "core/crypto.h"
#include "core/os_error.h"

namespace quillmor::cloud {

std::filesystem::path sso_cache_file_path(const std::filesystem::path& cache_dir,
                                          const std::optional<std::string>& sso_session, const std::string& start_url) {
  const std::string& key = sso_session ? *sso_session : start_url;
  return cache_dir / (core::hex_lower(core::sha1(core::as_bytes(key))) + ".json");
}

std::expected<SsoTokenCache, std::string> read_sso_token_cache(std::string_view bytes) {
  auto json = AwsJsonRecord::parse(bytes);
  if (!json) return std::unexpected(json.error());
  AwsJsonRecord read(*json, {"startUrl", "region", "accessToken", "expiresAt", "clientId", "clientSecret",
                             "registrationExpiresAt", "refreshToken"});
  SsoTokenCache cache;
  cache.start_url = read.optional_text("startUrl");
  cache.region = read.optional_text("region");
  cache.access_token = read.text("accessToken");
  cache.expires_at = read.text("expiresAt");
  cache.client_id = read.optional_text("clientId");
  cache.client_secret = read.optional_text("clientSecret");
  cache.registration_expires_at = read.optional_text("registrationExpiresAt");
  cache.refresh_token = read.optional_text("refreshToken");
  return read.finish(std::move(cache));
}

std::string sso_token_cache_text(const SsoTokenCache& cache) {
  std::string out = "{";
  bool first = true;
  auto member = [&](const char* name, const std::optional<std::string>& value) {
    if (!value) return;
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += core::to_compact_json(core::Json(name)) + ": " + core::to_compact_json(core::Json(*value));
  };
  member("startUrl", cache.start_url);
  member("region", cache.region);
  member("accessToken", cache.access_token);
  member("expiresAt", cache.expires_at);
  member("clientId", cache.client_id);
  member("clientSecret", cache.client_secret);
  member("registrationExpiresAt", cache.registration_expires_at);
  member("refreshToken", cache.refresh_token);
  out += "\n}";
  return out;
}

namespace {
std::expected<void, std::string> write_all_synced(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::os_error_text(errno));
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd) != 0) return std::unexpected(core::os_error_text(errno));
  return {};
}

// Syncs the folder so that the rename itself survives a crash; best effort.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
}  // namespace

std::expected<void, std::string> write_sso_token_cache(const std::filesystem::path& path, const SsoTokenCache& cache) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(core::os_error_text(error));
  std::string text = sso_token_cache_text(cache);
  std::filesystem::path temporary = path;
  temporary.replace_extension("json." + random_hex_id() + ".tmp");

  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(core::os_error_text(errno));
  auto written = write_all_synced(fd, text);
  if (::close(fd) != 0 && written) written = std::unexpected(core::os_error_text(errno));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(core::os_error_text(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  sync_folder(path.parent_path());
  return {};
}

}  // namespace quillmor::cloud
