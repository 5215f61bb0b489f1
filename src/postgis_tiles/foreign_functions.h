#pragma once
// Functions of other roles beside PostGIS's own. Where PostGIS lives in a
// schema other roles may create in (`public` before PostgreSQL 15), another
// role can add a function under a PostGIS name. Every call names PostGIS's
// schema with arguments of exactly its parameter types, so such a function
// can only make a call ambiguous (the statement then fails), except for
// ST_AsMVT, whose parameter is `anyelement`: one taking the tile's row as a
// `record` fits better and would run with the user's rights. It may appear
// at any time, after a plan and on connections made later, so each tile
// statement holds a guard that fails it before any row is read while one
// is there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postgis_tiles/pg_pool.h"

namespace quillmor::postgis_tiles {

// One row of one text: the functions named `names` in PostGIS's schema that
// are not members of the extension, each with its owner, or NULL.
std::string foreign_functions_sql(const std::vector<std::string>& names);

// A condition that is true while no function of another role is named as
// one of `names`, and otherwise fails the statement with an error that
// names them (see foreign_named).
// It refers to no column, so the planner evaluates it once, before the
// first row is read: ahead of the aggregate, even over no rows.
std::string foreign_function_guard(const std::vector<std::string>& names);

// The functions a failed guard named.
std::optional<std::string> foreign_named(const PgError& error);

// Why no tile is drawn while the functions `named` are in the PostGIS schema
// `postgis` (quoted).
std::string foreign_functions_message(std::string_view postgis, std::string_view named);

// The refusal for a tile statement that failed with `error`: its guard
// found another role's functions, or another role's function made one of
// its calls ambiguous (its namesakes are then looked up on `pool`). None
// otherwise.
runtime::Task<std::optional<std::string>> foreign_functions_refusal(PgPool& pool, std::string postgis,
                                                                    PgPool::ReadError error);

}  // namespace quillmor::postgis_tiles
