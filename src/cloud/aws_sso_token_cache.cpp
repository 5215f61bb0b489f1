/*
 * Locates, reads and writes the SSO token cache file shared by sign-in and credential resolution.
 * The file name is derived from the sso-session name or the start URL. Records parse into
 * SsoTokenCache with only accessToken and expiresAt required. On write, absent optional fields are
 * left out and the text goes through a temporary file before being committed.
 */
#include "cloud/aws_sso_token_cache.h"

#include "cloud/aws_json_reader.h"
#include "core/atomic_write.h"
#include "core/crypto.h"
#include "core/os_error.h"
#include "core/random.h"

namespace quillmor::cloud {

std::filesystem::path sso_cache_file_path(const std::filesystem::path& cache_dir,
                                          const std::optional<std::string>& sso_session, const std::string& start_url) {
  // The session name takes precedence over the start URL, so profiles sharing an sso-session share
  // one cache file, named by the lower-case SHA-1 hex of the key plus ".json".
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
    // Absent values are omitted instead of written as null; the comma goes before every member but
    // the first.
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

std::expected<void, std::string> write_sso_token_cache(const std::filesystem::path& path, const SsoTokenCache& cache) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(core::os_error_text(error));
  std::filesystem::path temporary = path;
  // For a cache file "abc.json", the temporary becomes "abc.json.<random hex>.tmp" in the same
  // directory.
  temporary.replace_extension("json." + core::random_hex(16) + ".tmp");
  // The cache holds tokens: owner only.
  auto file = core::AtomicFile::create(path, temporary.filename().string());
  if (!file) return std::unexpected(core::os_error_text(file.error()));
  // A nonzero return from write is an OS error code; commit is reached only after the whole text
  // was written.
  if (int failed = file->write(core::as_bytes(sso_token_cache_text(cache))))
    return std::unexpected(core::os_error_text(failed));
  if (auto done = file->commit(0600); !done) return std::unexpected(core::os_error_text(done.error()));
  return {};
}

}  // namespace quillmor::cloud
