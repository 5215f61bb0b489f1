#include "postgis_tiles/foreign_functions.h"

#include <algorithm>

namespace quillmor::postgis_tiles {

namespace {

// The server's code for a call that more than one function fits.
constexpr std::string_view kAmbiguousFunction = "42725";
// The guard's error: its text cast to an integer, which fails with the text
// in the message (plain SQL has no other way to raise).
constexpr std::string_view kInvalidText = "22P02";
// Written into the statement as a literal: no quote in it.
constexpr std::string_view kGuardMark = "quillmor: functions not of the PostGIS extension: ";

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The function a call made ambiguous, as the server names it ("function
// schema.name(types) is not unique"): its name, if it is one the program
// writes (lower case letters, digits, underscores).
std::optional<std::string> ambiguous_name(const PgError& error) {
  if (error.sqlstate != kAmbiguousFunction || !error.server_message) return std::nullopt;
  const std::string& message = *error.server_message;
  const std::size_t open = message.find('(');
  if (!message.starts_with("function ") || open == std::string::npos) return std::nullopt;
  const std::size_t dot = message.rfind('.', open);
  const std::size_t from = dot == std::string::npos || dot < 9 ? 9 : dot + 1;
  std::string name = message.substr(from, open - from);
  if (name.empty() || !std::ranges::all_of(name, name_char)) return std::nullopt;
  return name;
}

// A quoted identifier as its name reads.
std::string unquoted(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::string(quoted);
  std::string name;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    name += quoted[i];
    if (quoted[i] == '"') ++i;
  }
  return name;
}

}  // namespace

std::string foreign_functions_sql(const std::vector<std::string>& names) {
  // The names hold only lower case letters, digits and underscores.
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "'" : ", '") + name + "'";
  return "SELECT pg_catalog.string_agg(pg_catalog.concat(p.oid::pg_catalog.regprocedure, ' (', "
         "pg_catalog.pg_get_userbyid(p.proowner), ')'), ', ' ORDER BY p.oid) FROM pg_catalog.pg_proc p JOIN "
         "pg_catalog.pg_extension e ON e.extname = 'postgis' AND p.pronamespace = e.extnamespace WHERE p.proname = "
         "ANY(ARRAY[" + (list.empty() ? "''" : list) + "]::pg_catalog.name[]) AND NOT EXISTS (SELECT 1 FROM "
         "pg_catalog.pg_depend d WHERE d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND d.objid = p.oid AND "
         "d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass AND d.refobjid = e.oid AND d.deptype = 'e')";
}

std::string foreign_function_guard(const std::vector<std::string>& names) {
  return "(SELECT CASE WHEN f IS NULL THEN true ELSE pg_catalog.concat('" + std::string(kGuardMark) +
         "', f)::pg_catalog.int4 IS NULL END FROM (" + foreign_functions_sql(names) + ") AS foreign_functions(f))";
}

std::optional<std::string> foreign_named(const PgError& error) {
  if (error.sqlstate != kInvalidText || !error.server_message) return std::nullopt;
  const std::string& message = *error.server_message;
  const std::size_t from = message.find(kGuardMark);
  const std::size_t to = message.rfind('"');
  if (from == std::string::npos || to == std::string::npos || to < from + kGuardMark.size()) return std::nullopt;
  return message.substr(from + kGuardMark.size(), to - from - kGuardMark.size());
}

std::string foreign_functions_message(std::string_view postgis, std::string_view named) {
  return "The PostGIS schema " + unquoted(postgis) + " holds functions under PostGIS's names that are not PostGIS's own: " +
         std::string(named) +
         ". Tiles are not drawn while they are there, as they would run with your rights; have them removed, or "
         "PostGIS moved to a schema only trusted roles may create in.";
}

runtime::Task<std::optional<std::string>> foreign_functions_refusal(PgPool& pool, std::string postgis,
                                                                    PgPool::ReadError error) {
  const auto* failed = std::get_if<PgError>(&error);
  if (!failed) co_return std::nullopt;
  if (auto named = foreign_named(*failed)) co_return foreign_functions_message(postgis, *named);
  const auto name = ambiguous_name(*failed);
  if (!name) co_return std::nullopt;
  auto looking = pool.read(foreign_functions_sql({*name}), {});
  auto found = co_await std::move(looking);
  if (!found || found->rows() != 1 || found->is_null(0, 0)) co_return std::nullopt;
  co_return foreign_functions_message(postgis, found->value(0, 0));
}

}  // namespace quillmor::postgis_tiles
