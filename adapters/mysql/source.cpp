#include "adapters/mysql/source.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "adapters/mysql/snapshot.h"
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

namespace {

// Every read of the source goes through the readers of one instant while this
// lives.
class HeldReaders : public SourceSnapshot {
 public:
  HeldReaders(my::Pool& pool, RunSnapshot described) : pool_(pool), described_(std::move(described)) {}
  ~HeldReaders() override { pool_.Unshare(); }
  std::string Position() const override { return described_.position; }
  RunSnapshot Describe() const override { return described_; }

 private:
  my::Pool& pool_;
  RunSnapshot described_;
};

}  // namespace

Result<std::unique_ptr<SourceSnapshot>> Source::OpenSnapshot(const Context& ctx, const SnapshotOptions& options) {
  auto* pool = db_.pool();
  if (!pool) return Fail(ErrorKind::kInternal, "mysql: not connected");
  // Rows sent ahead before now were read outside the snapshot.
  ahead_.Clear();
  auto opened = OpenConsistentReaders(ctx, *pool, db_.mariadb, options.readers);
  if (!opened) return Unexpected(std::move(opened.error()));
  RunSnapshot d{.engine = "mysql", .mode = opened->mode, .taken_at = opened->taken_at};
  d.writers_held_seconds = opened->writers_held_seconds;
  d.position = opened->position.Text();
  d.notes = std::move(opened->notes);
  auto outside = NonTransactionalTables(*opened->readers.front());
  if (!outside) return Unexpected(std::move(outside.error()));
  d.tables_outside = std::move(*outside);
  pool->Share({.members = std::move(opened->readers),
               .lost = "the source's snapshot has lost every connection that reads in it"});
  return std::unique_ptr<SourceSnapshot>(std::make_unique<HeldReaders>(*pool, std::move(d)));
}

Result<RunSnapshot> Source::PlanSnapshot(const Context& ctx) {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  RunSnapshot plan{.engine = "mysql", .mode = kSnapshotShared};
  auto can_lock = CanLockTables(**conn);
  if (!can_lock) return Unexpected(std::move(can_lock.error()));
  if (*can_lock) {
    plan.notes.push_back(
        "a run holds the tables still (FLUSH TABLES WITH READ LOCK) only while its readers start their snapshots, "
        "then reads them all at that instant");
  } else {
    plan.mode = kSnapshotOneReader;
    plan.notes.push_back(kOneReaderNote);
  }
  auto outside = NonTransactionalTables(**conn);
  if (!outside) return Unexpected(std::move(outside.error()));
  plan.tables_outside = std::move(*outside);
  if (!plan.tables_outside.empty())
    plan.notes.push_back("tables of an engine without transactions cannot be held in a snapshot: each of their rows "
                         "is read as it is when it is read");
  return plan;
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

Result<PageQuery> Source::pageQuery(const Context& ctx, const std::string& table, const BatchOptions& options) {
  std::vector<std::string> keys;
  if (options.pk_col.empty()) {
    auto k = keyColumns(ctx, table);
    if (!k) return Unexpected(std::move(k.error()));
    keys = std::move(*k);
  }
  return BuildPageQuery(dialect(), table, keys, options);
}

void Source::SendAhead(const Context& ctx, const std::string& table, const BatchOptions& options) {
  if (ctx.Done()) return;
  auto query = pageQuery(ctx, table, options);
  if (!query) return;  // the read itself will say why
  if (streamed(*query, options)) return;  // the table's statement waits already
  // A page sent ahead never waits for a snapshot's reader to be free.
  auto lease = db_.TryAcquire(ctx);
  if (!lease) return;
  auto rows = (*lease)->Stream(query->sql);
  if (!rows) return;
  using Sent = PagesAhead<Running, PageQuery>::Sent;
  ahead_.Put(std::unique_ptr<Sent>(new Sent{table, ReadStart(options), options.limit, false, std::move(*query),
                                            Running(std::move(*lease), std::move(*rows), false)}));
}

bool Source::streamed(const PageQuery& query, const BatchOptions& options) {
  return options.pk_col.empty() && query.key_columns.empty();
}

std::string Source::streamSql(const std::string& table, int64_t offset, int64_t end) {
  std::string sql = "SELECT * FROM " + QuoteBacktick(table);
  // A reading that ends before the table does reads no further, so that its
  // statement comes to its end instead of being cut off. MySQL takes an
  // offset only after a limit: without an end, the largest it reads.
  if (end > offset) sql += fmt::format(" LIMIT {} OFFSET {}", end - offset, offset);
  else if (offset > 0) sql += fmt::format(" LIMIT 18446744073709551615 OFFSET {}", offset);
  return sql;
}

Result<> Source::readPage(my::StmtRows& rows, int64_t limit, int64_t max_bytes, Batch& batch) {
  const int n = rows.ColumnCount();
  for (int c = 0; c < n; ++c) batch.columns.emplace_back(rows.ColumnName(c));
  batch.values.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, kReserveRows)) * static_cast<size_t>(n));
  int64_t bytes = 0;
  // A page that reaches its byte limit stops taking rows; the rest of the
  // result is read past (and dropped) when it is let go of.
  while ((limit <= 0 || batch.rows < limit) && (max_bytes <= 0 || bytes < max_bytes) && rows.Next()) {
    int64_t row_bytes = 0;
    for (int c = 0; c < n; ++c) {
      if (rows.IsNull(c)) {
        batch.values.push_back(Value::MakeNull());
      } else {
        switch (rows.FormOf(c)) {
          case my::StmtRows::Form::kInt: batch.values.push_back(Value::Int(rows.Int(c))); break;
          case my::StmtRows::Form::kUint: batch.values.push_back(Value::Uint(rows.Uint(c))); break;
          case my::StmtRows::Form::kFloat: batch.values.push_back(Value::Float32(rows.Float(c))); break;
          case my::StmtRows::Form::kDouble: batch.values.push_back(Value::Float64(rows.Double(c))); break;
          case my::StmtRows::Form::kText:
            batch.values.push_back(decodeValue(rows.Field(c), rows.Get(c), db_.parse_time, db_.zone_offset));
        }
      }
      row_bytes += static_cast<int64_t>(ValueBytes(batch.values.back()));
    }
    bytes += row_bytes;
    batch.widest_row = std::max(batch.widest_row, row_bytes);
    ++batch.rows;
  }
  return rows.Status();
}

