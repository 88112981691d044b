#include "adapters/sqlite/source.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/strings.h"

namespace tavrin::adapters::sqlite {
namespace {

// Rows reserved up front in a batch; larger batches grow as they fill.
constexpr int64_t kReserveRows = 16384;

// How the rows of a table are paged when no key range is asked for.
struct Paging {
  // Declared key columns in key order, when the key can be used for keyset reads.
  std::vector<std::string> key_columns;
  // Otherwise the name under which the table's rowid is selected, or empty when
  // the table has none reachable (then rows are read by offset alone).
  std::string rowid_name;
};

// A declared primary key pages the table only when none of its columns can hold
// NULL: SQLite allows NULL in the key of a rowid table unless the column is
// declared NOT NULL (or is the INTEGER PRIMARY KEY rowid alias), and a NULL key
// cannot be continued after ("k > NULL" matches nothing), which would drop rows.
// Such tables, and tables without a key, are paged by rowid instead: a stable
// total order that costs a seek per batch, like the key.
Result<Paging> pagingOf(Conn& conn, const std::string& table) {
  auto stmt = conn.Prepare(fmt::format("PRAGMA table_info({})", QuoteDouble(table)));
  if (!stmt) return Wrap(std::move(stmt.error()), "pragma table_info({})", table);
  struct KeyCol {
    int64_t pos;
    std::string name, type;
    bool not_null;
  };
  std::vector<KeyCol> key;
  std::vector<std::string> names;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Unexpected(std::move(row.error()));
    if (!*row) break;
    names.push_back(ToLower(stmt->ColumnText(1)));
    if (int64_t pk = stmt->ColumnInt64(5); pk > 0)
      key.push_back({pk, std::string(stmt->ColumnText(1)), ToLower(stmt->ColumnText(2)), stmt->ColumnInt64(3) != 0});
  }
  std::sort(key.begin(), key.end(), [](const KeyCol& a, const KeyCol& b) { return a.pos < b.pos; });
  Paging p;
  const bool rowid_alias = key.size() == 1 && key[0].type == "integer";
  if (!key.empty() && (rowid_alias || std::all_of(key.begin(), key.end(), [](const KeyCol& k) { return k.not_null; }))) {
    for (auto& k : key) p.key_columns.push_back(std::move(k.name));
    return p;
  }
  // A column may shadow one of the rowid's names; take one that is free.
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      p.rowid_name = name;
      break;
    }
  }
  return p;
}

// The statement that reads one page by rowid; the rowid is the first result
// column, followed by the row's columns unless `rowid_only`.
std::string rowidPageSql(const std::string& table, const std::string& rowid, const BatchOptions& o, bool continuing,
                         bool rowid_only) {
  std::string sql = fmt::format("SELECT {0}{1} FROM {2}{3} ORDER BY {0} LIMIT {4}", rowid, rowid_only ? "" : ", *",
                                QuoteDouble(table), continuing ? fmt::format(" WHERE {} > ?", rowid) : std::string(),
                                o.limit);
  if (!continuing && o.offset > 0) sql += fmt::format(" OFFSET {}", o.offset);
  return sql;
}

// Reads the rows of a prepared page query into `batch`, up to `limit` rows and
// until their values reach `max_bytes` (0: no byte limit), skipping the first
// `skip` result columns. The raw values of the result columns listed in
// `key_positions` for the last row are left in `last_key` (continuation keys must
// hold the value as stored: a date key decoded to a timestamp would no longer
// compare equal to the stored text).
Result<> readRows(Statement& stmt, int skip, int64_t limit, int64_t max_bytes, Batch& batch,
                  const std::vector<int>& key_positions, std::vector<Value>& last_key, const std::string& table) {
  const int n = stmt.ColumnCount();
  std::vector<ColumnClass> classes;
  for (int i = skip; i < n; ++i) {
    batch.columns.push_back(stmt.ColumnName(i));
    classes.push_back(classifyDeclType(stmt.ColumnDeclType(i)));
  }
  const auto width = static_cast<size_t>(n - skip);
  batch.values.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, kReserveRows)) * width);
  last_key.assign(key_positions.size(), Value());
  // Keys decoded as they are stored are taken from the batch's last row at the
  // end; only the others are copied from every row.
  std::vector<size_t> per_row;
  for (size_t k = 0; k < key_positions.size(); ++k)
    if (key_positions[k] < skip || classes[key_positions[k] - skip] != ColumnClass::kPlain) per_row.push_back(k);
  bool first = true;
  int64_t bytes = 0;
  // Stepping is lazy: a page that ends early leaves the rest of the result
  // unread, and the next page starts after its last row.
  while (max_bytes <= 0 || bytes < max_bytes) {
    auto row = stmt.Step();
    if (!row) {
      if (first) return Wrap(std::move(row.error()), "read batch from {}", table);
      return Unexpected(std::move(row.error()));
    }
    first = false;
    if (!*row) break;
    int64_t row_bytes = 0;
    for (int i = skip; i < n; ++i) {
      batch.values.push_back(decodeColumn(stmt, i, classes[i - skip]));
      row_bytes += static_cast<int64_t>(ValueBytes(batch.values.back()));
    }
    bytes += row_bytes;
    batch.widest_row = std::max(batch.widest_row, row_bytes);
    for (size_t k : per_row) last_key[k] = rawColumn(stmt, key_positions[k]);
    ++batch.rows;
  }
  if (batch.rows > 0) {
    auto last = batch.Row(batch.rows - 1);
    for (size_t k = 0; k < key_positions.size(); ++k)
      if (std::find(per_row.begin(), per_row.end(), k) == per_row.end()) last_key[k] = last[key_positions[k] - skip];
  }
  return {};
}

