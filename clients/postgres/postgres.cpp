#include "clients/postgres/postgres.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/strings.h"

namespace tavrin::clients::postgres {
namespace {

// How often a connection attempt looks at its context while waiting on the socket.
constexpr int kConnectPollMillis = 100;

// Only a null message gets the stock text. A blank one comes back empty, which ResultError uses as
// the sign to try the connection's message.
std::string TrimmedMessage(const char* msg) {
  return msg ? std::string(TrimSpace(msg)) : std::string("unknown postgres error");
}

// "ERROR: message (SQLSTATE 23505)" from a failed result.
Error ResultError(const PGresult* res, PGconn* conn) {
  if (!res) return Error(ErrorKind::kUnavailable, TrimmedMessage(PQerrorMessage(conn)));
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (!primary) {
    std::string msg = TrimmedMessage(PQresultErrorMessage(res));
    if (msg.empty()) msg = TrimmedMessage(PQerrorMessage(conn));
    return Error(ErrorKind::kInternal, msg);
  }
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string msg = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (state) msg += std::string(" (SQLSTATE ") + state + ")";
  ErrorKind kind = ErrorKind::kInternal;
  if (state && std::strncmp(state, "23", 2) == 0) kind = ErrorKind::kConflict;
  else if (state && (std::strcmp(state, "42P01") == 0 || std::strcmp(state, "3D000") == 0)) kind = ErrorKind::kNotFound;
  else if (state && std::strncmp(state, "08", 2) == 0) kind = ErrorKind::kUnavailable;
  // A statement the server refuses as written (syntax, types, an object it
  // names, a feature it lacks), but not for want of a right.
  else if (state && (std::strncmp(state, "42", 2) == 0 || std::strncmp(state, "0A", 2) == 0) &&
           std::strcmp(state, "42501") != 0)
    kind = ErrorKind::kInvalid;
  return Error(kind, msg);
}

// The connect_timeout the connection string asks for, in seconds; 0 when none.
int64_t ConnectTimeoutSeconds(PGconn* conn) {
  int64_t secs = 0;
  // Lists the options in effect, including those from the environment. It is null when out of
  // memory, which the loop condition covers.
  PQconninfoOption* opts = PQconninfo(conn);
  for (PQconninfoOption* o = opts; o && o->keyword; ++o)
    if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val) (void)ParseInt64(o->val, secs);
  PQconninfoFree(opts);
  return secs;
}

}  // namespace

// ---- Rows

int64_t Rows::Affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  int64_t v = 0;
  // libpq gives an empty string for commands that report no count, such as BEGIN.
  return n && *n && ParseInt64(n, v) ? v : 0;
}

// ---- Conn

Conn::~Conn() {
  // The cancel handle is separate from the connection and needs its own release.
  if (cancel_) PQfreeCancel(cancel_);
  if (conn_) PQfinish(conn_);
}

Result<std::unique_ptr<Conn>> Conn::Open(const Context& ctx, const std::string& conninfo, std::string_view setup) {
  if (ctx.Done()) return Unexpected(ctx.Err());
  PGconn* raw = PQconnectStart(conninfo.c_str());
  if (!raw) return Fail(ErrorKind::kInternal, "postgres: out of memory");
  std::unique_ptr<Conn> conn(new Conn(raw, nullptr));  // owns raw on every way out
  if (PQstatus(raw) == CONNECTION_BAD)
    return Fail(ErrorKind::kUnavailable, "{}", TrimmedMessage(PQerrorMessage(raw)));
  // libpq leaves connect_timeout to callers of the asynchronous interface.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One deadline covers the whole attempt. Values below 2 are raised, so connect_timeout=1 waits
  // up to 2 seconds; without a positive value only ctx bounds the wait.
  if (int64_t secs = ConnectTimeoutSeconds(raw); secs > 0)
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(secs, 2));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(ErrorKind::kUnavailable, "{}", TrimmedMessage(PQerrorMessage(raw)));
    // The socket is asked for anew each round, since libpq may move to another one when it tries
    // the next address.
    pollfd pfd{PQsocket(raw), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    while (true) {
      if (ctx.Done()) return Unexpected(ctx.Err());
      if (deadline && std::chrono::steady_clock::now() >= *deadline)
        return Fail(ErrorKind::kUnavailable, "connection to server timed out");
      int n = ::poll(&pfd, 1, kConnectPollMillis);
      // A timeout (0) or an interrupted poll goes round again, so ctx and the deadline are looked
      // at about every 100 ms. Any other poll error leaves the loop and PQconnectPoll reports what
      // is wrong.
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    st = PQconnectPoll(raw);
  }
  // The connection is used in blocking mode from here on. Server notices
  // ("relation already exists, skipping") are not errors and are not printed.
  PQsetnonblocking(raw, 0);
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  // Made once up front, so that Cancel can work from another thread without touching conn_.
  conn->cancel_ = PQgetCancel(raw);
  if (!setup.empty()) {
    if (auto r = conn->Exec(setup); !r) return Unexpected(std::move(r.error()));
  }
  return conn;
}

