#include "adapters/mysql/source.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/strings.h"

namespace tavrin::adapters::mysql {
namespace {

// Rows reserved up front in a batch; larger batches grow as they fill.
constexpr int64_t kReserveRows = 16384;

}  // namespace

std::unique_ptr<SourceAdapter> NewSource() { return std::make_unique<Source>(); }

Result<> Source::Connect(const Context& ctx, const ConnectionConfig& config) {
  config_ = config;
  return connectServer(ctx, config, db_);
}

Result<> Source::Close() {
  ahead_.Clear();
  db_.Close();
  return {};
}

Result<> Source::Ping(const Context& ctx) { return db_.Ping(ctx); }

Result<PermissionCheck> Source::CheckPermissions(const Context& ctx) { return checkPermissions(ctx, db_); }

Result<DatabaseInfo> Source::GetInfo(const Context& ctx) { return getInfo(ctx, db_, config_); }

Result<TableSchema> Source::GetSchema(const Context& ctx, const std::string& table) {
  return getSchema(ctx, db_, table);
}

Result<std::vector<TableSchema>> Source::ListTables(const Context& ctx) { return listSchemas(ctx, db_); }

Result<int64_t> Source::GetRowCount(const Context& ctx, const std::string& table) {
  return countRows(ctx, db_, table);
}

Result<std::pair<int64_t, int64_t>> Source::GetPKRange(const Context& ctx, const std::string& table,
                                                        const std::string& pk_column) {
  return KeyRange(dialect(), db_.Rows(ctx), table, pk_column);
}

void Source::noteWidth(const std::string& table, int64_t row_bytes) {
  {
    std::shared_lock lock(mu_);
    if (auto it = widths_.find(table); it != widths_.end() && it->second >= row_bytes) return;
  }
  std::unique_lock lock(mu_);
  int64_t& width = widths_[table];
  width = std::max(width, row_bytes);
}

Result<std::vector<std::string>> Source::keyColumns(const Context& ctx, const std::string& table) {
  {
    std::shared_lock lock(mu_);
    if (auto it = keys_.find(table); it != keys_.end()) return it->second;
  }
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  const my::Param params[] = {my::Param::Text(table)};
  auto rows = (*conn)->Select(
      "SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
      "AND INDEX_NAME = 'PRIMARY' ORDER BY SEQ_IN_INDEX",
      params);
  if (!rows) return Wrap(std::move(rows.error()), "mysql primary key({})", table);
  std::vector<std::string> keys;
  for (const auto& r : *rows) keys.push_back(r[0].value_or(""));
  std::unique_lock lock(mu_);
  keys_[table] = keys;
  return keys;
}

Result<Source::ReadShape> Source::readShape(const Context& ctx, const std::string& table) {
  {
    std::shared_lock lock(mu_);
    if (auto it = shapes_.find(table); it != shapes_.end()) return it->second;
  }
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  const my::Param params[] = {my::Param::Text(table)};
  auto rows = (*conn)->Select(
      "SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
      params);
  if (!rows) return Wrap(std::move(rows.error()), "mysql columns({})", table);
  ReadShape shape;
  std::vector<std::string> items;
  for (const auto& r : *rows) {
    const std::string name = r[0].value_or("");
    const bool single = ToLower(r[1].value_or("")) == "float";
    shape.single.push_back(single);
    items.push_back(single ? fmt::format("CAST({0} AS DOUBLE) AS {0}", QuoteBacktick(name)) : QuoteBacktick(name));
  }
  if (std::find(shape.single.begin(), shape.single.end(), true) != shape.single.end())
    shape.select = "SELECT " + Join(items, ", ") + " ";
  else
    shape.single.clear();
  std::unique_lock lock(mu_);
  return shapes_.try_emplace(table, std::move(shape)).first->second;
}

int64_t Source::pageLimit(const std::string& table, int64_t requested) {
  std::shared_lock lock(mu_);
  auto it = widths_.find(table);
  return PageRows(requested, page_bytes_, it == widths_.end() ? 0 : it->second);
}

Result<PageQuery> Source::pageQuery(const Context& ctx, const std::string& table, const BatchOptions& options) {
  std::vector<std::string> keys;
  if (options.pk_col.empty()) {
    auto k = keyColumns(ctx, table);
    if (!k) return Unexpected(std::move(k.error()));
    keys = std::move(*k);
  }
  auto shape = readShape(ctx, table);
  if (!shape) return Unexpected(std::move(shape.error()));
  auto query = BuildPageQuery(dialect(), table, keys, options);
  if (!query) return Unexpected(std::move(query.error()));
  if (constexpr std::string_view kAll = "SELECT * "; !shape->select.empty() && query->sql.starts_with(kAll))
    query->sql = shape->select + query->sql.substr(kAll.size());
  return query;
}

void Source::sendAhead(const Context& ctx, const std::string& table, const BatchOptions& options,
                       const Batch& batch) {
  auto next = NextRead(options, batch);
  if (!next || ctx.Done()) return;
  next->limit = pageLimit(table, next->limit);
  auto query = pageQuery(ctx, table, *next);
  if (!query) return;  // the read itself will say why
  auto lease = db_.Acquire(ctx);
  if (!lease) return;
  if (!(*lease)->Send(query->sql)) return;
  using Sent = PagesAhead<my::Lease, PageQuery>::Sent;
  ahead_.Put(std::unique_ptr<Sent>(
      new Sent{table, ReadStart(*next), next->limit, false, std::move(*query), std::move(*lease)}));
}

Result<Batch> Source::ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& requested) {
  auto fail = [&](Error e) { return Wrap(std::move(e), "read batch from {}", table); };
  // Once a table's rows are known to be wide, a page asks for no more rows
  // than its byte limit holds at the widest row seen, so that the server does
  // not send rows the page would have to skip.
  BatchOptions options = requested;
  options.limit = pageLimit(table, options.limit);
  const int64_t max_bytes = page_bytes_;
  auto shape = readShape(ctx, table);
  if (!shape) return fail(std::move(shape.error()));

  // Rows are streamed and decoded one by one, so a page is held once, as
  // values. A page sent ahead is collected; one that cannot be (the call that
  // sent it was cancelled) is read again.
  std::optional<my::Lease> lease;
  std::optional<PageQuery> query;
  Result<my::Rows> rows = Fail("no page read");
  if (auto sent = ahead_.Take(table, options)) {
    query = std::move(sent->query);
    lease.emplace(std::move(sent->lease));
    rows = (*lease)->Collect(/*stream=*/true);
    if (!rows && !ctx.Done()) lease.reset();
  }
  if (!lease) {
    if (!query) {
      auto made = pageQuery(ctx, table, options);
      if (!made) return fail(std::move(made.error()));
      query = std::move(*made);
    }
    auto conn = db_.Acquire(ctx);
    if (!conn) return fail(std::move(conn.error()));
    lease.emplace(std::move(*conn));
    rows = (*lease)->Query(query->sql, /*stream=*/true);
  }
  if (!rows) return fail(std::move(rows.error()));
  Batch batch;
  const int n = rows->ColumnCount();
  for (int c = 0; c < n; ++c) batch.columns.emplace_back(rows->ColumnName(c));
  batch.values.reserve(static_cast<size_t>(std::clamp<int64_t>(options.limit, 0, kReserveRows)) *
                       static_cast<size_t>(n));
  int64_t bytes = 0, widest = 0;
  // A page that reaches its byte limit stops taking rows; the rest of the
  // result is read past (and dropped) when it is freed.
  while ((max_bytes <= 0 || bytes < max_bytes) && rows->Next()) {
    int64_t row_bytes = 0;
    for (int c = 0; c < n; ++c) {
      if (rows->IsNull(c)) {
        batch.values.push_back(Value::MakeNull());
      } else {
        batch.values.push_back(decodeValue(rows->Field(c), rows->Get(c), db_.parse_time, db_.zone_offset));
        // A FLOAT read as the DOUBLE that holds it: narrowed back, exactly.
        if (static_cast<size_t>(c) < shape->single.size() && shape->single[static_cast<size_t>(c)] &&
            batch.values.back().kind() == ValueKind::kFloat64)
          batch.values.back() = Value::Float32(static_cast<float>(batch.values.back().as_float64()));
      }
      row_bytes += static_cast<int64_t>(ValueBytes(batch.values.back()));
    }
    bytes += row_bytes;
    widest = std::max(widest, row_bytes);
    ++batch.rows;
  }
  if (auto st = rows->Status(); !st) return fail(std::move(st.error()));
  rows = Fail("done");  // the result is freed before its connection goes back
  lease.reset();
  noteWidth(table, widest);
  FinishPage(batch, *query, options);
  sendAhead(ctx, table, options, batch);
  return batch;
}

}  // namespace tavrin::adapters::mysql