Result<Batch> Source::ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& options) {
  auto fail = [&](Error e) { return Wrap(std::move(e), "read batch from {}", table); };
  const int64_t max_bytes = PageByteCap(options);

  // Rows are streamed and decoded one by one, so a page is held once, as
  // values. A page run ahead is read where it waits; one that cannot be (the
  // call that ran it was cancelled, or the server gave up on a table's
  // statement left waiting) is run again.
  std::optional<PageQuery> query;
  std::optional<Running> running;
  if (auto sent = ahead_.Take(table, options)) {
    query = std::move(sent->query);
    running.emplace(std::move(sent->lease));
  } else if (options.pk_col.empty() && !options.after_key) {
    std::shared_lock lock(mu_);
    if (auto it = stream_ends_.find(table); it != stream_ends_.end() && it->second == options.offset) return Batch{};
  }
  const bool ahead = running.has_value();
  Batch batch;
  for (int attempt = 0;; ++attempt) {
    if (!running) {
      if (!query) {
        auto made = pageQuery(ctx, table, options);
        if (!made) return fail(std::move(made.error()));
        query = std::move(*made);
      }
      const bool stream = streamed(*query, options);
      auto conn = db_.Acquire(ctx);
      if (!conn) return fail(std::move(conn.error()));
      auto started = (*conn)->Stream(stream ? streamSql(table, options.offset, options.offset_end) : query->sql);
      if (!started) return fail(std::move(started.error()));
      running.emplace(std::move(*conn), std::move(*started), stream);
    }
    auto read = readPage(running->rows, options.limit, max_bytes, batch);
    if (read) break;
    running.reset();
    if (!ahead || attempt > 0 || ctx.Done()) return fail(std::move(read.error()));
    batch = Batch{};
  }
  // A statement read to its end gives its connection back; one with rows
  // left waits for the page that starts where this one ends.
  if (running->stream && running->rows.Done() && options.offset_end == 0) {
    std::unique_lock lock(mu_);
    stream_ends_[table] = options.offset + batch.rows;
  } else if (running->stream && !running->rows.Done()) {
    BatchOptions next;
    next.offset = options.offset + batch.rows;
    using Sent = PagesAhead<Running, PageQuery>::Sent;
    auto sent = std::unique_ptr<Sent>(
        new Sent{table, ReadStart(next), options.limit, false, *query, std::move(*running), /*any_limit=*/true});
    ahead_.Put(std::move(sent));
  }
  running.reset();  // the rows are let go of before their connection goes back
  FinishPage(batch, *query, options);
  return batch;
}

}  // namespace tavrin::adapters::mysql
