#pragma once
// A pool of at most four PostgreSQL connections for one connection string.
// Callers wait for a free connection in arrival order, with no time-out;
// idle connections are handed out newest-returned first (its backend is the
// warmest) and reused as long as the client reports them open and the server
// has not closed them while they sat idle. Connections
// are opened on demand, each bounded by the connect time-out, and run the
// setup statements once.
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "postgis_tiles/connection_settings.h"
#include "runtime/fifo_semaphore.h"
#include "postgis_tiles/pg_connection.h"

namespace quillmor::postgis_tiles {

// Why no pooled connection could be had. Texts are already free of secrets.
struct PoolError {
  enum class Kind { Connect, Hook } kind;
  PgError error;
};

// What a new connection runs before it is handed out, in one simple query:
// the search path (the system catalogue, then temporary objects), JIT
// compilation off, then the 30-second statement time-out, each of the last
// two unless the settings leave it to the string.
std::string setup_statements(const PgConnectSettings& settings);

// The message for a failed wait for a pooled connection.
std::string describe_pool_error(const PoolError& error);

class PgPool;

// A connection taken from the pool; it goes back when this ends.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<PgPool> pool, runtime::Permit permit, std::unique_ptr<PgConnection> connection);
  PooledConnection(PooledConnection&&) = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  PgConnection* operator->() const { return connection_.get(); }
  PgConnection& operator*() const { return *connection_; }

 private:
  std::shared_ptr<PgPool> pool_;
  runtime::Permit permit_;
  std::unique_ptr<PgConnection> connection_;
};

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  static constexpr std::size_t kMaxConnections = 4;
  // Opens no connection; at most `capacity` are open at once.
  static std::shared_ptr<PgPool> create(PgConnectSettings settings, std::size_t capacity = kMaxConnections);

  // Whether a wait may take an idle connection or opens a new one.
  enum class Reuse { Idle, New };
  runtime::Task<std::expected<PooledConnection, PoolError>> get(Reuse reuse = Reuse::Idle);

  // One statement on a pooled connection, run once more on a new connection
  // when the first one turns out dead (see retry_on_new_connection). Simple:
  // through the simple query protocol, without parameters, where several
  // statements may follow each other; the last one's rows are the answer.
  enum class Form { Plain, PreparedBinary, Simple };
  using ReadError = std::variant<PoolError, PgError>;
  runtime::Task<std::expected<PgResult, ReadError>> read(std::string sql, std::vector<PgParam> params,
                                                         Form form = Form::Plain);

  // Client texts with the string's secrets blanked out.
  std::string redact(std::string text) const { return redact_secrets(std::move(text), settings_.secrets); }

 private:
  friend class PooledConnection;
  PgPool(PgConnectSettings settings, std::size_t capacity) : settings_(std::move(settings)), slots_(capacity) {}
  void give_back(std::unique_ptr<PgConnection> connection);

  PgConnectSettings settings_;
  runtime::FifoSemaphore slots_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
};

// Whether a read that failed on `connection` runs once more on a new
// connection: only on the first attempt, and only when the failure left the
// connection closed (the server restarted or ended its session), where the
// same read on a live connection may pass.
bool retry_on_new_connection(const PooledConnection& connection, int attempt);

}  // namespace quillmor::postgis_tiles
