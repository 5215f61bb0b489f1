#include "postgis_tiles/service_file.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "core/small_file.h"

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

// The user's home folders: libpq versions differ in whether they take HOME
// or the password database's entry, so both are looked at.
std::vector<std::string> home_folders() {
  std::vector<std::string> homes;
  if (auto home = env("HOME"); home && !home->empty()) homes.push_back(*home);
  std::string buffer(16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      (homes.empty() || homes.front() != found->pw_dir))
    homes.emplace_back(found->pw_dir);
  return homes;
}

// The service files libpq would read for `conninfo` (none when it names no
// service and PGSERVICE is unset), whether they exist or not.
std::vector<std::string> service_files_for(std::string_view conninfo) {
  if (!named_service(conninfo)) return {};
  std::vector<std::string> files;
  if (auto named = env("PGSERVICEFILE")) {
    files.push_back(*named);
  } else {
    for (const auto& home : home_folders()) files.push_back(home + "/.pg_service.conf");
  }
  files.push_back(env("PGSYSCONFDIR").value_or(QUILLMOR_PG_SYSCONFDIR) + "/pg_service.conf");
  return files;
}

}  // namespace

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
