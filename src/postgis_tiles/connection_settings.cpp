#include "postgis_tiles/connection_settings.h"

#include <libpq-fe.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

#include "core/os_error.h"
#include "core/openssl.h"
#include "core/pem.h"
#include "core/small_file.h"
#include "core/text.h"
#include "postgis_tiles/service_file.h"

namespace quillmor::postgis_tiles {

namespace {

constexpr std::string_view kParseFailure = "Could not parse the PostgreSQL connection string: ";

// A path that can never exist (nothing lives below /dev/null), given to libpq
// for the files it would otherwise look for in ~/.postgresql and ~/.pgpass.
constexpr const char* kNoFile = "/dev/null/quillmor-none";

bool is_tls_key(std::string_view key) { return key == "sslmode" || key == "sslrootcert"; }

std::string decode_component(std::string_view text) { return core::utf8_lossy(core::percent_decode(text)); }

StrippedTlsParameters strip_url(std::string_view text) {
  StrippedTlsParameters result;
  auto question = text.find('?');
  if (question == std::string_view::npos) {
    result.remaining = std::string(text);
    return result;
  }
  std::vector<std::string_view> kept;
  std::string_view query = text.substr(question + 1);
  std::size_t start = 0;
  for (;;) {
    auto amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = piece.find('=');
    std::string key = decode_component(piece.substr(0, eq));
    if (is_tls_key(key))
      result.removed[key] = eq == std::string_view::npos ? std::string() : decode_component(piece.substr(eq + 1));
    else
      kept.push_back(piece);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  result.remaining = std::string(text.substr(0, question));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    result.remaining += i ? '&' : '?';
    result.remaining += kept[i];
  }
  return result;
}

struct Pair {
  std::string keyword;
  std::string value;
  std::string_view span;
};

// The key=value pairs of `text`, or none when it does not split that way.
std::optional<std::vector<Pair>> split_pairs(std::string_view text) {
  std::vector<Pair> pairs;
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < text.size() && core::is_ascii_space(text[pos])) ++pos;
  };
  for (;;) {
    skip_space();
    if (pos == text.size()) return pairs;
    std::size_t begin = pos;
    while (pos < text.size() && !core::is_ascii_space(text[pos]) && text[pos] != '=') ++pos;
    Pair pair;
    pair.keyword = std::string(text.substr(begin, pos - begin));
    if (pair.keyword.empty()) return std::nullopt;
    skip_space();
    if (pos == text.size() || text[pos] != '=') return std::nullopt;
    ++pos;
    skip_space();
    if (pos < text.size() && text[pos] == '\'') {
      ++pos;
      bool closed = false;
      while (pos < text.size()) {
        char c = text[pos++];
        if (c == '\\') {
          if (pos == text.size()) return std::nullopt;
          pair.value += text[pos++];
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          pair.value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (pos < text.size() && !core::is_ascii_space(text[pos])) {
        char c = text[pos++];
        if (c == '\\' && pos < text.size()) c = text[pos++];
        pair.value += c;
      }
    }
    pair.span = text.substr(begin, pos - begin);
    pairs.push_back(std::move(pair));
  }
}

StrippedTlsParameters strip_key_value(std::string_view text) {
  StrippedTlsParameters result;
  auto pairs = split_pairs(text);
  if (!pairs) {
    result.remaining = std::string(text);
    return result;
  }
  for (const auto& pair : *pairs) {
    if (is_tls_key(pair.keyword)) {
      result.removed[pair.keyword] = pair.value;
      continue;
    }
    if (!result.remaining.empty()) result.remaining += ' ';
    result.remaining += pair.span;
  }
  return result;
}

// libpq's own reading of a whole number: blanks around it allowed.
std::optional<long long> parse_integer(std::string_view text) {
  while (!text.empty() && core::is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && core::is_ascii_space(text.back())) text.remove_suffix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void append_setting(std::string& out, std::string_view keyword, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += keyword;
  out += "='";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
}

using ConninfoOptions = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// libpq marks the options whose values are never to be shown with "*".
bool hides_value(const PQconninfoOption& option) { return option.dispchar && std::string_view(option.dispchar) == "*"; }

bool is_secret_option(const PQconninfoOption& option) { return option.val && *option.val && hides_value(option); }

}  // namespace

StrippedTlsParameters strip_tls_parameters(std::string_view text) {
  if (text.starts_with("postgres://") || text.starts_with("postgresql://")) return strip_url(text);
  return strip_key_value(text);
}

std::expected<PostgresTlsChoice, std::string> choose_tls(const std::map<std::string, std::string>& removed) {
  PostgresTlsChoice choice;
  if (auto root = removed.find("sslrootcert");
      root != removed.end() && !root->second.empty() && root->second != "system")
    choice.root_cert_path = root->second;
  bool has_root = choice.root_cert_path.has_value();
  auto mode = removed.find("sslmode");
  if (mode == removed.end()) {
    choice.mode = has_root ? TlsMode::Require : TlsMode::Prefer;
    choice.verifier = has_root ? TlsVerifier::ChainOnly : TlsVerifier::EncryptOnly;
    return choice;
  }
  const std::string& value = mode->second;
  if (value == "disable") {
    choice.mode = TlsMode::Disable;
    choice.verifier = TlsVerifier::None;
  } else if (value == "allow" || value == "prefer") {
    choice.mode = TlsMode::Prefer;
    choice.verifier = TlsVerifier::EncryptOnly;
  } else if (value == "require") {
    choice.mode = TlsMode::Require;
    choice.verifier = has_root ? TlsVerifier::ChainOnly : TlsVerifier::EncryptOnly;
  } else if (value == "verify-ca") {
    choice.mode = TlsMode::Require;
    choice.verifier = TlsVerifier::ChainOnly;
  } else if (value == "verify-full") {
    choice.mode = TlsMode::Require;
    choice.verifier = TlsVerifier::Full;
  } else {
    return std::unexpected("Unsupported sslmode \"" + core::escape_controls(value) + "\".");
  }
  return choice;
}

std::expected<RootCertificates, std::string> load_root_certificates(const std::optional<std::string>& path) {
  if (!path) return RootCertificates{X509_get_default_cert_file(), 0};
  auto failure = [&](const std::string& detail) {
    return std::unexpected("Could not read sslrootcert " + *path + ": " + detail);
  };
  // A folder fails with the system's read error, not as a file without
  // certificates.
  auto contents = core::read_small_file(*path, kRootCertificateFileLimit);
  if (!contents) return failure(contents.error().text());
  auto blocks = core::pem_blocks(*contents);
  if (!blocks) return failure(blocks.error());
  RootCertificates roots{*path, 0};
  for (const auto& block : *blocks) {
    if (block.type != "CERTIFICATE") continue;
    if (!core::x509_of(block.der)) return failure(core::openssl_error("invalid certificate"));
    ++roots.count;
  }
  if (roots.count == 0) return failure("no certificates found");
  return roots;
}

std::expected<PgConnectSettings, std::string> connection_settings(std::string_view trimmed) {
  // libpq reads C strings: a NUL would silently cut the string short.
  if (trimmed.find('\0') != std::string_view::npos)
    return std::unexpected(std::string(kParseFailure) + "the text contains a NUL character");
  auto stripped = strip_tls_parameters(trimmed);
  if (auto own = choose_tls(stripped.removed); !own) return std::unexpected(own.error());

  char* parse_error = nullptr;
  ConninfoOptions given(PQconninfoParse(stripped.remaining.c_str(), &parse_error), PQconninfoFree);
  if (!given) {
    std::string detail = parse_error ? core::one_line(parse_error) : "out of memory";
    PQfreemem(parse_error);
    return std::unexpected(std::string(kParseFailure) + redact_parse_error(detail));
  }
  // Every keyword libpq knows. Not PQconndefaults: it reads the service file
  // PGSERVICE names.
  ConninfoOptions all(PQconninfoParse("", nullptr), PQconninfoFree);
  if (!all) return std::unexpected(std::string(kParseFailure) + "out of memory");

  PgConnectSettings settings;
  std::map<std::string, std::string, std::less<>> values;
  for (const PQconninfoOption* option = given.get(); option->keyword; ++option) {
    if (!option->val) continue;
    values[option->keyword] = option->val;
    if (is_secret_option(*option)) settings.secrets.emplace_back(option->val);
  }

  // What the named service sets, libpq applies to whatever the string
  // leaves out, as psql would; its passwords are hidden like the string's.
  const auto from_service = service_settings(stripped.remaining);
  for (const PQconninfoOption* option = all.get(); option->keyword; ++option) {
    auto found = from_service.find(option->keyword);
    if (found != from_service.end() && !found->second.empty() && hides_value(*option))
      settings.secrets.push_back(found->second);
  }
  auto given_value = [&](std::string_view key) -> const std::string* {
    auto found = values.find(key);
    return found == values.end() ? nullptr : &found->second;
  };
  auto in_force = [&](std::string_view key) -> const std::string* {
    if (const std::string* value = given_value(key)) return value;
    auto found = from_service.find(std::string(key));
    return found == from_service.end() ? nullptr : &found->second;
  };

  // The TLS keys the string leaves out are the service's: its verification
  // and root certificates hold as they would for psql.
  auto tls_keys = stripped.removed;
  for (const char* key : {"sslmode", "sslrootcert"})
    if (auto found = from_service.find(key); found != from_service.end()) tls_keys.try_emplace(key, found->second);
  auto tls = choose_tls(tls_keys);
  if (!tls) return std::unexpected(tls.error());
  settings.tls = *tls;
  std::string root_file = kNoFile;
  if (tls->verifier == TlsVerifier::ChainOnly || tls->verifier == TlsVerifier::Full) {
    auto roots = load_root_certificates(tls->root_cert_path);
    if (!roots) return std::unexpected(roots.error());
    root_file = roots->file;
  }

  settings.connect_timeout = std::chrono::seconds(15);
  if (const std::string* timeout = in_force("connect_timeout")) {
    if (auto seconds = parse_integer(*timeout)) {
      if (*seconds <= 0) settings.connect_timeout.reset();  // libpq: wait indefinitely
      else settings.connect_timeout = std::chrono::seconds(std::max<long long>(*seconds, 2));
    }
  }
  if (const std::string* options = in_force("options")) {
    settings.statement_timeout_hook = options->find("statement_timeout") == std::string::npos;
    settings.jit_off_hook = options->find("jit") == std::string::npos;
  }

  // The TLS choice is always given explicitly: PGSSLMODE, PGSSLROOTCERT and
  // ~/.postgresql change nothing.
  const char* sslmode = "disable";
  switch (tls->verifier) {
    case TlsVerifier::None: sslmode = "disable"; break;
    case TlsVerifier::EncryptOnly: sslmode = tls->mode == TlsMode::Require ? "require" : "prefer"; break;
    case TlsVerifier::ChainOnly: sslmode = "verify-ca"; break;
    case TlsVerifier::Full: sslmode = "verify-full"; break;
  }
  const std::map<std::string_view, std::string> forced = {
      {"sslmode", sslmode},
      {"sslrootcert", root_file},
  };
  // The string's client certificate is never sent; a service's is, as psql
  // would send it, and libpq then looks for its other half where psql does.
  const bool service_certificate = from_service.contains("sslcert") || from_service.contains("sslkey");
  // Defaults when neither the string nor its service sets them. GSS
  // encryption is off because it would replace the TLS the string asked for;
  // keepalives end a connection whose network died instead of leaving it
  // pooled forever.
  const std::map<std::string_view, std::string> defaults = {
      {"application_name", "Quillmor"},
      // Names and values travel to and from the page as UTF-8.
      {"client_encoding", "UTF8"},
      {"connect_timeout", settings.connect_timeout ? std::to_string(settings.connect_timeout->count()) : "0"},
      {"passfile", kNoFile},
      {"sslcrl", kNoFile},
      {"sslcrldir", kNoFile},
      {"gssencmode", "disable"},
      {"keepalives", "1"},
      {"keepalives_idle", "30"},
      {"keepalives_interval", "10"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", "60000"},
  };

  for (const PQconninfoOption* option = all.get(); option->keyword; ++option) {
    std::string_view keyword = option->keyword;
    if (auto found = forced.find(keyword); found != forced.end()) {
      append_setting(settings.conninfo, keyword, found->second);
    } else if (keyword == "sslcert" || keyword == "sslkey") {
      if (!service_certificate) append_setting(settings.conninfo, keyword, kNoFile);
    } else if (const std::string* value = given_value(keyword)) {
      append_setting(settings.conninfo, keyword, *value);
    } else if (from_service.contains(std::string(keyword))) {
      // libpq takes the service's own value.
    } else if (auto fallback = defaults.find(keyword); fallback != defaults.end()) {
      append_setting(settings.conninfo, keyword, fallback->second);
    } else if (keyword == "password") {
      // The string may name any server: PGPASSWORD is never sent to it.
      append_setting(settings.conninfo, keyword, "");
    }
    // Everything else is libpq's: the PG* variable, else its compiled
    // default, as psql would connect.
  }
  return settings;
}

std::vector<std::string> connection_secrets(std::string_view trimmed) {
  std::vector<std::string> secrets;
  if (trimmed.find('\0') != std::string_view::npos) return secrets;
  ConninfoOptions given(PQconninfoParse(strip_tls_parameters(trimmed).remaining.c_str(), nullptr), PQconninfoFree);
  for (const PQconninfoOption* option = given.get(); option && option->keyword; ++option)
    if (is_secret_option(*option)) secrets.emplace_back(option->val);
  return secrets;
}

std::string redact_parse_error(std::string_view text) {
  // libpq quotes at most one piece of the string per message, always as the
  // last quoted part, and the piece itself may hold quotes; the other quoted
  // parts are single separators ("=", "]", ":", "/"). So from the first
  // quote that does not open a separator to the last quote, all is hidden.
  auto is_separator_at = [&](std::size_t at) {
    return at + 2 < text.size() && text[at + 2] == '"' && std::string_view("=]:/").find(text[at + 1]) != std::string_view::npos;
  };
  std::size_t at = 0;
  for (;;) {
    at = text.find('"', at);
    if (at == std::string_view::npos) return std::string(text);
    if (!is_separator_at(at)) break;
    at += 3;
  }
  auto last = text.rfind('"');
  if (last == at) return std::string(text);  // an unpaired quote: no piece of the string follows
  return std::string(text.substr(0, at)) + "\"****\"" + std::string(text.substr(last + 1));
}

}  // namespace quillmor::postgis_tiles
