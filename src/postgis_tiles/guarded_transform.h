#pragma once
// Statements that skip what PostGIS cannot transform. ST_Transform fails the
// whole statement on one coordinate outside its projection's domain (an
// easting with a zone number before it, a value of 1e30), so one such row
// would fail every tile and extent that reads it. Such statements run first
// as they are; when PostGIS fails to transform, they run again in a guarded
// form, whose transform answers NULL where PostGIS fails: a per-session
// function, defined on the connection the first time it is needed.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "postgis_tiles/pg_pool.h"

namespace quillmor::postgis_tiles {

enum class Transform { Plain, Guarded };

// The guarded transform, called as ST_Transform is: (geometry, SRID).
inline constexpr std::string_view kGuardedTransform = "pg_temp.quillmor_transform";

// Whether a statement failed because PostGIS could not transform a coordinate.
bool is_transform_failure(const PgPool::ReadError& error);
// Whether it failed because the projection has no inverse: no coordinate
// of it can ever be brought to Web Mercator.
bool is_missing_inverse(const PgPool::ReadError& error);

// The definition of the guarded transform, for PostGIS in schema `postgis`
// (quoted): every name in it is qualified, so that it runs the same
// whatever the path of the statement that calls it.
std::string guarded_transform_definition(std::string_view postgis);

// What a guarded read answers; `defined` is false when the session function
// could not be made (a read-only transaction, a role without TEMP), and the
// answer is then the failure the plain form met.
struct GuardedRead {
  std::expected<PgResult, PgPool::ReadError> rows;
  bool defined = true;
};

// Runs `sql`, written with the guarded transform, on one pooled connection,
// defining the transform there first when the session lacks it.
runtime::Task<GuardedRead> read_guarded(PgPool& pool, std::string postgis, std::string sql,
                                        std::vector<PgParam> params, bool binary, PgPool::ReadError unguarded);

// `body` (PL/pgSQL) as a DO block in dollar quotes that no text of `body`
// can end.
std::string do_block(std::string_view body);

}  // namespace quillmor::postgis_tiles
