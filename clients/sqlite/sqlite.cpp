/*
 * Wraps SQLite connections and prepared statements, turning result codes into Result values and
 * Error kinds. Conn opens the file, compiles SQL and hands out Statement objects, which keep a
 * pointer back to it, so a connection must outlive the use of its statements. Both ask the
 * connection for its lease context: before work starts, to refuse a cancelled caller, and after a
 * failure, so that ErrorFrom can tell cancellation from a database error. The busy handler reads
 * the same context while it waits for a lock.
 */
#include "clients/sqlite/sqlite.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace tavrin::clients::sqlite {
namespace {

// The message belongs to the latest call on db, so this has to run before another SQLite call
// replaces it. A null db, as when a handle could not be allocated, falls back to the generic text
// for rc.
Error ErrorFrom(sqlite3* db, int rc, const Context* ctx) {
  if (ctx && ctx->Done() && (rc == SQLITE_INTERRUPT || rc == SQLITE_ABORT || rc == SQLITE_BUSY)) return ctx->Err();
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  ErrorKind kind = ErrorKind::kInternal;
  // The low byte of an extended code is its primary code: a unique violation is 2067 (0x813), and
  // 0x813 & 0xff is 19, SQLITE_CONSTRAINT.
  if ((rc & 0xff) == SQLITE_CONSTRAINT) kind = ErrorKind::kConflict;
  else if ((rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_BUSY) kind = ErrorKind::kUnavailable;
  return Error(kind, msg ? msg : "unknown sqlite error");
}

}  // namespace

// ---- Statement

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), conn_(o.conn_) { o.stmt_ = nullptr; }

// The statement already held is finalized first, or it would leak. Nulling the source leaves
// exactly one owner.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    conn_ = o.conn_;
    o.stmt_ = nullptr;
  }
  return *this;
}

// Touches stmt_ alone and not conn_, so finalizing needs nothing from the Conn object.
Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Asked of the connection at each call and not stored, so a statement follows whatever context the
// connection has at that moment.
const Context* Statement::ctx() const { return conn_ ? conn_->lease_context() : nullptr; }

Error Statement::LastError(int rc) const { return ErrorFrom(conn_ ? conn_->db_ : nullptr, rc, ctx()); }

// Returns from the enclosing method on success as well as on failure, so nothing placed after it
// in a method body would run.
#define TAVRIN_SQLITE_BIND(call)            \
  do {                                      \
    int rc = (call);                        \
    if (rc != SQLITE_OK) return Unexpected(LastError(rc)); \
    return {};                              \
  } while (0)