Error Conn::LastError(PGresult* res) const {
  // A cancelled statement fails with the server's own cancellation error; callers get the
  // context's error instead.
  if (ctx() && ctx()->Done()) return ctx()->Err();
  return ResultError(res, conn_);
}

Result<Rows> Conn::Finish(PGresult* res) {
  Rows rows(res);  // owns res
  ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  // COPY_IN counts as success because CopyIn::Start sends its statement through Query.
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_COPY_IN || st == PGRES_EMPTY_QUERY) return rows;
  return Unexpected(LastError(res));
}

Result<std::optional<TextRow>> Conn::FirstRow(std::string_view sql) {
  auto rows = Query(sql);
  if (!rows) return Unexpected(std::move(rows.error()));
  // The outer nullopt means no row; a nullopt inside the row is a SQL NULL. The whole result is
  // fetched even though one row is kept.
  if (rows->RowCount() == 0) return std::nullopt;
  TextRow out;
  for (int c = 0; c < rows->ColumnCount(); ++c) out.push_back(rows->GetOptional(0, c));
  return out;
}

Result<Rows> Conn::Query(std::string_view sql) {
  if (ctx() && ctx()->Done()) return Unexpected(ctx()->Err());
  std::string text(sql);
  return Finish(PQexec(conn_, text.c_str()));
}

Result<Rows> Conn::Query(std::string_view sql, std::span<const Param> params) {
  std::vector<std::string> owned;
  // Must hold all the strings without growing: `values` points into them, and a reallocation would
  // move short strings and leave those pointers dangling.
  owned.reserve(params.size());
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    if (!p) {
      values.push_back(nullptr);
      continue;
    }
    owned.emplace_back(*p);  // libpq wants NUL-terminated text
    values.push_back(owned.back().c_str());
  }
  return QueryRaw(std::string(sql), values);
}

Result<Rows> Conn::QueryRaw(const std::string& sql, std::span<const char* const> params, bool binary) {
  if (ctx() && ctx()->Done()) return Unexpected(ctx()->Err());
  // PQexec accepts several statements in one string, PQexecParams just one. Binary results need
  // the latter even without parameters.
  if (params.empty() && !binary) return Finish(PQexec(conn_, sql.c_str()));
  return Finish(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(), nullptr,
                             nullptr, binary ? 1 : 0));
}

Result<> Conn::Send(const std::string& sql, std::span<const char* const> params, bool binary) {
  if (ctx() && ctx()->Done()) return Unexpected(ctx()->Err());
  if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(), nullptr,
                         nullptr, binary ? 1 : 0))
    return Unexpected(LastError(nullptr));
  return {};
}

Result<Rows> Conn::Collect() {
  // Returning here leaves the result unread, so libpq still reports the connection as active and
  // InTransaction stays true.
  if (ctx() && ctx()->Done()) return Unexpected(ctx()->Err());
  return Receive();
}

Result<> Conn::QueryCursor(const std::string& sql, std::span<const char* const> params,
                           const CursorOptions& options, const std::function<Result<>(const Rows&)>& each) {
  // A cursor of this kind lives only inside a transaction, so one is begun when the caller has
  // none.
  const bool own_transaction = !InTransaction();
  if (own_transaction) {
    if (auto r = Exec("BEGIN"); !r) return r;
  }
  // Reads the whole result. The next FETCH is sent before a chunk is handed to
  // `each`, so the server produces it while this one is decoded; its rows wait
  // in the socket until asked for, which keeps memory at about one chunk. Any
  // error leaves the cursor (and an own transaction) to be ended below.
  bool pending = false;
  auto read = [&]() -> Result<> {
    if (auto r = QueryRaw(std::string("DECLARE tavrin_cursor ") + (options.binary ? "BINARY " : "") +
                              "NO SCROLL CURSOR FOR " + sql,
                          params);
        !r)
      return Unexpected(std::move(r.error()));
    const int64_t max_rows = options.row_limit > 0 ? options.row_limit : INT32_MAX;
    auto send = [&](int64_t want) -> Result<> {
      if (ctx() && ctx()->Done()) return Unexpected(ctx()->Err());
      const std::string fetch = "FETCH " + std::to_string(want) + " FROM tavrin_cursor";
      if (!PQsendQuery(conn_, fetch.c_str())) return Unexpected(LastError(nullptr));
      pending = true;
      return {};
    };
    int64_t want = std::clamp<int64_t>(options.first_rows, 1, std::min<int64_t>(max_rows, INT32_MAX));
    if (auto r = send(want); !r) return r;
    int64_t seen = 0;
    size_t seen_bytes = 0;
    while (true) {
      // Cleared before receiving, because Receive consumes the result whether it succeeds or not.
      pending = false;
      auto rows = Receive();
      if (!rows) return Unexpected(std::move(rows.error()));
      const int got = rows->RowCount();
      if (got > 0) seen_bytes += rows->MemorySize();
      seen += got;
      // A chunk shorter than asked for means the cursor is exhausted: 60 rows for a FETCH of 100
      // end the loop without another round trip.
      const bool more = got == want && seen < max_rows && (options.max_bytes == 0 || seen_bytes < options.max_bytes);
      if (more) {
        // As many rows as the chunk's bytes hold at the average size so far.
        const size_t per_row = std::max<size_t>(1, seen_bytes / static_cast<size_t>(seen));
        // Say 100 rows took 20,000 bytes: 200 per row, so a 65,536-byte chunk fits 327, below the
        // cap of 400. The subtraction cannot wrap, since `more` requires seen_bytes below
        // max_bytes.
        size_t room = options.chunk_bytes;
        if (options.max_bytes > 0) room = std::min(room, options.max_bytes - seen_bytes);
        const int64_t fit = static_cast<int64_t>(std::min<size_t>(room / per_row, INT32_MAX));
        // At least one row is asked for, so rows larger than a chunk still make progress.
        want = std::clamp<int64_t>(fit, 1, std::min<int64_t>({max_rows - seen, want * 4, INT32_MAX}));
        if (auto r = send(want); !r) return r;
      }
      // The next FETCH may already be in flight, so `each` must not run statements on this
      // connection.
      if (auto r = each(*rows); !r) return r;
      if (!more) return {};
    }
  };
  Result<> out = read();
  if (pending) (void)Receive();  // a FETCH sent ahead of a failure
  if (own_transaction) {
    // A read-only transaction: committing and rolling back end it alike.
    auto end = Exec("ROLLBACK");
    // The first error wins; a failed ending is reported only when the reading itself went well.
    if (out && !end) out = std::move(end);
  } else {
    // Frees the cursor name for another QueryCursor in the same transaction. If the read broke
    // that transaction, CLOSE fails too and its error is dropped.
    auto end = Exec("CLOSE tavrin_cursor");
    if (out && !end) out = std::move(end);
  }
  return out;
}

