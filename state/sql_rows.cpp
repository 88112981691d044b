/*
 * Runs the store's SQL with typed parameters and hands back results as rows read by column name.
 * Exec, ExecRelaxed and Query lease a pooled connection; ExecOn works on one the caller already
 * holds. Each prepares the statement, passes the parameters through Bind and then runs or steps
 * it, and the first error is returned to the caller.
 */
#include "state/sql_rows.h"

#include <fmt/format.h>

#include "core/strings.h"

namespace tavrin::state::detail {

namespace sqlite = clients::sqlite;

Error NoRows() { return Error(ErrorKind::kNotFound, std::string(kNoRows)); }

Result<> Bind(sqlite::Statement& st, std::initializer_list<Param> params) {
  int i = 0;
  for (const Param& p : params) {
    // SQLite numbers parameters from 1, so the counter moves before it is used.
    ++i;
    Result<> r = std::visit(
        [&](const auto& v) -> Result<> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return st.BindNull(i);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return st.BindInt64(i, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return st.BindDouble(i, v);
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            return st.BindText(i, v);
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            return st.BindText(i, FormatSQL(v));
          } else {
            // Only the optional time is left here; a new type in Param needs its own branch above.
            return v ? st.BindText(i, FormatSQL(*v)) : st.BindNull(i);
          }
        },
        p);
    if (!r) return r;
  }
  return {};
}

// Keeps a reference, so the statement must outlive the Row, and the values read are those of the
// row the statement stands on now. The names are read once, with names_[i] belonging to column i.
Row::Row(const sqlite::Statement& st) : st_(st) {
  const int n = st.ColumnCount();
  names_.reserve(n);
  for (int i = 0; i < n; ++i) names_.push_back(st.ColumnName(i));
}

// The comparison is exact, and the first of two columns with the same name wins.
int Row::Index(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return static_cast<int>(i);
  return -1;
}

// A missing column, a null and a stored empty text all read as "".
std::string Row::TextAt(int i) const {
  if (i < 0 || st_.ColumnIsNull(i)) return {};
  return std::string(st_.ColumnText(i));
}

int64_t Row::IntAt(int i) const { return i < 0 ? 0 : st_.ColumnInt64(i); }

double Row::RealAt(int i) const { return i < 0 ? 0 : st_.ColumnDouble(i); }

Result<std::optional<Timestamp>> Row::OptTimeAt(int i) const {
  if (i < 0) return std::nullopt;
  switch (st_.ColumnType(i)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:  // seconds since the Unix epoch, as other writers may store them
      return Timestamp(st_.ColumnInt64(i), 0);
    // Everything but null and integer is read as text and must parse as a time; the error names
    // the column and quotes the value.
    default: {
      std::string_view text = st_.ColumnText(i);
      if (auto t = ParseSQLTime(text)) return *t;
      return Fail(ErrorKind::kInternal, "read column {}: cannot parse {} as a time", names_[i], Quote(text));
    }
  }
}

Result<Timestamp> Row::TimeAt(int i) const {
  auto t = OptTimeAt(i);
  if (!t) return Unexpected(std::move(t.error()));
  return t->value_or(Timestamp());
}

Result<int64_t> ExecOn(sqlite::Conn& conn, std::string_view sql, std::initializer_list<Param> params) {
  auto st = conn.Prepare(sql);
  if (!st) return Unexpected(std::move(st.error()));
  if (auto r = Bind(*st, params); !r) return Unexpected(std::move(r.error()));
  if (auto r = st->Run(); !r) return Unexpected(std::move(r.error()));
  // SQLite keeps this count per connection, so it is read before anything else runs on it.
  return conn.Changes();
}

// SQLite does not change this setting inside a transaction, so create the object before one
// begins.
RelaxedSync::RelaxedSync(sqlite::Conn& conn) : conn_(conn), status_(conn.Exec("PRAGMA synchronous = NORMAL")) {}

RelaxedSync::~RelaxedSync() {
  if (status_) (void)conn_.Exec("PRAGMA synchronous = FULL");
}

Result<int64_t> Exec(const Context& ctx, sqlite::Pool& pool, std::string_view sql,
                     std::initializer_list<Param> params) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  return ExecOn(**lease, sql, params);
}

Result<int64_t> ExecRelaxed(const Context& ctx, sqlite::Pool& pool, std::string_view sql,
                            std::initializer_list<Param> params) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  // Declared after the lease and so destroyed before it: the setting is restored while the
  // connection is still held.
  const RelaxedSync relaxed(**lease);
  if (!relaxed.status()) return Unexpected(Error(relaxed.status().error()));
  return ExecOn(**lease, sql, params);
}

Result<> Query(const Context& ctx, sqlite::Pool& pool, std::string_view sql, std::initializer_list<Param> params,
               const std::function<Result<>(const Row&)>& on_row) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  auto st = (*lease)->Prepare(sql);
  if (!st) return Unexpected(std::move(st.error()));
  if (auto r = Bind(*st, params); !r) return r;
  // One Row serves the whole loop, since it reads through the statement; on_row must copy what it
  // wants to keep.
  const Row row(*st);
  while (true) {
    auto more = st->Step();
    if (!more) return Unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto r = on_row(row); !r) return r;
  }
}

}  // namespace tavrin::state::detail
