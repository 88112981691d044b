// A thin RAII layer over MariaDB Connector/C: a pool of connections to one
// server, text-protocol queries, statements prepared on the server with typed
// parameters, transactions, and cancellation of a statement in flight through a Context.
//
// Connections are made from ConnectArgs (see dsn.h). Pooling, leases and
// transactions are clients/pool.h's; while a lease is held, cancelling the
// caller's context sends "KILL QUERY <id>" for it over a connection of its own,
// and the statement then fails with the context's error. Errors carry the server's (or the
// client library's) message, "Error 1146 (42S02): Table ... doesn't exist",
// never the connection's password.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/mysql/dsn.h"
#include "clients/pool.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrin::clients::mysql {

// Server error numbers the callers recognise.
inline constexpr unsigned kErrDupEntry = 1062;
inline constexpr unsigned kErrQueryInterrupted = 1317;

class Conn;

// The result of a text-protocol statement, held in memory and read row by row
// with Next.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;

  int ColumnCount() const { return static_cast<int>(columns_); }
  const MYSQL_FIELD& Field(int c) const { return fields_[c]; }
  std::string_view ColumnName(int c) const { return {fields_[c].name, fields_[c].name_length}; }
  // Moves to the next row; false at the end.
  bool Next();
  bool IsNull(int c) const { return row_[c] == nullptr; }
  // The text (or bytes) of a value in the current row; empty for NULL.
  std::string_view Get(int c) const { return row_[c] ? std::string_view(row_[c], lengths_[c]) : std::string_view(); }
  std::optional<std::string> GetOptional(int c) const {
    if (IsNull(c)) return std::nullopt;
    return std::string(Get(c));
  }
  // Rows changed by the statement when it returned no result set.
  uint64_t Affected() const { return affected_; }

 private:
  friend class Conn;
  struct Free {
    void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
  };
  std::unique_ptr<MYSQL_RES, Free> res_;
  MYSQL_FIELD* fields_ = nullptr;
  unsigned columns_ = 0;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  uint64_t affected_ = 0;
};

// The result of a statement prepared on the server, read row by row with Next
// in the binary protocol: integers (YEAR included), FLOAT and DOUBLE arrive as
// numbers, with no text to write on the server and to parse here; every other
// value as the text (or bytes) the text protocol carries, dates and times
// written as the server writes them there. The connection runs nothing else
// until the result is gone; rows not read are read past and dropped then.
class StmtRows {
 public:
  // How a column's values are held.
  enum class Form { kInt, kUint, kFloat, kDouble, kText };

  StmtRows() = default;
  StmtRows(StmtRows&&) noexcept;
  StmtRows& operator=(StmtRows&&) noexcept;
  ~StmtRows();

  int ColumnCount() const { return static_cast<int>(columns_.size()); }
  const MYSQL_FIELD& Field(int c) const { return fields_[c]; }
  std::string_view ColumnName(int c) const { return {fields_[c].name, fields_[c].name_length}; }
  Form FormOf(int c) const { return columns_[static_cast<size_t>(c)].form; }
  // Moves to the next row; false at the end (or after a failure, see Status).
  bool Next();
  bool IsNull(int c) const { return columns_[static_cast<size_t>(c)].null != 0; }
  int64_t Int(int c) const { return columns_[static_cast<size_t>(c)].number.i; }
  uint64_t Uint(int c) const { return columns_[static_cast<size_t>(c)].number.u; }
  float Float(int c) const { return columns_[static_cast<size_t>(c)].number.f; }
  double Double(int c) const { return columns_[static_cast<size_t>(c)].number.d; }
  // A kText value of the current row; empty for NULL.
  std::string_view Get(int c) const;
  // Failure while reading rows (a lost connection, a cancelled statement);
  // checked after Next returned false.
  Result<> Status() const { return failed_ ? Result<>(Unexpected(*failed_)) : Result<>(); }
  // Whether Next has returned false.
  bool Done() const { return done_; }
  // Gives up the rows not read without reading them: the connection is cut
  // and not used again. For a result too long to read past.
  void Abandon();

 private:
  friend class Conn;
  struct Column {
    Form form = Form::kText;
    union {
      int64_t i;
      uint64_t u;
      float f;
      double d;
    } number{};
    std::string buffer;  // a kText value's bytes
    bool temporal = false;
    MYSQL_TIME time{};   // a temporal value as read
    std::string text;    // and as the text protocol writes it
    unsigned long length = 0;
    my_bool null = 0;
    my_bool error = 0;
  };
  void bind();
  void close();

  Conn* conn_ = nullptr;
  MYSQL_STMT* stmt_ = nullptr;
  MYSQL_RES* meta_ = nullptr;
  MYSQL_FIELD* fields_ = nullptr;
  std::vector<Column> columns_;
  std::vector<MYSQL_BIND> binds_;
  std::optional<Error> failed_;
  bool done_ = false;
};

