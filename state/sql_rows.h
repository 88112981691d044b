// Statement helpers shared by the state store's operations: parameter binding,
// whole-row reads by column name, and the time forms the store keeps.
//
// Times bound as parameters are stored as "2026-03-14 09:30:15.5+01:00" (the
// time's own offset); column defaults (CURRENT_TIMESTAMP) store "2026-03-14
// 09:30:15" in UTC. Reading a time column accepts both.
//
// Lists ordered by time sort on julianday(column), the instant, and only then on
// the text: the texts of two times in different offsets (either side of a
// daylight-saving change, or a local time against a UTC default) do not sort
// in time order.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "clients/sqlite/sqlite.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

namespace tavrin::state::detail {

// Statements run by more than one operation.
//
// Saves one checkpoint: ?1 migration id, ?2 table, ?3 batch id, ?4 last key,
// ?5 rows in the batch, ?6 created at.
inline constexpr std::string_view kSaveCheckpointSQL =
    "INSERT INTO checkpoints (migration_id, table_name, batch_id, last_pk, rows_in_batch, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (migration_id, table_name, batch_id) DO UPDATE SET "
    "last_pk = excluded.last_pk, rows_in_batch = excluded.rows_in_batch, "
    "created_at = excluded.created_at";
// Writes one table's progress: ?1 migration id, ?2 table, ?3 status, ?4 rows
// total, ?5 rows transferred, ?6 started at, ?7 completed at, ?8 values
// written other than as read. The first start
// time ever written survives later writes (an absent one never clears it); the
// completion time always takes the new value, so a table that is started again
// loses its old one.
inline constexpr std::string_view kUpsertTableProgressSQL =
    "INSERT INTO migration_tables (migration_id, table_name, status, rows_total, "
    "rows_transferred, started_at, completed_at, values_changed) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (migration_id, table_name) DO UPDATE SET "
    "status = excluded.status, "
    "rows_total = excluded.rows_total, "
    "rows_transferred = excluded.rows_transferred, "
    "values_changed = excluded.values_changed, "
    "started_at = COALESCE(migration_tables.started_at, excluded.started_at), "
    "completed_at = excluded.completed_at";

// The text a single-row read reports when the row is missing.
inline constexpr std::string_view kNoRows = "sql: no rows in result set";
Error NoRows();

// One bound parameter: null, integer, float, text or time. An absent optional
// time binds null.
using Param = std::variant<std::nullptr_t, int64_t, double, std::string_view, Timestamp, std::optional<Timestamp>>;

inline int64_t Flag(bool b) { return b ? 1 : 0; }

// Binds params to ?1..?n in order.
Result<> Bind(clients::sqlite::Statement& st, std::initializer_list<Param> params);

// One result row. Columns are found by name, so whole-row reads do not depend on
// the table's column order, and a column missing from an older file reads as
// the zero value.
class Row {
 public:
  explicit Row(const clients::sqlite::Statement& st);

  int Index(std::string_view name) const;  // -1 when the result has no such column

  std::string Text(std::string_view name) const { return TextAt(Index(name)); }
  int64_t Int(std::string_view name) const { return IntAt(Index(name)); }
  double Real(std::string_view name) const { return RealAt(Index(name)); }
  bool Bool(std::string_view name) const { return IntAt(Index(name)) != 0; }
  // A null column reads as the zero time.
  Result<Timestamp> Time(std::string_view name) const { return TimeAt(Index(name)); }
  Result<std::optional<Timestamp>> OptTime(std::string_view name) const { return OptTimeAt(Index(name)); }

  std::string TextAt(int i) const;
  int64_t IntAt(int i) const;
  double RealAt(int i) const;
  Result<Timestamp> TimeAt(int i) const;
  Result<std::optional<Timestamp>> OptTimeAt(int i) const;

 private:
  const clients::sqlite::Statement& st_;
  std::vector<std::string> names_;
};

// Runs one statement on its own pooled connection; returns the rows it changed.
Result<int64_t> Exec(const Context& ctx, clients::sqlite::Pool& pool, std::string_view sql,
                     std::initializer_list<Param> params);
// The same, committed without waiting for the disk (see RelaxedSync).
Result<int64_t> ExecRelaxed(const Context& ctx, clients::sqlite::Pool& pool, std::string_view sql,
                            std::initializer_list<Param> params);
// Runs one statement on a connection the caller holds (inside a transaction).
Result<int64_t> ExecOn(clients::sqlite::Conn& conn, std::string_view sql, std::initializer_list<Param> params);

// For the life of this object, commits on `conn` do not wait for the disk
// (synchronous = NORMAL): a power failure may take the last few of them, never
// a commit made with the sync after them. For writes a later run redoes.
class RelaxedSync {
 public:
  explicit RelaxedSync(clients::sqlite::Conn& conn);
  ~RelaxedSync();
  RelaxedSync(const RelaxedSync&) = delete;
  RelaxedSync& operator=(const RelaxedSync&) = delete;
  // The pragma's own outcome.
  const Result<>& status() const { return status_; }

 private:
  clients::sqlite::Conn& conn_;
  Result<> status_;
};

// Runs a query and calls on_row for each row; the first failure (of the query or
// of on_row) ends it.
Result<> Query(const Context& ctx, clients::sqlite::Pool& pool, std::string_view sql,
               std::initializer_list<Param> params, const std::function<Result<>(const Row&)>& on_row);

// Runs a query expected to return a row and reads its first row; no row fails
// with NoRows().
template <class T>
Result<T> QueryOne(const Context& ctx, clients::sqlite::Pool& pool, std::string_view sql,
                   std::initializer_list<Param> params, const std::function<Result<T>(const Row&)>& read) {
  std::optional<T> out;
  auto r = Query(ctx, pool, sql, params, [&](const Row& row) -> Result<> {
    if (out) return {};
    auto v = read(row);
    if (!v) return Unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  });
  if (!r) return Unexpected(std::move(r.error()));
  if (!out) return Unexpected(NoRows());
  return std::move(*out);
}

}  // namespace tavrin::state::detail
