#pragma once
// The AWS SSO token cache: one JSON file per SSO session in ~/.aws/sso/cache,
// named by the SHA-1 of the sso-session name (or of the start URL when the
// profile names no session), in the format the AWS command-line tool also
// reads and writes, so that a sign-in made by either is seen by the other.
//
// A file is replaced whole: the new content goes to a fresh temporary file
// (mode 0600) in the same folder, is synced to the disk and renamed over the
// old one, so readers in any process see the old file or the new one.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmor::cloud {

struct SsoTokenCache {
  std::optional<std::string> start_url;
  std::optional<std::string> region;
  std::string access_token;
  std::string expires_at;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> registration_expires_at;
  std::optional<std::string> refresh_token;
};

std::filesystem::path sso_cache_file_path(const std::filesystem::path& cache_dir,
                                          const std::optional<std::string>& sso_session, const std::string& start_url);
std::expected<SsoTokenCache, std::string> read_sso_token_cache(std::string_view bytes);
// Pretty-printed with two-space indents, absent members left out, no final newline.
std::string sso_token_cache_text(const SsoTokenCache& cache);
std::expected<void, std::string> write_sso_token_cache(const std::filesystem::path& path, const SsoTokenCache& cache);

}  // namespace quillmor::cloud