// A statement parameter, bound with its type.
struct Param {
  enum class Kind { kNull, kInt, kUint, kDouble, kText, kBytes, kDateTime };
  Kind kind = Kind::kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;             // must stay valid for the call
  const MYSQL_TIME* t = nullptr;  // so must this

  static Param Null() { return {}; }
  static Param Int(int64_t v) { return {Kind::kInt, v}; }
  static Param Uint(uint64_t v) { return {Kind::kUint, 0, v}; }
  static Param Double(double v) { return {Kind::kDouble, 0, 0, v}; }
  static Param Text(std::string_view v) { return {Kind::kText, 0, 0, 0, v}; }
  static Param Bytes(std::string_view v) { return {Kind::kBytes, 0, 0, 0, v}; }
  static Param DateTime(const MYSQL_TIME* v) { return {Kind::kDateTime, 0, 0, 0, {}, v}; }
};

// A whole small result read through a prepared statement: each value's text,
// nullopt for NULL.
using Table = std::vector<std::vector<std::optional<std::string>>>;

// One open connection. Used by one thread at a time; Cancel may be called from any.
class Conn : public PooledConn {
 public:
  // What a pool's connections are made from: the arguments, and statements
  // run on every new connection.
  struct Options {
    Options(ConnectArgs a, std::vector<std::string> s = {}) : args(std::move(a)), setup(std::move(s)) {}
    ConnectArgs args;
    std::vector<std::string> setup;
  };
  static constexpr size_t kMaxIdle = 16;

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects and sets the session's time zone from the arguments; `setup`
  // statements then run in order on the fresh connection.
  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const ConnectArgs& args,
                                            std::span<const std::string> setup = {});
  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const Options& options) {
    return Open(ctx, options.args, options.setup);
  }

  // Runs one statement with the text protocol; its rows are read all at once.
  Result<Rows> Query(std::string_view sql);
  Result<std::optional<TextRow>> FirstRow(std::string_view sql);
  // Runs one statement that returns no rows; the number of rows it changed.
  Result<uint64_t> Exec(std::string_view sql);
  // Runs one statement prepared on the server with typed parameters ("?"); the
  // number of rows it changed. Prepared statements are kept per connection for
  // reuse (the most recent few).
  Result<uint64_t> Execute(const std::string& sql, std::span<const Param> params);
  // A prepared statement's whole result, every value as text.
  Result<Table> Select(const std::string& sql, std::span<const Param> params);
  // Prepares `sql` for this one run (it is not kept), runs it, and returns its
  // rows to be read one by one.
  Result<StmtRows> Stream(const std::string& sql);

  // The text as the body of a '...' string literal, escaped for this connection.
  std::string Escape(std::string_view text) const;
  // The server's max_allowed_packet, read when the connection was made.
  uint64_t MaxPacket() const { return max_packet_; }
  // Whether a transaction is open (the server's status flag).
  bool InTransaction() const;
  bool Broken() const { return broken_; }
  // Asks the server to stop the statement running on this connection, from a
  // connection of its own. Thread-safe; does nothing when nothing runs.
  void Cancel();
  MYSQL* handle() const { return mysql_; }

  // Pool hooks (clients/pool.h). A KILL QUERY may still be on its way once a
  // lease's context has ended and could stop the connection's next statement,
  // so a cancelled connection is closed, not reused.
  Result<> Ping();
  bool ResetAfterCancel() { return false; }
  Result<> CommitTransaction();

 private:
  friend class StmtRows;
  Conn(MYSQL* mysql, ConnectArgs args) : mysql_(mysql), args_(std::move(args)) {}
  Error LastError();
  Error StmtError(MYSQL_STMT* stmt);
  // A prepared statement for `sql`, from the cache or prepared now.
  Result<MYSQL_STMT*> prepare(const std::string& sql);
  Result<MYSQL_STMT*> executePrepared(const std::string& sql, std::span<const Param> params);
  void dropStatement(MYSQL_STMT* stmt);
  // Folds a failure into the context's error when the context has ended.
  Error Interpreted(Error e) const;

  MYSQL* mysql_;
  const ConnectArgs args_;
  unsigned long thread_id_ = 0;
  uint64_t max_packet_ = 4 << 20;
  bool broken_ = false;
  std::list<std::pair<std::string, MYSQL_STMT*>> statements_;  // most recently used first
};

// Connections to one server, made on demand and kept for reuse.
using Pool = clients::Pool<Conn>;
using Lease = clients::Lease<Conn>;
using Transaction = clients::Transaction<Conn>;

}  // namespace tavrin::clients::mysql
