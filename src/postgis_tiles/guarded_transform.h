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

// Runs `sql`, written with the guarded transform, on one pooled connection,
// defining the transform there first when the session lacks it. Where it
// cannot be defined (a read-only server), the answer is `unguarded`, the
// failure the plain form met.
runtime::Task<std::expected<PgResult, PgPool::ReadError>> read_guarded(PgPool& pool, std::string sql,
                                                                       std::vector<PgParam> params, bool binary,
                                                                       PgPool::ReadError unguarded);

}  // namespace quillmor::postgis_tiles
