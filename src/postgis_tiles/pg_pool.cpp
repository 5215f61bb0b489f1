#include "postgis_tiles/pg_pool.h"

namespace quillmor::postgis_tiles {

std::string setup_statements(const PgConnectSettings& settings) {
  // First of all, as pg_dump does: names the program writes bare resolve in
  // the system catalogue alone, never in a schema another role may create
  // in (the database's or the role's own path, a `public` open to all);
  // PostGIS is named by its schema, and temporary objects come last.
  std::string sql = "SET search_path = pg_catalog, pg_temp";
  // Through the settings view: servers before 11 have no `jit` to set.
  if (settings.jit_off_hook)
    sql += "; SELECT pg_catalog.set_config(name, 'off', false) FROM pg_catalog.pg_settings WHERE name = 'jit'";
  if (settings.statement_timeout_hook) sql += "; SET statement_timeout = 30000";
  return sql;
}

std::string describe_pool_error(const PoolError& error) {
  switch (error.kind) {
    case PoolError::Kind::Connect:
      return "Could not connect to PostgreSQL: " + error.error.detail();
    case PoolError::Kind::Hook:
      // Nothing else knows the new backend yet: a cancel of the setup's
      // short statements is the role's or the database's own time limit.
      if (error.error.sqlstate == "57014")
        return "Could not get a PostgreSQL connection: the statement time limit (statement_timeout) set for this "
               "role or database stopped the new connection's setup. Raise that limit, or set one in the "
               "connection string (options='-c statement_timeout=30000').";
      return "Could not get a PostgreSQL connection: the new connection's setup failed: " + error.error.text;
  }
  return "Could not get a PostgreSQL connection: " + error.error.text;
}

PooledConnection::PooledConnection(std::shared_ptr<PgPool> pool, runtime::Permit permit,
                                   std::unique_ptr<PgConnection> connection)
    : pool_(std::move(pool)), permit_(std::move(permit)), connection_(std::move(connection)) {}

PooledConnection::~PooledConnection() {
  // The connection is back among the idle ones before the permit passes on,
  // so the next waiter reuses it instead of opening another.
  if (pool_ && connection_) pool_->give_back(std::move(connection_));
  permit_.reset();
}

std::shared_ptr<PgPool> PgPool::create(PgConnectSettings settings, std::size_t capacity) {
  return std::shared_ptr<PgPool>(new PgPool(std::move(settings), capacity));
}

void PgPool::give_back(std::unique_ptr<PgConnection> connection) {
  if (connection->closed()) return;
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(connection));
}

bool retry_on_new_connection(const PooledConnection& connection, int attempt) {
  return attempt == 0 && connection->closed();
}

runtime::Task<std::expected<PooledConnection, PoolError>> PgPool::get(Reuse reuse) {
  using Result = std::expected<PooledConnection, PoolError>;
  auto acquiring = slots_.acquire();
  co_await std::move(acquiring);
  runtime::Permit permit(slots_);
  auto self = shared_from_this();
  while (reuse == Reuse::Idle) {
    std::unique_ptr<PgConnection> idle;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) break;
      // The connection used last: its backend is still warm, where the
      // others have sat idle since the last burst.
      idle = std::move(idle_.back());
      idle_.pop_back();
    }
    if (idle->usable_after_idle()) co_return Result(std::in_place, self, std::move(permit), std::move(idle));
  }

  auto connecting = PgConnection::connect(settings_.conninfo, settings_.connect_timeout);
  auto opened = co_await std::move(connecting);
  if (!opened) {
    PgError error = opened.error();
    error.text = redact(std::move(error.text));
    if (error.server_message) error.server_message = redact(std::move(*error.server_message));
    co_return Result(std::unexpect, PoolError{PoolError::Kind::Connect, std::move(error)});
  }
  {
    auto setting = (*opened)->simple_query(setup_statements(settings_));
    auto set = co_await std::move(setting);
    if (!set) co_return Result(std::unexpect, PoolError{PoolError::Kind::Hook, set.error()});
  }
  co_return Result(std::in_place, self, std::move(permit), std::move(*opened));
}

runtime::Task<std::expected<PgResult, PgPool::ReadError>> PgPool::read(std::string sql, std::vector<PgParam> params,
                                                                      Form form) {
  using Result = std::expected<PgResult, ReadError>;
  for (int attempt = 0;; ++attempt) {
    auto getting = get(attempt == 0 ? Reuse::Idle : Reuse::New);
    auto got = co_await std::move(getting);
    if (!got) co_return Result(std::unexpect, got.error());
    auto querying = form == Form::PreparedBinary ? (*got)->query_prepared(sql, params, true)
                    : form == Form::Simple       ? (*got)->simple_query(sql)
                                                 : (*got)->query(sql, params);
    auto rows = co_await std::move(querying);
    if (rows) co_return Result(std::move(*rows));
    if (!retry_on_new_connection(*got, attempt)) co_return Result(std::unexpect, rows.error());
  }
}

}  // namespace quillmor::postgis_tiles
