// The shape the relational adapters (SQLite, PostgreSQL, MySQL) share, written
// once: key paging, the integer form of a key value, the permission probe, the
// column list of a written batch, and quoting helpers. Each engine supplies its
// connection and its dialect.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/records.h"
#include "adapters/value.h"
#include "core/error.h"

namespace tavrin::adapters {

// What differs between the SQL engines when a statement is built.
struct Dialect {
  // Wraps an identifier ("x" or `x`), doubling the quote character inside it.
  std::function<std::string(std::string_view)> quote;
  // The placeholder for the 1-based parameter n ("?", "$1").
  std::function<std::string(int)> placeholder;
  // When set, statement parameters are written into the statement as literals
  // instead of placeholders, for engines whose page reads use a protocol without
  // parameters (MySQL's text protocol). It must return a complete, safe literal.
  std::function<std::string(const Value&)> literal;
  // Writes the continuation after a composite key as "a > x OR (a = x AND b > y)"
  // instead of "(a, b) > (x, y)", for optimizers that read an index range only
  // for the former (MariaDB).
  bool expand_row_comparison = false;
  // Wraps a table name where it differs from `quote`: a name that carries its
  // schema ("s.t" as "s"."t" on PostgreSQL). Unset, tables quote as any name.
  std::function<std::string(std::string_view)> quote_table;
};

// A table name quoted by the dialect's quote_table, else by its quote.
std::string QuoteTable(const Dialect& d, std::string_view table);

// "name" with inner double quotes doubled (SQLite, PostgreSQL).
std::string QuoteDouble(std::string_view ident);
// `name` with inner backticks doubled (MySQL).
std::string QuoteBacktick(std::string_view ident);
// Quoted identifiers joined by ", ".
std::string QuoteList(const Dialect& d, std::span<const std::string> idents);

// The integer form of a primary-key value: integers of any width as signed 64-bit,
// text and byte strings parsed as base-10 (0 when that fails), anything else 0.
int64_t PkInt64(const Value& v);

// Keyset continuation keys. A key is the values of the key columns of one row,
// encoded as one JSON array text: integers as numbers, text as strings, other
// kinds as one-member objects ({"b": base64}, {"f": number}, {"t": RFC 3339},
// {"u": unsigned}, {"bool": true}). Decoding restores the same kinds, so the
// engine can bind them back with their original types.
std::string EncodeKey(std::span<const Value> key);
Result<std::vector<Value>> DecodeKey(std::string_view text);

// A read statement for one page of a table, and the parameters it binds.
struct PageQuery {
  std::string sql;
  std::vector<Value> params;
  // Positions (in the result's columns) of the key columns, to build last_key;
  // empty when the page is read by offset.
  std::vector<std::string> key_columns;
};

// Builds the read statement for ReadBatch:
// - pk_col set: "SELECT * FROM t WHERE k >= min AND k <(=) max ORDER BY k LIMIT n";
// - key columns known: "SELECT * FROM t [WHERE (k1, k2) > (?, ?)] ORDER BY k1, k2
//   LIMIT n [OFFSET m]" (offset only on a first read without a continuation key);
// - no key: "SELECT * FROM t [ORDER BY order_by] LIMIT n OFFSET m".
// `order_by_without_key` is an engine's stable order for keyless tables (SQLite's
// rowid), or empty.
Result<PageQuery> BuildPageQuery(const Dialect& d, const std::string& table, std::span<const std::string> key_columns,
                                 const BatchOptions& options, std::string_view order_by_without_key = {});

// Sets last_int_key (range reads) and last_key (keyset reads) of a batch that was read
// with `query`.
void FinishPage(Batch& batch, const PageQuery& query, const BatchOptions& options);

// Columns written by WriteBatch: those at least one row holds (not absent), in
// ascending byte order of their names; rows that lack one of them write NULL
// there. Returns their positions in the batch.
std::vector<size_t> WriteColumns(const Batch& batch);

// The permission probe every relational adapter runs: read, then create a probe
// table, then write to it, then drop it. Each step that fails adds one message
// ("read check failed: %v", "create table check failed: %v", "write check failed:
// %v") and stops the probe; the drop runs whenever the create succeeded and its
// outcome is ignored.
struct ProbeSteps {
  std::function<Result<>()> read, create, write, drop;
};
PermissionCheck ProbePermissions(const ProbeSteps& steps);

// Groups catalog rows of foreign keys by constraint name in order of first
// appearance: each row adds its column pair to the key of its name.
struct ForeignKeyRow {
  std::string name, column, ref_table, ref_column, on_update, on_delete;
};
std::vector<ForeignKey> GroupForeignKeys(std::span<const ForeignKeyRow> rows);

// "FOREIGN KEY (a, b) REFERENCES t (x, y)[ ON DELETE r][ ON UPDATE r]"; rules that
// are empty or exactly "NO ACTION" are left out.
std::string ForeignKeyClause(const Dialect& d, const ForeignKey& fk);

// The error of a failed CREATE TABLE: "create table t: <cause>", then the
// column and its type where the cause points at one (a type or a column the
// server names), then the statement.
Error CreateTableError(Error cause, const TableSchema& table, std::string_view statement);

}  // namespace tavrin::adapters
