#include "postgis_tiles/pg_connection.h"

#include <libpq-fe.h>

#include <poll.h>

#include <charconv>
#include <cstdio>

#include "core/os_error.h"
#include "core/text.h"
#include "postgis_tiles/service_file.h"
#include "runtime/exit_hold.h"

namespace quillmor::postgis_tiles {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned int kTextOid = 25;
constexpr unsigned int kInt4Oid = 23;
constexpr unsigned int kFloat8Oid = 701;
constexpr unsigned int kTextArrayOid = 1009;
// Prepared statements kept per connection before they are all released.
constexpr std::size_t kPreparedLimit = 64;

// libpq's text on one line: its hints follow on lines of their own, indented
// with a tab.
std::string trimmed_text(const char* text) { return core::one_line(text ? text : ""); }

// The server's message in a client text such as "connection to server at
// ... failed: FATAL:  password authentication failed for user ...".
std::optional<std::string> server_message_in(const std::string& text) {
  std::optional<std::string> found;
  for (std::string_view marker : {"FATAL:  ", "ERROR:  "}) {
    auto at = text.rfind(marker);
    if (at == std::string::npos) continue;
    auto begin = at + marker.size();
    auto end = text.find('\n', begin);
    found = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  return found;
}

PgError result_error(const PGresult* result) {
  PgError error{trimmed_text(PQresultErrorMessage(result)), std::nullopt};
  // Only a report from the server carries an SQLSTATE.
  if (const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE)) {
    error.sqlstate = sqlstate;
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) error.server_message = primary;
  }
  if (error.text.empty()) error.text = "unknown error";
  return error;
}

void ignore_notice(void*, const char*) {}

struct ParamArrays {
  std::vector<unsigned int> types;
  std::vector<const char*> values;
  explicit ParamArrays(const std::vector<PgParam>& params) {
    for (const auto& param : params) {
      types.push_back(param.type_oid);
      values.push_back(param.text.c_str());
    }
  }
  int count() const { return static_cast<int>(values.size()); }
};

}  // namespace

PgParam PgParam::text_value(std::string value) { return {kTextOid, std::move(value)}; }
PgParam PgParam::int4(std::int32_t value) { return {kInt4Oid, std::to_string(value)}; }
PgParam PgParam::text_array(std::string literal) { return {kTextArrayOid, std::move(literal)}; }
PgParam PgParam::float8(double value) {
  char digits[32];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  return {kFloat8Oid, std::string(digits, end)};
}

