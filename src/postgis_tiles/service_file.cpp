#include "postgis_tiles/service_file.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "core/small_file.h"
#include "core/text.h"

#ifndef QUILLMOR_PG_SYSCONFDIR
#define QUILLMOR_PG_SYSCONFDIR "/etc/postgresql-common"
#endif

namespace quillmor::postgis_tiles {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The service the string names (even empty: libpq looks that up too), else
// PGSERVICE. Parsing reads no file.
std::optional<std::string> named_service(std::string_view conninfo) {
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(std::string(conninfo).c_str(), nullptr), PQconninfoFree);
  if (options)
    for (const PQconninfoOption* option = options.get(); option->keyword; ++option)
      if (std::string_view(option->keyword) == "service" && option->val) return option->val;
  return env("PGSERVICE");
}

// The user's home folder as libpq finds it: HOME, unless it is unset or
// empty, and only then the password database's entry.
std::optional<std::string> home_folder() {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  std::string buffer(16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

// The service files libpq reads for a named service, whether they exist or
// not: the user's (PGSERVICEFILE, else ~/.pg_service.conf), then the
// system's.
std::vector<std::string> service_files() {
  std::vector<std::string> files;
  if (auto named = env("PGSERVICEFILE")) files.push_back(*named);
  else if (auto home = home_folder()) files.push_back(*home + "/.pg_service.conf");
  files.push_back(env("PGSYSCONFDIR").value_or(QUILLMOR_PG_SYSCONFDIR) + "/pg_service.conf");
  return files;
}

// The service files libpq would read for `conninfo`: none when it names no
// service and PGSERVICE is unset.
std::vector<std::string> service_files_for(std::string_view conninfo) {
  if (!named_service(conninfo)) return {};
  return service_files();
}

// The section of `service` in one file's text, or none when the file has no
// such section. Lines are trimmed; "#" starts a comment line; a section ends
// at the next header; a header matches when the name is followed by "]".
std::optional<std::map<std::string, std::string>> service_section(std::string_view text, std::string_view service) {
  std::map<std::string, std::string> settings;
  bool inside = false, found = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && core::is_ascii_space(line.back())) line.remove_suffix(1);
    while (!line.empty() && core::is_ascii_space(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (inside) break;
      inside = line.substr(1).starts_with(service) && line.size() > service.size() + 1 && line[service.size() + 1] == ']';
      found = found || inside;
      continue;
    }
    if (!inside) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    settings.try_emplace(std::string(line.substr(0, equals)), line.substr(equals + 1));
  }
  if (!found) return std::nullopt;
  return settings;
}

}  // namespace

std::map<std::string, std::string> service_settings(std::string_view conninfo) {
  auto service = named_service(conninfo);
  if (!service) return {};
  // The system's file is read when the user's is missing or lacks the service.
  for (const auto& file : service_files()) {
    auto text = core::read_small_file(file, kServiceFileLimit);
    if (!text) continue;
    if (auto section = service_section(*text, *service)) return std::move(*section);
  }
  return {};
}

std::expected<void, std::string> check_service_files(std::string_view conninfo) {
  for (const auto& path : service_files_for(conninfo)) {
    // Opened without waiting for a writer, and read no further than the limit.
    auto read = core::read_small_file(path, kServiceFileLimit);
    // A file missing or unreadable is libpq's to report; it does not block on it.
    if (read || read.error().kind == core::SmallFileFailure::Kind::System) continue;
    return std::unexpected("service file \"" + path + "\": " + read.error().text());
  }
  return {};
}

}  // namespace quillmor::postgis_tiles
