// What the SQLite source and target share: opening the database file, the
// catalog readers, value decoding and binding, the permission probe and the
// database description.
//
// Every function here works on a connection the caller has leased from the
// adapter's pool (so cancelling the caller's context interrupts it) and reads
// the catalog afresh; nothing is cached.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/records.h"
#include "adapters/relational.h"
#include "adapters/value.h"
#include "clients/sqlite/sqlite.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrin::adapters::sqlite {

using clients::sqlite::Conn;
using clients::sqlite::Lease;
using clients::sqlite::Pool;
using clients::sqlite::Statement;

// Double-quoted identifiers and "?" placeholders.
const Dialect& sqliteDialect();

// How a Database opens its file. A source must already exist: a mistyped
// path is refused instead of being created as an empty database that then
// "copies" nothing. (It is opened for writing all the same, as the permission
// probe of a preflight creates and drops a table on both sides.)
enum class OpenMode { kCreate, kMustExist };

// A pool on the file named by config.dsn, or config.database when the DSN is
// empty; fails with "sqlite: no database path provided (set DSN or Database)"
// when both are. In kCreate mode the file is not touched until the first
// connection is leased, and that connection creates a missing file. In
// kMustExist mode a missing file fails at once with kNotFound
// `sqlite: database file "<path>" does not exist`, and no connection of the
// pool ever creates one.
Result<std::unique_ptr<Pool>> openDB(const ConnectionConfig& config, OpenMode mode = OpenMode::kCreate);

// The file named by config.dsn or config.database when that is a path (not
// ":memory:" nor a "file:" URI, whose meaning is the caller's), else empty.
std::string filePath(const ConnectionConfig& config);
// A "file:" URI naming `path` with "?mode=<mode>": the path's "%", "?" and "#"
// are escaped so that they stay part of it.
std::string fileUri(std::string_view path, std::string_view mode);

// The pool and configuration both adapter types hold. Connect and Close are the
// only members that change it; everything else is safe to call concurrently.
class Database {
 public:
  Result<> Connect(const Context& ctx, const ConnectionConfig& config, OpenMode mode = OpenMode::kCreate);
  Result<> Close();
  Result<> Ping(const Context& ctx);
  // A connection for one call; fails when the adapter is not connected.
  Result<Lease> Acquire(const Context& ctx) const;
  const ConnectionConfig& config() const { return config_; }
  // Statements of the shared readers (counts, key ranges).
  RowQuery Rows(const Context& ctx) const { return pool_.Rows(ctx); }
  // The pool itself (null before Connect), for sharing one transaction
  // between every call (a snapshot).
  Pool* pool() const { return pool_.pool(); }

  Result<std::vector<TableSchema>> ListTables(const Context& ctx) const;
  Result<TableSchema> GetSchema(const Context& ctx, const std::string& table) const;
  PermissionCheck CheckPermissions(const Context& ctx) const;
  DatabaseInfo GetInfo(const Context& ctx) const;

 private:
  ConnectedPool<Pool> pool_{"sqlite"};
  ConnectionConfig config_;
};

// User tables in name order; SQLite's own (every name starting "sqlite" and at
// least one more character) and views are left out.
Result<std::vector<std::string>> listTables(Conn& conn);
// Columns, indexes, foreign keys and CHECK constraints of one table; a column
// declared AUTOINCREMENT is marked auto_increment.
Result<TableSchema> getSchema(Conn& conn, const std::string& table);

// What PRAGMA table_info does not tell about a table, read from its CREATE
// TABLE text: the CHECK constraints (named as declared, or <table>_check<n> in
// order of appearance) and the column declared AUTOINCREMENT, if any.
struct CreateTableFacts {
  std::vector<CheckConstraint> checks;
  std::string autoincrement_column;
  // Each column declared with a COLLATE of its own, by name, and that collation.
  std::vector<std::pair<std::string, std::string>> collations;
};
CreateTableFacts scanCreateTable(const std::string& table, std::string_view sql);
// Secondary indexes in catalog order. The index backing a declared primary key is
// left out; indexes SQLite made for UNIQUE constraints are named
// uq_<table>_<columns>; an index on expressions or a partial one (WHERE) is
// listed as one its statement describes (kind "statement").
Result<std::vector<IndexDef>> getIndexes(Conn& conn, const std::string& table);
// The triggers of the file, each with the statement that created it, in the
// order they were created.
Result<std::vector<SchemaObjectDef>> listTriggers(Conn& conn);
// Foreign keys named fk_<table>_<id>, their column pairs in catalog order. A key
// declared without parent columns refers to the parent's primary key.
Result<std::vector<ForeignKey>> getForeignKeys(Conn& conn, const std::string& table);

// How a result column's values are decoded, from its declared type: a BOOLEAN
// column's 0 and 1 are booleans; everything else goes as stored.
enum class ColumnClass { kPlain, kBool };
ColumnClass classifyDeclType(std::string_view decl_type);

// One result column of the current row as a record value: the value as stored
// (integer, float, text, bytes or null), except a boolean column's 0 and 1.
Value decodeColumn(const Statement& stmt, int col, ColumnClass cls);
// The value exactly as stored (integer, float, text, bytes or null), for
// continuation keys that must compare equal to the stored key.
Value rawColumn(const Statement& stmt, int col);

// Binds a record value to the 1-based parameter `param`; timestamps as FormatSQL
// text, booleans as 1/0, null and absent as NULL. Unsigned values of 2^63 or
// more fail. Text and bytes are bound without copying, a timestamp's text is
// kept in `scratch`: both must stay unchanged until the statement is reset.
Result<> bindValue(Statement& stmt, int param, const Value& v, std::string& scratch);

}  // namespace tavrin::adapters::sqlite