PgResult::PgResult(pg_result* result) : result_(result, PQclear) {}
int PgResult::rows() const { return result_ ? PQntuples(result_.get()) : 0; }
bool PgResult::is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
std::string_view PgResult::value(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

PgConnection::PgConnection(std::shared_ptr<pg_conn> conn) : conn_(std::move(conn)) {}

PgConnection::~PgConnection() = default;

bool PgConnection::closed() const {
  return PQstatus(conn_.get()) != CONNECTION_OK || PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
}

bool PgConnection::usable_after_idle() {
  if (closed()) return false;
  // Nothing is due on an idle connection: a readable socket means the server
  // spoke (or hung up), and reading it tells which.
  pollfd probe{PQsocket(conn_.get()), POLLIN, 0};
  if (::poll(&probe, 1, 0) > 0 && !PQconsumeInput(conn_.get())) return false;
  return !closed();
}

namespace {
template <class Escape>
std::optional<std::string> escaped(pg_conn* conn, std::string_view text, Escape escape) {
  char* quoted = escape(conn, text.data(), text.size());
  if (!quoted) return std::nullopt;
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}
}  // namespace

std::optional<std::string> PgConnection::escape_identifier(std::string_view text) const {
  return escaped(conn_.get(), text, PQescapeIdentifier);
}

std::optional<std::string> PgConnection::escape_literal(std::string_view text) const {
  return escaped(conn_.get(), text, PQescapeLiteral);
}

PgError PgConnection::client_error() const {
  std::string text = trimmed_text(PQerrorMessage(conn_.get()));
  if (text.empty()) text = "connection closed";
  return {text, std::nullopt};
}

std::expected<void, PgError> PgConnection::watch_socket() {
  int fd = PQsocket(conn_.get());
  if (fd < 0) return std::unexpected(client_error());
  if (auto error = socket_.adopt(fd))
    return std::unexpected(PgError{"could not watch the connection's socket: " + core::os_error_text(error), {}});
  return {};
}

runtime::Task<std::expected<std::unique_ptr<PgConnection>, PgError>> PgConnection::connect(
    std::string conninfo, std::optional<Clock::duration> timeout) {
  using Result = std::expected<std::unique_ptr<PgConnection>, PgError>;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  const PgError timed_out{"timeout expired", std::nullopt};

  // A poll step runs on the blocking pool: it may look up a host name. The
  // step owns a reference, so a step abandoned at the deadline finishes on
  // a live connection that is closed after it.
  auto on_pool = [&deadline](auto step) -> runtime::Task<std::optional<decltype(step())>> {
    auto blocking = runtime::blocking(std::move(step));
    if (!deadline) {
      auto done = co_await std::move(blocking);
      co_return done ? std::optional(*done) : std::nullopt;
    }
    auto remaining = std::max(*deadline - Clock::now(), Clock::duration::zero());
    auto bounded = runtime::with_timeout(remaining, std::move(blocking));
    auto done = co_await std::move(bounded);
    if (!done || !*done) co_return std::nullopt;
    co_return std::optional(**done);
  };

  // libpq reads a service file inside PQconnectStart with blocking calls,
  // beyond the deadline: each one it would read is checked first.
  auto checking = on_pool([conninfo] { return check_service_files(conninfo); });
  auto checked = co_await std::move(checking);
  if (!checked) co_return Result(std::unexpect, timed_out);
  if (!*checked) co_return Result(std::unexpect, PgError{checked->error(), std::nullopt});

  // Awaited steps are named: g++ 12 may destroy temporaries inside co_await twice.
  auto starting = on_pool([conninfo = std::move(conninfo)]() -> std::shared_ptr<pg_conn> {
    // The hold ends after PQfinish: a process that exits with a connection
    // open skips the teardown of OpenSSL, which a thread could otherwise
    // still be using on it, or freeing it with.
    return std::shared_ptr<pg_conn>(PQconnectStart(conninfo.c_str()), [hold = runtime::ExitHold()](pg_conn* conn) {
      if (conn) PQfinish(conn);
    });
  });
  auto started = co_await std::move(starting);
  if (!started) co_return Result(std::unexpect, timed_out);
  if (!*started) co_return Result(std::unexpect, PgError{"out of memory", std::nullopt});
  std::unique_ptr<PgConnection> connection(new PgConnection(std::move(*started)));
  auto failure = [&connection] {
    PgError error = connection->client_error();
    // Found in the text as libpq wrote it, where the message ends its line.
    if (const char* raw = PQerrorMessage(connection->conn_.get())) error.server_message = server_message_in(raw);
    return error;
  };
  if (PQstatus(connection->conn_.get()) == CONNECTION_BAD) co_return Result(std::unexpect, failure());

  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) co_return Result(std::unexpect, failure());
    // The client may have moved to another socket (the next address or host).
    if (auto watched = connection->watch_socket(); !watched) co_return Result(std::unexpect, watched.error());
    auto waiting = connection->socket_.wait(state == PGRES_POLLING_READING, state == PGRES_POLLING_WRITING, deadline);
    auto waited = co_await std::move(waiting);
    if (waited == SocketWait::TimedOut) co_return Result(std::unexpect, timed_out);
    auto polling = on_pool([conn = connection->conn_] { return PQconnectPoll(conn.get()); });
    auto polled = co_await std::move(polling);
    if (!polled) co_return Result(std::unexpect, timed_out);
    state = *polled;
  }
  pg_conn* conn = connection->conn_.get();
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  if (PQsetnonblocking(conn, 1) != 0) co_return Result(std::unexpect, connection->client_error());
  if (auto watched = connection->watch_socket(); !watched) co_return Result(std::unexpect, watched.error());
  co_return Result(std::move(connection));
}

