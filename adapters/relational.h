// The shape the relational adapters (SQLite, PostgreSQL, MySQL) share, written
// once: key paging, the integer form of a key value, the permission probe, the
// column list of a written batch, and quoting helpers. Each engine supplies its
// connection and its dialect.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/records.h"
#include "adapters/value.h"
#include "core/context.h"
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

  // CREATE TABLE. The text after a column's quoted name: its type as this
  // engine writes it, then nullability, default and the like. `inline_key` is
  // set for the sole column of a one-column key when `inline_single_key` is:
  // the engine then declares the key there (SQLite's AUTOINCREMENT needs it)
  // instead of as a table constraint.
  std::function<std::string(const ColumnDef&, bool inline_key)> column_definition;
  bool inline_single_key = false;
  // Foreign keys and CHECKs go into CREATE TABLE, for an engine that cannot add
  // them to a table afterwards.
  bool inline_constraints = false;
  // Index columns keep their prefix lengths (MySQL's indexes on TEXT and BLOB).
  bool index_prefixes = false;

  // The insert of the write paths: its verb ("INSERT INTO", "INSERT OR REPLACE
  // INTO"), and the clause after the VALUES that turns a row whose key is taken
  // into an update (or leaves it), from the written columns and the key.
  std::string insert_verb = "INSERT INTO";
  std::function<std::string(std::span<const std::string> columns, std::span<const std::string> key)> upsert_clause;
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
// - no key: "SELECT * FROM t LIMIT n OFFSET m", in the table's stored order; an
//   engine that has a stable row address pages by it instead (SQLite's rowid,
//   PostgreSQL's ctid).
// `select` is the statement's result list ("*": every column).
Result<PageQuery> BuildPageQuery(const Dialect& d, const std::string& table, std::span<const std::string> key_columns,
                                 const BatchOptions& options, std::string_view select = "*");

// Sets last_int_key (range reads) and last_key (keyset reads) of a batch that was read
// with `query`, from its last row or, for a batch of wire rows, from `last_row`
// (that row's values).
void FinishPage(Batch& batch, const PageQuery& query, const BatchOptions& options,
                std::span<const Value> last_row = {});

// Columns written by WriteBatch: those at least one row holds (not absent), in
// ascending byte order of their names; rows that lack one of them write NULL
// there. Returns their positions in the batch.
std::vector<size_t> WriteColumns(const Batch& batch);

// The batch without the columns named in `drop` (columns the target computes
// itself, which refuse a value); the batch itself when it has none of them.
const Batch& WithoutColumns(const Batch& batch, const std::set<std::string>& drop, std::optional<Batch>& kept);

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

// One row of a statement's result, each value as text (nullopt for NULL).
using TextRow = std::vector<std::optional<std::string>>;
// Runs a statement on a connection of the adapter's and returns its first row,
// or nullopt when it returned none. ConnectedPool::Rows makes one
// from a client's FirstRow.
using RowQuery = std::function<Result<std::optional<TextRow>>(const std::string& sql)>;

// The pool an adapter holds from Connect to Close. Before Connect every lease
// fails with "<engine>: not connected", so no method needs a guard of its own;
// after Close the pool refuses leases itself.
template <class Pool>
class ConnectedPool {
 public:
  using Lease = typename std::invoke_result_t<decltype(&Pool::Acquire), Pool&, const Context&>::value_type;

  explicit ConnectedPool(std::string engine) : engine_(std::move(engine)) {}