Result<> Statement::BindNull(int i) { TAVRIN_SQLITE_BIND(sqlite3_bind_null(stmt_, i)); }
Result<> Statement::BindInt64(int i, int64_t v) { TAVRIN_SQLITE_BIND(sqlite3_bind_int64(stmt_, i, v)); }
Result<> Statement::BindDouble(int i, double v) { TAVRIN_SQLITE_BIND(sqlite3_bind_double(stmt_, i, v)); }
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller may free them right
// afterwards.
Result<> Statement::BindText(int i, std::string_view v) {
  TAVRIN_SQLITE_BIND(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<> Statement::BindBlob(int i, std::string_view v) {
  // A zero-length blob must stay a blob, not become NULL: pass a non-null pointer.
  static const char kEmpty = 0;
  TAVRIN_SQLITE_BIND(sqlite3_bind_blob64(stmt_, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT));
}

Result<> Statement::BindTextNoCopy(int i, std::string_view v) {
  TAVRIN_SQLITE_BIND(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
}
Result<> Statement::BindBlobNoCopy(int i, std::string_view v) {
  // Static storage matters here: SQLite keeps this pointer after the call returns, where a local
  // variable would be gone.
  static const char kEmpty = 0;
  TAVRIN_SQLITE_BIND(sqlite3_bind_blob64(stmt_, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_STATIC));
}

#undef TAVRIN_SQLITE_BIND

// The context is checked first because an interrupt that arrives while no statement is running has
// no effect. A cancellation between two steps would otherwise go unnoticed.
Result<bool> Statement::Step() {
  if (const Context* c = ctx(); c && c->Done()) return Unexpected(c->Err());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Unexpected(LastError(rc));
}

Result<> Statement::Run() {
  while (true) {
    auto r = Step();
    if (!r) return Unexpected(r.error());
    if (!*r) return {};
  }
}

// sqlite3_reset returns the error of the last failed step again, so a failure here need not come
// from the reset itself. The bindings are cleared either way.
Result<> Statement::Reset() {
  int rc = sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return Unexpected(LastError(rc));
  return {};
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }
std::string Statement::ColumnName(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}
int Statement::ColumnType(int i) const { return sqlite3_column_type(stmt_, i); }
std::string Statement::ColumnDeclType(int i) const {
  const char* t = sqlite3_column_decltype(stmt_, i);
  return t ? t : "";
}
int64_t Statement::ColumnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::ColumnDouble(int i) const { return sqlite3_column_double(stmt_, i); }
// The text is fetched before its length, since the fetch may convert the value and change its byte
// count. The view points into SQLite's memory and ends with the next Step, Reset or destruction.
std::string_view Statement::ColumnText(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}
// NULL and a zero-length blob both give an empty view; ColumnIsNull tells them apart.
std::string_view Statement::ColumnBlob(int i) const {
  const void* p = sqlite3_column_blob(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
}

// ---- Conn

Conn::~Conn() {
  // The v2 close delays releasing the handle until its last statement is finalized, where the
  // plain close would refuse with SQLITE_BUSY.
  if (db_) sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<Conn> conn(new Conn(db));  // owns db even when opening failed
  if (rc != SQLITE_OK) return Unexpected(ErrorFrom(db, rc, nullptr));
  conn->busy_timeout_ms_ = busy_timeout_ms;
  // SQLite keeps this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the Conn itself does not move.
  sqlite3_busy_handler(db, &Conn::busyWait, conn.get());
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

// Returning 0 makes SQLite give up with a busy error, and 1 makes it try the lock again. Attempt 0
// starts the clock for a new wait. Sleeps grow from 1 ms to 10 ms, so the first ten add up to
// about 55 ms. The limit is tested before each sleep, and a timeout of 0 gives up on the first
// call.
int Conn::busyWait(void* arg, int attempt) {
  auto* conn = static_cast<Conn*>(arg);
  if (const Context* ctx = conn->lease_context(); ctx && ctx->Done()) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) conn->busy_since_ = now;
  if (now - conn->busy_since_ >= std::chrono::milliseconds(conn->busy_timeout_ms_)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt + 1, 10)));
  return 1;
}

Error Conn::LastError(int rc) const { return ErrorFrom(db_, rc, lease_context()); }

Result<> Conn::Exec(std::string_view sql) {
  if (const Context* ctx = lease_context(); ctx && ctx->Done()) return Unexpected(ctx->Err());
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise. It stops at the
  // first failing statement, and those before it have already run.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Unexpected(LastError(rc));
  return {};
}

// Compiles the first statement in sql; text after it is ignored because no tail pointer is passed.
// The size goes along with the pointer, so sql needs no terminating NUL.
Result<Statement> Conn::Prepare(std::string_view sql) {
  if (const Context* ctx = lease_context(); ctx && ctx->Done()) return Unexpected(ctx->Err());
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return Unexpected(LastError(rc));
  }
  return Statement(stmt, this);
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

void Conn::Cancel() { sqlite3_interrupt(db_); }

// An empty optional means no row, while a NULL column is an empty optional inside the row. Values
// are copied into strings because the statement, which owns the column memory, is finalized on
// return.
Result<std::optional<TextRow>> Conn::FirstRow(std::string_view sql) {
  auto stmt = Prepare(sql);
  if (!stmt) return Unexpected(std::move(stmt.error()));
  auto row = stmt->Step();
  if (!row) return Unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  TextRow out;
  for (int i = 0; i < stmt->ColumnCount(); ++i)
    out.push_back(stmt->ColumnIsNull(i) ? std::nullopt : std::optional<std::string>(stmt->ColumnText(i)));
  return out;
}

// Opening a file does not yet read its content, so a real query is needed to find out whether it
// is a database.
Result<> Conn::Ping() {
  auto stmt = Prepare("SELECT count(*) FROM sqlite_master");
  if (!stmt) return Unexpected(std::move(stmt.error()));
  auto row = stmt->Step();
  if (!row) return Unexpected(std::move(row.error()));
  return {};
}

}  // namespace tavrin::clients::sqlite
