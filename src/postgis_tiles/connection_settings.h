#pragma once
// From the connection string the page sends to what the PostgreSQL client is
// given. The program reads `sslmode` and `sslrootcert` itself and removes them
// from the string; the rest is parsed by libpq. What the string leaves out
// libpq takes from the service the string names (or PGSERVICE), as psql
// does: the service's TLS keys join the string's in the program's TLS choice,
// and its other settings stand over the program's defaults. The TLS files,
// the password file, the password and the program's defaults are otherwise
// given explicitly, so neither PG* environment variables, ~/.pgpass nor
// ~/.postgresql can change them; what neither the string nor the service
// says of where to connect (host, port, database, user, ...) libpq takes
// from the PG* variables.
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret_redaction.h"

namespace quillmor::postgis_tiles {

// The string with `sslmode` and `sslrootcert` taken out, and their values
// (the last one wins when a key is repeated).
struct StrippedTlsParameters {
  std::string remaining;
  std::map<std::string, std::string> removed;
};

StrippedTlsParameters strip_tls_parameters(std::string_view text);

enum class TlsMode { Disable, Prefer, Require };
enum class TlsVerifier { None, EncryptOnly, ChainOnly, Full };

struct PostgresTlsChoice {
  TlsMode mode = TlsMode::Prefer;
  TlsVerifier verifier = TlsVerifier::EncryptOnly;
  std::optional<std::string> root_cert_path;
};

// The TLS mode and verification from the removed values, or
// "Unsupported sslmode \"{}\".".
std::expected<PostgresTlsChoice, std::string> choose_tls(const std::map<std::string, std::string>& removed);

// The root certificates a verifying connection trusts: the certificates of one
// PEM file, or the system's public certificate authorities.
struct RootCertificates {
  std::string file;
  std::size_t count = 0;  // 0 for the system set, which is not read here
};

// The largest root certificate file read (public bundles are under 1 MiB).
inline constexpr std::size_t kRootCertificateFileLimit = 16 * 1024 * 1024;

// Reads and checks the PEM file at `path` ("Could not read sslrootcert {}: {}").
std::expected<RootCertificates, std::string> load_root_certificates(const std::optional<std::string>& path);

struct PgConnectSettings {
  // The complete key=value text handed to libpq. Holds the password: never
  // log it or put it in a message.
  std::string conninfo;
  // Bound on opening one connection; none when the string asks for no limit.
  std::optional<std::chrono::seconds> connect_timeout;
  // Whether every new connection runs "SET statement_timeout = 30000".
  bool statement_timeout_hook = true;
  // Whether every new connection turns JIT compilation off: tile statements
  // run once each, and compiling them costs far more than it saves.
  bool jit_off_hook = true;
  PostgresTlsChoice tls;
  // Password-like values of the string, blanked out of every client text.
  std::vector<std::string> secrets;
};

// The settings for a trimmed connection string, or the message of the first
// failure ("Unsupported sslmode ...", "Could not read sslrootcert ...",
// "Could not parse the PostgreSQL connection string: {}").
std::expected<PgConnectSettings, std::string> connection_settings(std::string_view trimmed);

// `text` with each secret replaced by "****".
using core::redact_secrets;

// The password-like values of a connection string (its password, the
// password of its TLS key), as libpq reads them; none when it does not parse.
std::vector<std::string> connection_secrets(std::string_view trimmed);

// A libpq parse error with the piece of the string it quotes replaced by
// "****": that piece may hold a password the parser could not place.
std::string redact_parse_error(std::string_view text);

}  // namespace quillmor::postgis_tiles
