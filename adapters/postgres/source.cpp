#include "adapters/postgres/source.h"

#include <fmt/format.h>

#include <mutex>

#include "adapters/postgres/codec.h"
#include "core/strings.h"

namespace tavrin::adapters::postgres {
namespace {

std::unexpected<Error> notConnected() { return Fail(ErrorKind::kInternal, "postgres: not connected"); }

}  // namespace

std::unique_ptr<SourceAdapter> NewSource() { return std::make_unique<Source>(); }

Result<> Source::Connect(const Context& ctx, const ConnectionConfig& config) {
  config_ = config;
  return connectPool(ctx, config, db_, kSessionSetup);
}

Result<> Source::Close() {
  if (db_) db_->Close();
  return {};
}

Result<> Source::Ping(const Context& ctx) {
  if (!db_) return notConnected();
  return db_->Ping(ctx);
}

Result<std::vector<TableSchema>> Source::ListTables(const Context& ctx) {
  if (!db_) return notConnected();
  return listSchemas(ctx, *db_);
}

Result<TableSchema> Source::GetSchema(const Context& ctx, const std::string& table) {
  if (!db_) return notConnected();
  return getSchema(ctx, *db_, table);
}

Result<PermissionCheck> Source::CheckPermissions(const Context& ctx) {
  if (!db_) return notConnected();
  return checkPermissions(ctx, *db_);
}

Result<DatabaseInfo> Source::GetInfo(const Context& ctx) {
  if (!db_) return notConnected();
  return getInfo(ctx, *db_, config_);
}

Result<int64_t> Source::GetRowCount(const Context& ctx, const std::string& table) {
  if (!db_) return notConnected();
  auto conn = db_->Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "count({})", table);
  auto rows = (*conn)->Query("SELECT COUNT(*) FROM " + QuoteDouble(table));
  if (!rows) return Wrap(std::move(rows.error()), "count({})", table);
  int64_t n = 0;
  if (rows->RowCount() < 1 || !ParseInt64(rows->Get(0, 0), n)) return Fail("count({}): unexpected result", table);
  return n;
}

Result<std::pair<int64_t, int64_t>> Source::GetPKRange(const Context& ctx, const std::string& table,
                                                        const std::string& pk_column) {
  if (!db_) return notConnected();
  auto conn = db_->Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "pk range({}.{})", table, pk_column);
  const std::string k = QuoteDouble(pk_column);
  auto rows = (*conn)->Query(fmt::format("SELECT MIN({}), MAX({}) FROM {}", k, k, QuoteDouble(table)));
  if (!rows) return Wrap(std::move(rows.error()), "pk range({}.{})", table, pk_column);
  if (rows->RowCount() < 1 || rows->IsNull(0, 0)) return Fail("table {} is empty", table);
  int64_t lo = 0, hi = 0;
  if (!ParseInt64(rows->Get(0, 0), lo) || !ParseInt64(rows->Get(0, 1), hi))
    return Fail("pk range({}.{}): {} is not a 64-bit integer", table, pk_column, Quote(rows->Get(0, 0)));
  return std::pair{lo, hi};
}

Result<std::vector<Source::KeyColumn>> Source::keyColumns(const Context& ctx, const std::string& table) {
  {
    std::shared_lock lock(mu_);
    if (auto it = keys_.find(table); it != keys_.end()) return it->second;
  }
  auto conn = db_->Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  // The primary key's columns in key order, with whether each is bytea (whose
  // continuation values must be sent in the hex form).
  const pg::Param params[] = {table};
  auto rows = (*conn)->Query(
      "SELECT a.attname, a.atttypid = 'bytea'::regtype FROM pg_catalog.pg_index i "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey) "
      "WHERE i.indrelid = ('public.' || quote_ident($1))::regclass AND i.indisprimary "
      "ORDER BY array_position(i.indkey::int2[], a.attnum)",
      params);
  if (!rows) return Unexpected(std::move(rows.error()));
  std::vector<KeyColumn> keys;
  for (int r = 0; r < rows->RowCount(); ++r)
    keys.push_back(KeyColumn{std::string(rows->Get(r, 0)), rows->Get(r, 1).starts_with('t')});
  std::unique_lock lock(mu_);
  keys_[table] = keys;
  return keys;
}

Result<Batch> Source::ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& options) {
  if (!db_) return notConnected();
  std::vector<KeyColumn> keys;
  if (options.pk_col.empty()) {
    auto k = keyColumns(ctx, table);
    if (!k) return Wrap(std::move(k.error()), "read batch from {}", table);
    keys = std::move(*k);
  }
  std::vector<std::string> key_names;
  for (const auto& k : keys) key_names.push_back(k.name);
  auto query = BuildPageQuery(dialect(), table, key_names, options);
  if (!query) return Wrap(std::move(query.error()), "read batch from {}", table);

  std::vector<std::string> texts(query->params.size());
  std::vector<const char*> params(query->params.size());
  for (size_t i = 0; i < query->params.size(); ++i) {
    const Value& v = query->params[i];
    if (v.is_nullish()) continue;
    appendText(texts[i], v, i < keys.size() && keys[i].bytea);
    params[i] = texts[i].c_str();
  }

  auto conn = db_->Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "read batch from {}", table);
  auto rows = (*conn)->QueryRaw(query->sql, params);
  if (!rows) return Wrap(std::move(rows.error()), "read batch from {}", table);

  Batch batch;
  const int ncols = rows->ColumnCount();
  const int nrows = rows->RowCount();
  std::vector<ColumnCodec> codecs(ncols);
  batch.columns.reserve(ncols);
  for (int c = 0; c < ncols; ++c) {
    batch.columns.push_back(rows->ColumnName(c));
    codecs[c] = codecFor(rows->ColumnType(c));
  }
  batch.values.reserve(static_cast<size_t>(nrows) * ncols);
  for (int r = 0; r < nrows; ++r)
    for (int c = 0; c < ncols; ++c)
      batch.values.push_back(rows->IsNull(r, c) ? Value::MakeNull() : decodeValue(codecs[c], rows->Get(r, c)));
  batch.rows = nrows;
  FinishPage(batch, *query, options);
  return batch;
}

}  // namespace tavrin::adapters::postgres
