#include "postgis_tiles/guarded_transform.h"

namespace quillmor::postgis_tiles {

namespace {

// The server's codes for a function it does not know, and for a session
// without a temporary schema yet (whose functions it therefore does not know).
constexpr std::string_view kUndefinedFunction = "42883";
constexpr std::string_view kNoSuchSchema = "3F000";

}  // namespace

std::string guarded_transform_definition(std::string_view postgis) {
  // Answers NULL where ST_Transform fails. A statement's cancel (its time
  // limit) is not caught: PL/pgSQL's OTHERS leaves it to end the statement.
  const std::string g(postgis);
  return "CREATE OR REPLACE FUNCTION pg_temp.quillmor_transform(g " + g + ".geometry, srid integer) RETURNS " + g +
         ".geometry LANGUAGE plpgsql IMMUTABLE STRICT AS $$BEGIN RETURN " + g +
         ".ST_Transform(g, srid); EXCEPTION WHEN OTHERS THEN RETURN NULL; END$$";
}

bool is_transform_failure(const PgPool::ReadError& error) {
  const auto* failed = std::get_if<PgError>(&error);
  // PostGIS words every failure of its transform so.
  return failed && failed->server_message && failed->server_message->starts_with("transform:");
}

bool is_missing_inverse(const PgPool::ReadError& error) {
  const auto* failed = std::get_if<PgError>(&error);
  return is_transform_failure(error) && failed->server_message->find("No inverse operation") != std::string::npos;
}

std::string do_block(std::string_view body) {
  std::string tag = "$quillmor$";
  for (int n = 1; body.find(tag) != std::string_view::npos; ++n) tag = "$quillmor" + std::to_string(n) + "$";
  return "DO " + tag + std::string(body) + tag;
}

runtime::Task<GuardedRead> read_guarded(PgPool& pool, std::string postgis, std::string sql,
                                        std::vector<PgParam> params, bool binary, PgPool::ReadError unguarded) {
  for (int attempt = 0;; ++attempt) {
    auto getting = pool.get(attempt == 0 ? PgPool::Reuse::Idle : PgPool::Reuse::New);
    auto got = co_await std::move(getting);
    if (!got) co_return GuardedRead{std::unexpected(PgPool::ReadError(got.error()))};
    auto querying = (*got)->query(sql, params, binary);
    auto rows = co_await std::move(querying);
    if (!rows && (rows.error().sqlstate == kUndefinedFunction || rows.error().sqlstate == kNoSuchSchema)) {
      auto defining = (*got)->simple_query(guarded_transform_definition(postgis));
      auto defined = co_await std::move(defining);
      if (!defined) {
        if (retry_on_new_connection(*got, attempt)) continue;
        co_return GuardedRead{std::unexpected(std::move(unguarded)), false};
      }
      auto again = (*got)->query(sql, params, binary);
      rows = co_await std::move(again);
    }
    if (rows) co_return GuardedRead{std::move(*rows)};
    if (!retry_on_new_connection(*got, attempt)) co_return GuardedRead{std::unexpected(PgPool::ReadError(rows.error()))};
  }
}

}  // namespace quillmor::postgis_tiles
