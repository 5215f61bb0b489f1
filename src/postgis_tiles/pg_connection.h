#pragma once
// One PostgreSQL connection driven on the async runtime through libpq's
// non-blocking interface: the socket is awaited, never blocked on. Steps that
// may resolve a host name or do key-exchange work (each connection-poll step)
// run on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postgis_tiles/pg_socket.h"
#include "runtime/runtime.h"

struct pg_conn;
struct pg_result;

namespace quillmor::postgis_tiles {

// A failure of the client or the server.
struct PgError {
  // The client's full error text.
  std::string text;
  // The server's message alone, when the failure came with a server error report.
  std::optional<std::string> server_message;
  // The server's SQLSTATE code, with its report.
  std::optional<std::string> sqlstate = std::nullopt;

  // What messages show: the server's message when there is one, else the client's text.
  const std::string& detail() const { return server_message ? *server_message : text; }
};

// A query parameter, sent as text with its type.
struct PgParam {
  unsigned int type_oid;
  std::string text;

  static PgParam text_value(std::string value);
  static PgParam int4(std::int32_t value);
  static PgParam float8(double value);
  // A text[] in its literal form ({a,b}).
  static PgParam text_array(std::string literal);
};

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* result);
  int rows() const;
  bool is_null(int row, int column) const;
  std::string_view value(int row, int column) const;

 private:
  std::shared_ptr<pg_result> result_;
};

class PgConnection {
 public:
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Opens a connection; `timeout` bounds the whole opening.
  static runtime::Task<std::expected<std::unique_ptr<PgConnection>, PgError>> connect(
      std::string conninfo, std::optional<std::chrono::steady_clock::duration> timeout);

  // A statement through the extended protocol (parameters $1, $2, ...);
  // `binary` asks for results in binary form (raw bytea bytes).
  runtime::Task<std::expected<PgResult, PgError>> query(std::string sql, std::vector<PgParam> params,
                                                        bool binary = false);
  // As `query`, with the statement prepared once per connection and reused.
  runtime::Task<std::expected<PgResult, PgError>> query_prepared(std::string sql, std::vector<PgParam> params,
                                                                 bool binary = false);
  // A statement through the simple query protocol.
  runtime::Task<std::expected<PgResult, PgError>> simple_query(std::string sql);

  // Whether the client reports the connection closed or broken.
  bool closed() const;
  // Whether an idle connection may take a statement: it is open, and what
  // the server sent while it sat idle (a server that shuts down or ends the
  // session says so, then closes it) did not close it.
  bool usable_after_idle();

  // An identifier or literal quoted by the client for this connection's
  // encoding and string rules; none when the text is not valid in it.
  std::optional<std::string> escape_identifier(std::string_view text) const;
  std::optional<std::string> escape_literal(std::string_view text) const;

 private:
  explicit PgConnection(std::shared_ptr<pg_conn> conn);

  // After a send: the client's error when sending failed, else the result.
  runtime::Task<std::expected<PgResult, PgError>> finish(bool sent);
  runtime::Task<std::expected<void, PgError>> flush();
  runtime::Task<std::expected<PgResult, PgError>> take_result();
  PgError client_error() const;
  std::expected<void, PgError> watch_socket();

  std::shared_ptr<pg_conn> conn_;
  PgSocket socket_;
  std::map<std::string, std::string, std::less<>> prepared_;
};

}  // namespace quillmor::postgis_tiles