// A continuation key has no text form for an infinite REAL key; stopping
// here is better than a next read that silently finds nothing.
Result<> checkFinite(const std::vector<Value>& key, const std::string& table) {
  for (const Value& v : key) {
    if (v.kind() == ValueKind::kFloat64 && !std::isfinite(v.as_float64()))
      return Fail(ErrorKind::kInvalid, "read batch from {}: cannot continue after an infinite key value", table);
  }
  return {};
}

// Reads the columns that order a page (the statement's whole result, listed in
// `order`) and gives the page by place instead of by value: the rows of `table`
// in the database file `file` from the first row's values of those columns to
// the last row's, both included, in that order (Batch::wire, kSqliteRows). The
// last row's values, as stored, are left in `last`.
Result<> placeRows(Conn& conn, Statement& stmt, const std::string& table, const std::string& file,
                   const std::string& order, Batch& batch, std::vector<Value>& last) {
  const int n = stmt.ColumnCount();
  std::vector<Value> first;
  last.assign(static_cast<size_t>(n), Value());
  while (true) {
    auto row = stmt.Step();
    if (!row) return Unexpected(std::move(row.error()));
    if (!*row) break;
    for (int i = 0; i < n; ++i) last[static_cast<size_t>(i)] = rawColumn(stmt, i);
    if (batch.rows++ == 0) first = last;
  }
  if (batch.rows == 0) return {};
  {
    // The table's columns as "SELECT *" names them, never stepped.
    auto all = conn.Prepare("SELECT * FROM " + QuoteDouble(table));
    if (!all) return Unexpected(std::move(all.error()));
    for (int i = 0; i < all->ColumnCount(); ++i) batch.columns.push_back(all->ColumnName(i));
  }
  std::string holders;
  for (int i = 0; i < n; ++i) holders += i ? ", ?" : "?";
  auto wire = std::make_shared<WireRows>();
  wire->encoding = kSqliteRows;
  wire->file = file;
  wire->table = table;
  wire->where = n == 1 ? fmt::format("WHERE {0} >= ? AND {0} <= ? ORDER BY {0}", order)
                       : fmt::format("WHERE ({0}) >= ({1}) AND ({0}) <= ({1}) ORDER BY {0}", order, holders);
  wire->params = std::move(first);
  wire->params.insert(wire->params.end(), last.begin(), last.end());
  batch.wire = std::move(wire);
  return {};
}

}  // namespace

Result<PermissionCheck> Source::CheckPermissions(const Context& ctx) { return db_.CheckPermissions(ctx); }
Result<> Source::Close() { return db_.Close(); }
Result<> Source::Connect(const Context& ctx, const ConnectionConfig& config) {
  return db_.Connect(ctx, config, OpenMode::kMustExist);
}
Result<DatabaseInfo> Source::GetInfo(const Context& ctx) { return db_.GetInfo(ctx); }
Result<TableSchema> Source::GetSchema(const Context& ctx, const std::string& table) {
  return db_.GetSchema(ctx, table);
}
Result<std::vector<TableSchema>> Source::ListTables(const Context& ctx) { return db_.ListTables(ctx); }
Result<> Source::Ping(const Context& ctx) { return db_.Ping(ctx); }

