#pragma once
// libpq reads a connection service file whenever a service is named, by the
// string ("service=") or by PGSERVICE: PGSERVICEFILE or .pg_service.conf in
// HOME (in the password database's home folder only when HOME is unset or
// empty), then pg_service.conf in PGSYSCONFDIR or its compiled-in folder. It opens
// and reads them with blocking calls inside PQconnectStart, outside any
// time-out: a FIFO there holds the thread for ever and /dev/zero keeps it
// spinning. Each of these files is checked before libpq is handed the
// string.
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace quillmor::postgis_tiles {

// The largest service file accepted: they hold a few entries of a few lines.
inline constexpr std::size_t kServiceFileLimit = 1 << 20;

// Succeeds when each service file libpq would read is missing or a regular
// file of at most kServiceFileLimit bytes; otherwise
// "service file \"{}\": {}" with the path and what is wrong.
std::expected<void, std::string> check_service_files(std::string_view conninfo);

// The settings libpq takes from the service `conninfo` names (or PGSERVICE):
// the keyword=value lines of its section in the first service file that has
// it, the user's file before the system's, read as libpq reads them (the
// first line of a keyword counts). Empty when no service is named or found;
// faults of the files themselves are check_service_files' and libpq's to
// report.
std::map<std::string, std::string> service_settings(std::string_view conninfo);

}  // namespace quillmor::postgis_tiles