runtime::Task<std::expected<void, PgError>> PgConnection::flush() {
  for (;;) {
    int pending = PQflush(conn_.get());
    if (pending == 0) co_return std::expected<void, PgError>();
    if (pending < 0) co_return std::unexpected(client_error());
    // The server may be waiting for us to read before it reads more.
    auto waiting = socket_.wait(true, true);
    auto waited = co_await std::move(waiting);
    if (waited == SocketWait::Failed || !PQconsumeInput(conn_.get())) co_return std::unexpected(client_error());
  }
}

runtime::Task<std::expected<PgResult, PgError>> PgConnection::take_result() {
  PgResult last;
  std::optional<PgError> error;
  for (;;) {
    while (PQisBusy(conn_.get())) {
      auto waiting = socket_.wait(true, false);
      auto waited = co_await std::move(waiting);
      if (waited == SocketWait::Failed || !PQconsumeInput(conn_.get())) co_return std::unexpected(client_error());
    }
    PGresult* result = PQgetResult(conn_.get());
    if (!result) break;
    switch (PQresultStatus(result)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        last = PgResult(result);
        break;
      default:
        if (!error) error = result_error(result);
        PQclear(result);
        break;
    }
  }
  if (error) co_return std::unexpected(std::move(*error));
  co_return last;
}

runtime::Task<std::expected<PgResult, PgError>> PgConnection::finish(bool sent) {
  if (!sent) co_return std::unexpected(client_error());
  auto flushing = flush();
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return std::unexpected(flushed.error());
  auto taking = take_result();
  co_return co_await std::move(taking);
}

runtime::Task<std::expected<PgResult, PgError>> PgConnection::query(std::string sql, std::vector<PgParam> params,
                                                                    bool binary) {
  ParamArrays arrays(params);
  auto finishing = finish(PQsendQueryParams(conn_.get(), sql.c_str(), arrays.count(), arrays.types.data(),
                                            arrays.values.data(), nullptr, nullptr, binary ? 1 : 0));
  co_return co_await std::move(finishing);
}

runtime::Task<std::expected<PgResult, PgError>> PgConnection::query_prepared(std::string sql, std::vector<PgParam> params,
                                                                             bool binary) {
  ParamArrays arrays(params);
  auto found = prepared_.find(sql);
  if (found == prepared_.end()) {
    if (prepared_.size() >= kPreparedLimit) {
      auto releasing = simple_query("DEALLOCATE ALL");
      auto released = co_await std::move(releasing);
      if (!released) co_return std::unexpected(released.error());
      prepared_.clear();
    }
    std::string name = "quillmor_" + std::to_string(prepared_.size() + 1);
    auto preparing = finish(PQsendPrepare(conn_.get(), name.c_str(), sql.c_str(), arrays.count(), arrays.types.data()));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(prepared.error());
    found = prepared_.emplace(sql, std::move(name)).first;
  }
  auto finishing = finish(PQsendQueryPrepared(conn_.get(), found->second.c_str(), arrays.count(),
                                              arrays.values.data(), nullptr, nullptr, binary ? 1 : 0));
  co_return co_await std::move(finishing);
}

runtime::Task<std::expected<PgResult, PgError>> PgConnection::simple_query(std::string sql) {
  auto finishing = finish(PQsendQuery(conn_.get(), sql.c_str()));
  co_return co_await std::move(finishing);
}

}  // namespace quillmor::postgis_tiles