Result<int64_t> Source::GetRowCount(const Context& ctx, const std::string& table) {
  return CountRows(sqliteDialect(), db_.Rows(ctx), table);
}

Result<std::vector<ViewDef>> Source::ListViews(const Context& ctx) {
  auto lease = db_.Acquire(ctx);
  if (!lease) return Wrap(std::move(lease.error()), "list views");
  // In the order they were created, which is one they can be created in.
  auto stmt = (*lease)->Prepare("SELECT name, sql FROM sqlite_master WHERE type = 'view' ORDER BY rowid");
  if (!stmt) return Wrap(std::move(stmt.error()), "list views");
  std::vector<ViewDef> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Wrap(std::move(row.error()), "list views");
    if (!*row) break;
    out.push_back(ViewDef{std::string(stmt->ColumnText(0)), std::string(stmt->ColumnText(1))});
  }
  return out;
}

Result<std::vector<SchemaObjectDef>> Source::ListSchemaObjects(const Context& ctx) {
  auto lease = db_.Acquire(ctx);
  if (!lease) return Wrap(std::move(lease.error()), "list triggers");
  return listTriggers(**lease);
}

Result<std::pair<int64_t, int64_t>> Source::GetPKRange(const Context& ctx, const std::string& table,
                                                        const std::string& pk_column) {
  return KeyRange(sqliteDialect(), db_.Rows(ctx), table, pk_column);
}

Result<Batch> Source::ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& options) {
  auto fail = [&](Error e) { return Wrap(std::move(e), "read batch from {}", table); };
  auto lease = db_.Acquire(ctx);
  if (!lease) return fail(std::move(lease.error()));
  Conn& conn = **lease;

  Paging paging;
  if (options.pk_col.empty()) {
    auto p = pagingOf(conn, table);
    if (!p) return fail(std::move(p.error()));
    paging = std::move(*p);
  }

  // A SQLite target can read the rows from this file itself: pages that follow
  // an order are then only located here, by the columns of that order.
  const std::string file = filePath(db_.config());
  const bool by_place = options.wire_encoding == kSqliteRows && !file.empty() && !values_only_.load();

  Batch batch;
  std::vector<Value> last_key;
  if (options.pk_col.empty() && paging.key_columns.empty() && !paging.rowid_name.empty()) {
    // Keyset paging on the rowid, selected as the first column and left out of the batch.
    const bool continuing = options.after_key && !options.after_key->empty();
    int64_t after = 0;
    if (continuing) {
      auto key = DecodeKey(*options.after_key);
      if (!key) return fail(std::move(key.error()));
      if (key->size() != 1 || (*key)[0].kind() != ValueKind::kInt)
        return Fail(ErrorKind::kInvalid, "read batch from {}: continuation key {} is not a rowid", table,
                    Quote(*options.after_key));
      after = (*key)[0].as_int();
    }
    auto stmt = conn.Prepare(rowidPageSql(table, paging.rowid_name, options, continuing, by_place));
    if (!stmt) return fail(std::move(stmt.error()));
    if (continuing) {
      if (auto r = stmt->BindInt64(1, after); !r) return fail(std::move(r.error()));
    }
    auto read = by_place ? placeRows(conn, *stmt, table, file, paging.rowid_name, batch, last_key)
                         : readRows(*stmt, 1, options.limit, PageByteCap(options), batch, {0}, last_key, table);
    if (!read) return by_place ? fail(std::move(read.error())) : Unexpected(std::move(read.error()));
    if (batch.rows > 0) batch.last_key = EncodeKey(last_key);
    return batch;
  }

  // Pages in an order: by the range read's key or by the table's key.
  std::vector<std::string> order = paging.key_columns;
  if (!options.pk_col.empty()) order = {options.pk_col};
  const bool placing = by_place && !order.empty();
  const std::string order_list = QuoteList(sqliteDialect(), order);
  auto query = BuildPageQuery(sqliteDialect(), table, paging.key_columns, options, placing ? order_list : "*");
  if (!query) return fail(std::move(query.error()));
  auto stmt = conn.Prepare(query->sql);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<std::string> scratch(query->params.size());
  for (size_t i = 0; i < query->params.size(); ++i) {
    if (auto r = bindValue(*stmt, static_cast<int>(i + 1), query->params[i], scratch[i]); !r)
      return fail(std::move(r.error()));
  }
  if (placing) {
    if (auto r = placeRows(conn, *stmt, table, file, order_list, batch, last_key); !r) return fail(std::move(r.error()));
    if (batch.rows == 0) return batch;
    if (!options.pk_col.empty()) {
      batch.last_int_key = PkInt64(last_key[0]);
      return batch;
    }
    if (auto r = checkFinite(last_key, table); !r) return Unexpected(std::move(r.error()));
    batch.last_key = EncodeKey(last_key);
    return batch;
  }
  std::vector<int> key_positions;
  for (const auto& name : query->key_columns) {
    int pos = -1;
    for (int i = 0; i < stmt->ColumnCount(); ++i)
      if (stmt->ColumnName(i) == name) pos = i;
    if (pos < 0) return Fail(ErrorKind::kInternal, "read batch from {}: key column {} is not in the result", table,
                             Quote(name));
    key_positions.push_back(pos);
  }
  if (auto r = readRows(*stmt, 0, options.limit, PageByteCap(options), batch, key_positions, last_key, table); !r)
    return Unexpected(r.error());
  FinishPage(batch, *query, options);  // last_int_key of range reads
  if (batch.rows > 0 && !key_positions.empty()) {
    if (auto r = checkFinite(last_key, table); !r) return Unexpected(std::move(r.error()));
    batch.last_key = EncodeKey(last_key);
  }
  return batch;
}

