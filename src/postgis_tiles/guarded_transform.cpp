#include "postgis_tiles/guarded_transform.h"

namespace quillmor::postgis_tiles {

namespace {

// The server's codes for a function it does not know, and for a session
// without a temporary schema yet (whose functions it therefore does not know).
constexpr std::string_view kUndefinedFunction = "42883";
constexpr std::string_view kNoSuchSchema = "3F000";

// Answers NULL where ST_Transform fails. A statement's cancel (its time
// limit) is not caught: PL/pgSQL's OTHERS leaves it to end the statement.
constexpr char kDefineSql[] =
    "CREATE OR REPLACE FUNCTION pg_temp.quillmor_transform(g geometry, srid integer) RETURNS geometry LANGUAGE "
    "plpgsql IMMUTABLE STRICT AS $$BEGIN RETURN ST_Transform(g, srid); EXCEPTION WHEN OTHERS THEN RETURN NULL; "
    "END$$";

}  // namespace

bool is_transform_failure(const PgPool::ReadError& error) {
  const auto* failed = std::get_if<PgError>(&error);
  // PostGIS words every failure of its transform so.
  return failed && failed->server_message && failed->server_message->starts_with("transform:");
}

runtime::Task<std::expected<PgResult, PgPool::ReadError>> read_guarded(PgPool& pool, std::string sql,
                                                                       std::vector<PgParam> params, bool binary,
                                                                       PgPool::ReadError unguarded) {
  using Result = std::expected<PgResult, PgPool::ReadError>;
  for (int attempt = 0;; ++attempt) {
    auto getting = pool.get(attempt == 0 ? PgPool::Reuse::Idle : PgPool::Reuse::New);
    auto got = co_await std::move(getting);
    if (!got) co_return Result(std::unexpect, got.error());
    auto querying = (*got)->query(sql, params, binary);
    auto rows = co_await std::move(querying);
    if (!rows && (rows.error().sqlstate == kUndefinedFunction || rows.error().sqlstate == kNoSuchSchema)) {
      auto defining = (*got)->simple_query(kDefineSql);
      auto defined = co_await std::move(defining);
      if (!defined) {
        if (retry_on_new_connection(*got, attempt)) continue;
        co_return Result(std::unexpect, std::move(unguarded));
      }
      auto again = (*got)->query(sql, params, binary);
      rows = co_await std::move(again);
    }
    if (rows) co_return Result(std::move(*rows));
    if (!retry_on_new_connection(*got, attempt)) co_return Result(std::unexpect, rows.error());
  }
}

}  // namespace quillmor::postgis_tiles