  // Keeps the pool Connect opened, also when its first ping failed, so that
  // Close releases it.
  void Open(std::unique_ptr<Pool> pool) { pool_ = std::move(pool); }
  void Close() {
    if (pool_) pool_->Close();
  }
  // A connection for one call.
  Result<Lease> Acquire(const Context& ctx) const {
    if (!pool_) return Fail(ErrorKind::kInternal, "{}: not connected", engine_);
    return pool_->Acquire(ctx);
  }
  // The same, failing instead of waiting for a connection of a shared set
  // (Pool::TryAcquire): for work that may be skipped, such as a read ahead.
  Result<Lease> TryAcquire(const Context& ctx) const {
    if (!pool_) return Fail(ErrorKind::kInternal, "{}: not connected", engine_);
    return pool_->TryAcquire(ctx);
  }
  // The pool itself, null before Connect: for sharing a transaction among its
  // connections (a snapshot).
  Pool* pool() const { return pool_.get(); }
  Result<> Ping(const Context& ctx) const {
    auto lease = Acquire(ctx);
    if (!lease) return Unexpected(std::move(lease.error()));
    return (*lease)->Ping();
  }
  // Statements of the shared readers (CountRows, KeyRange), each run on a
  // connection of its own by the client's FirstRow.
  RowQuery Rows(const Context& ctx) const {
    return [this, &ctx](const std::string& sql) -> Result<std::optional<TextRow>> {
      auto lease = Acquire(ctx);
      if (!lease) return Unexpected(std::move(lease.error()));
      return (*lease)->FirstRow(sql);
    };
  }

 private:
  std::string engine_;
  std::unique_ptr<Pool> pool_;
};

// COUNT(*) of a table ("count(t): <cause>" when it fails).
Result<int64_t> CountRows(const Dialect& d, const RowQuery& query, const std::string& table);
// MIN and MAX of an integer key column: kNotFound "table t is empty" when the
// table has no rows, kInvalid when a bound is not a signed 64-bit integer.
Result<std::pair<int64_t, int64_t>> KeyRange(const Dialect& d, const RowQuery& query, const std::string& table,
                                             const std::string& column);

// Each named table's schema, read by `read`, in the order of `names`.
Result<std::vector<TableSchema>> ReadSchemas(std::span<const std::string> names,
                                             const std::function<Result<TableSchema>(const std::string&)>& read);

// "CREATE TABLE IF NOT EXISTS t (<columns>, PRIMARY KEY (...)[, <foreign keys>,
// <checks>])", each column as `name <column_definition>`.
std::string CreateTableSql(const Dialect& d, const TableSchema& schema);
// The quoted column list of an index, "(a, b(10))".
std::string IndexColumnsSql(const Dialect& d, const IndexDef& index);
// "CREATE [UNIQUE ]INDEX [IF NOT EXISTS ]name ON t (columns)" under `name`
// (the index's own name or the one the target chose for it).
std::string CreateIndexSql(const Dialect& d, const std::string& table, const std::string& name,
                           const IndexDef& index, bool if_not_exists);
// "<insert verb> t (a, b) VALUES (p1, p2), (p3, p4)[ <upsert clause>]" for
// `rows` rows of the named columns; placeholders are numbered across rows.
std::string InsertSql(const Dialect& d, const std::string& table, std::span<const std::string> columns,
                      std::span<const std::string> key, size_t rows);

// The rows of one insert statement that starts at row `start` of a batch: up
// to `limit` (the placeholder bound), fewer once the rows' values pass
// `max_bytes` by `bytes(value, i)` (the i-th written column), so that a batch
// of large values never travels whole as one statement. Always at least one.
template <class Bytes>
size_t ChunkRows(const Batch& batch, std::span<const size_t> cols, int64_t start, size_t limit, uint64_t max_bytes,
                 Bytes&& bytes) {
  uint64_t total = 0;
  for (size_t n = 0; n < limit; ++n) {
    auto row = batch.Row(start + static_cast<int64_t>(n));
    uint64_t row_bytes = 0;
    for (size_t j = 0; j < cols.size(); ++j) row_bytes += bytes(row[cols[j]], j);
    if (n > 0 && total + row_bytes > max_bytes) return n;
    total += row_bytes;
  }
  return limit;
}

// The outcome of the probe when no connection could be had: its one error.
PermissionCheck UnreachableProbe(const Error& cause);

// The error of a failed CREATE TABLE: "create table t: <cause>", then the
// column and its type where the cause points at one (a type or a column the
// server names), then the statement (its first 1000 bytes).
Error CreateTableError(Error cause, const TableSchema& table, std::string_view statement);

}  // namespace tavrin::adapters
