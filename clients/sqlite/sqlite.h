// A thin RAII layer over the SQLite C library: a pool of connections to one
// database file, prepared statements, and cancellation through a Context.
//
// Every connection is opened read-write (creating a missing file) with a busy
// timeout of 5000 ms, so a statement that finds the file locked waits that long
// before it fails with "database is locked". A Lease hands one connection to one
// caller; while it is held, cancelling the caller's context interrupts the
// statement running on it. Errors carry SQLite's own message text; a statement
// interrupted by cancellation fails with the context's error instead.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tavrin::clients::sqlite {

inline constexpr int kBusyTimeoutMillis = 5000;

class Conn;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based.
  Result<> BindNull(int i);
  Result<> BindInt64(int i, int64_t v);
  Result<> BindDouble(int i, double v);
  Result<> BindText(int i, std::string_view v);
  Result<> BindBlob(int i, std::string_view v);
  // Without copying: the bytes must stay valid until the statement is reset,
  // rebound or destroyed (the hot path of batch inserts).
  Result<> BindTextNoCopy(int i, std::string_view v);
  Result<> BindBlobNoCopy(int i, std::string_view v);

  // Advances to the next row: true when a row is available, false when done.
  Result<bool> Step();
  // Runs the statement to completion, ignoring rows.
  Result<> Run();
  // Rewinds the statement and clears its bindings for another execution.
  Result<> Reset();

  // Columns are 0-based.
  int ColumnCount() const;
  std::string ColumnName(int i) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int ColumnType(int i) const;
  // The declared type of a table column in the result, or empty.
  std::string ColumnDeclType(int i) const;
  int64_t ColumnInt64(int i) const;
  double ColumnDouble(int i) const;
  std::string_view ColumnText(int i) const;
  std::string_view ColumnBlob(int i) const;
  bool ColumnIsNull(int i) const { return ColumnType(i) == SQLITE_NULL; }

 private:
  friend class Conn;
  Statement(sqlite3_stmt* stmt, const Conn* conn) : stmt_(stmt), conn_(conn) {}
  Error LastError(int rc) const;
  const Context* ctx() const;
  sqlite3_stmt* stmt_ = nullptr;
  const Conn* conn_ = nullptr;  // its connection, whose lease context tells cancellation apart
};

// One open connection. Used by one thread at a time.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static Result<std::unique_ptr<Conn>> Open(const std::string& path);

  // Runs one or more statements separated by semicolons.
  Result<> Exec(std::string_view sql);
  Result<Statement> Prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  void Interrupt();
  sqlite3* handle() const { return db_; }

 private:
  friend class Pool;
  friend class Lease;
  friend class Statement;
  explicit Conn(sqlite3* db) : db_(db) {}
  Error LastError(int rc) const;
  sqlite3* db_;
  const Context* ctx_ = nullptr;  // set while leased
};

class Pool;

// One connection lent by a pool; returned to it when the lease ends.
class Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Conn> conn, const Context& ctx);
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
  Context ctx_;
  std::unique_ptr<CancelHook> hook_;
};

// Connections to one database file, opened on demand and kept for reuse.
class Pool {
 public:
  // Prepares the pool; the file is not touched until the first Acquire.
  explicit Pool(std::string path, size_t max_idle = 8) : path_(std::move(path)), max_idle_(max_idle) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the caller, honouring ctx (a cancelled ctx fails at once).
  Result<Lease> Acquire(const Context& ctx);
  // Closes the idle connections; leases still out close when returned.
  void Close();
  const std::string& path() const { return path_; }

 private:
  friend class Lease;
  void Release(std::unique_ptr<Conn> conn);

  const std::string path_;
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

// A transaction on a leased connection; rolled back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> Begin(Conn& conn);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_), open_(o.open_) { o.open_ = false; }
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<> Commit();

 private:
  explicit Transaction(Conn& conn) : conn_(&conn), open_(true) {}
  Conn* conn_;
  bool open_;
};

}  // namespace tavrin::clients::sqlite