namespace {

// What a writer of the file meets while a run holds its read transaction.
constexpr const char* kRollbackNote =
    "the file keeps a rollback journal: its writers wait for the copy to end (a write whose busy timeout passes "
    "first fails)";
constexpr const char* kWalNote = "the file is in WAL mode: its writers go on, and the copy sees none of their commits";

Result<bool> walMode(Conn& conn) {
  auto stmt = conn.Prepare("PRAGMA journal_mode");
  if (!stmt) return Unexpected(std::move(stmt.error()));
  auto row = stmt->Step();
  if (!row) return Unexpected(std::move(row.error()));
  return *row && ToLower(stmt->ColumnText(0)) == "wal";
}

// Every call of the source reads through the one read transaction while this
// lives.
class ReadTransaction : public SourceSnapshot {
 public:
  ReadTransaction(Pool& pool, std::atomic<bool>& values_only, RunSnapshot described)
      : pool_(pool), values_only_(values_only), described_(std::move(described)) {}
  ~ReadTransaction() override {
    pool_.Unshare();
    values_only_ = false;
  }
  std::string Position() const override { return {}; }
  RunSnapshot Describe() const override { return described_; }

 private:
  Pool& pool_;
  std::atomic<bool>& values_only_;
  RunSnapshot described_;
};

}  // namespace

Result<std::unique_ptr<SourceSnapshot>> Source::OpenSnapshot(const Context& ctx, const SnapshotOptions&) {
  Pool* pool = db_.pool();
  if (!pool) return Fail(ErrorKind::kInternal, "sqlite: not connected");
  auto conn = pool->OpenUnpooled(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "open snapshot");
  RunSnapshot d{.engine = "sqlite", .mode = kSnapshotOneReader, .taken_at = NowUTC()};
  auto wal = walMode(**conn);
  if (!wal) return Wrap(std::move(wal.error()), "open snapshot");
  // A deferred transaction reads its snapshot at its first read.
  if (auto r = (*conn)->Exec("BEGIN; SELECT count(*) FROM sqlite_master"); !r)
    return Wrap(std::move(r.error()), "open snapshot");
  d.notes.push_back(*wal ? kWalNote : kRollbackNote);
  std::vector<std::unique_ptr<Conn>> members;
  members.push_back(std::move(*conn));
  values_only_ = *wal;
  pool->Share({.members = std::move(members), .lost = "the source's read transaction has ended"});
  return std::unique_ptr<SourceSnapshot>(std::make_unique<ReadTransaction>(*pool, values_only_, std::move(d)));
}

Result<RunSnapshot> Source::PlanSnapshot(const Context& ctx) {
  auto lease = db_.Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  auto wal = walMode(**lease);
  if (!wal) return Unexpected(std::move(wal.error()));
  RunSnapshot plan{.engine = "sqlite", .mode = kSnapshotOneReader};
  plan.notes.push_back("a run reads the file through one read transaction: " +
                       std::string(*wal ? kWalNote : kRollbackNote));
  return plan;
}

std::unique_ptr<SourceAdapter> NewSource() { return std::make_unique<Source>(); }

}  // namespace tavrin::adapters::sqlite