Result<Rows> Conn::Receive() {
  // Every result is read so the connection is ready for the next statement;
  // the first one carries the outcome.
  PGresult* first = PQgetResult(conn_);
  while (PGresult* more = PQgetResult(conn_)) PQclear(more);
  return Finish(first);
}

// ---- CopyIn

Result<CopyIn> CopyIn::Start(Conn& conn, std::string_view sql, bool begin) {
  // PQexec returns once the server is ready for COPY data, so BEGIN and COPY share one round trip.
  auto r = conn.Query(begin ? "BEGIN; " + std::string(sql) : std::string(sql));
  if (!r) {
    if (begin && conn.InTransaction()) (void)conn.Exec("ROLLBACK");
    return Unexpected(std::move(r.error()));
  }
  conn.copying_ = true;
  return CopyIn(conn);
}

CopyIn::~CopyIn() {
  if (!conn_) return;
  conn_->copying_ = false;
  // A non-null message makes the server fail the COPY. The results are then read to the end to
  // make the connection ready again.
  if (PQputCopyEnd(conn_->conn_, "copy abandoned") == 1) {
    while (PGresult* res = PQgetResult(conn_->conn_)) PQclear(res);
  }
}

Result<> CopyIn::Put(std::string_view data) {
  if (!conn_) return Fail(ErrorKind::kInternal, "copy: already finished");
  if (conn_->ctx() && conn_->ctx()->Done()) return Unexpected(conn_->ctx()->Err());
  if (PQputCopyData(conn_->conn_, data.data(), static_cast<int>(data.size())) != 1)
    return Unexpected(conn_->LastError(nullptr));
  return {};
}

Result<> CopyIn::Finish() {
  if (!conn_) return Fail(ErrorKind::kInternal, "copy: already finished");
  // Cleared first, so whatever happens below, a second Finish is refused and the destructor does
  // nothing.
  Conn& c = *std::exchange(conn_, nullptr);
  c.copying_ = false;
  if (PQputCopyEnd(c.conn_, nullptr) != 1) return Unexpected(c.LastError(nullptr));
  Result<> out;
  bool first = true;
  while (PGresult* res = PQgetResult(c.conn_)) {
    Rows rows(res);
    // The first result is the COPY's outcome; the rest are read only to leave the connection idle.
    if (first && PQresultStatus(res) != PGRES_COMMAND_OK) out = Unexpected(c.LastError(res));
    first = false;
  }
  if (first) return Unexpected(c.LastError(nullptr));
  return out;
}

// ---- Conn, continued

void Conn::Cancel() {
  if (!cancel_) return;
  char buf[256];
  PQcancel(cancel_, buf, sizeof buf);
}

bool Conn::InTransaction() const {
  // Anything but idle counts, including a failed transaction, a statement still running and a lost
  // connection.
  return copying_ || PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

// libpq notices a lost connection only when it uses the socket, so an idle one can look fine until
// then.
bool Conn::Broken() const { return PQstatus(conn_) != CONNECTION_OK; }

Result<> Conn::CommitTransaction() {
  auto r = Query("COMMIT");
  if (!r) return Unexpected(std::move(r.error()));
  // A COMMIT of a failed transaction reports ROLLBACK instead of an error.
  if (r->CommandStatus() == "ROLLBACK")
    return Fail(ErrorKind::kInternal, "commit: the transaction was rolled back");
  return {};
}

}  // namespace tavrin::clients::postgres
