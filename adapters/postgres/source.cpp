#include "adapters/postgres/source.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "adapters/postgres/codec.h"
#include "core/strings.h"

namespace tavrin::adapters::postgres {
namespace {

// Values reserved for a page up front, in rows; larger pages grow as they arrive.
constexpr int64_t kMaxReserveRows = 100000;

// Pages whose text and byte values exceed this are not read ahead.
constexpr size_t kMaxReadAheadBytes = 16 << 20;

std::unexpected<Error> notConnected() { return Fail(ErrorKind::kInternal, "postgres: not connected"); }

}  // namespace

std::unique_ptr<SourceAdapter> NewSource() { return std::make_unique<Source>(); }

Result<> Source::Connect(const Context& ctx, const ConnectionConfig& config) {
  config_ = config;
  return connectPool(ctx, config, db_, kSessionSetup);
}

Source::~Source() { (void)Close(); }

Result<> Source::Close() {
  std::deque<Prefetch> pending;
  {
    std::lock_guard lock(prefetch_mu_);
    pending.swap(prefetch_);
  }
  pending.clear();  // waits for reads in flight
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

// A page query with its parameters in text form, which also identifies it.
struct Source::Page {
  PageQuery query;
  std::vector<std::string> texts;
  std::vector<bool> nulls;

  std::vector<const char*> params() const {
    std::vector<const char*> out(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) out[i] = nulls[i] ? nullptr : texts[i].c_str();
    return out;
  }
  bool operator==(const Page& o) const { return query.sql == o.query.sql && texts == o.texts && nulls == o.nulls; }
};

struct Source::Prefetch {
  std::string table;
  Page page;
  std::future<Result<Fetched>> batch;
};

Result<Source::Page> Source::pageFor(const Context& ctx, const std::string& table, const BatchOptions& options) {
  std::vector<KeyColumn> keys;
  if (options.pk_col.empty()) {
    auto k = keyColumns(ctx, table);
    if (!k) return Unexpected(std::move(k.error()));
    keys = std::move(*k);
  }
  std::vector<std::string> key_names;
  for (const auto& k : keys) key_names.push_back(k.name);
  auto query = BuildPageQuery(dialect(), table, key_names, options);
  if (!query) return Unexpected(std::move(query.error()));
  Page page{std::move(*query), {}, {}};
  page.texts.resize(page.query.params.size());
  page.nulls.resize(page.query.params.size());
  for (size_t i = 0; i < page.query.params.size(); ++i) {
    const Value& v = page.query.params[i];
    page.nulls[i] = v.is_nullish();
    appendText(page.texts[i], v, i < keys.size() && keys[i].bytea);
  }
  return page;
}

Result<Source::Fetched> Source::fetch(const Context& ctx, const Page& page, int64_t limit) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  // Rows are read through a cursor a chunk at a time and each chunk is decoded
  // and freed before the next, so the result's text is never held whole beside
  // the decoded batch.
  Fetched out;
  Batch& batch = out.batch;
  std::vector<ColumnCodec> codecs;
  bool described = false;
  pg::Conn::CursorOptions cursor;
  cursor.row_limit = limit;
  auto r = (*conn)->QueryCursor(page.query.sql, page.params(), cursor, [&](const pg::Rows& rows) -> Result<> {
    if (!described) {
      described = true;
      const int ncols = rows.ColumnCount();
      codecs.resize(ncols);
      batch.columns.reserve(ncols);
      for (int c = 0; c < ncols; ++c) {
        batch.columns.push_back(rows.ColumnName(c));
        codecs[c] = codecFor(rows.ColumnType(c));
      }
      batch.values.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, kMaxReserveRows)) * ncols);
    }
    const int ncols = static_cast<int>(codecs.size());
    const int nrows = rows.RowCount();
    for (int row = 0; row < nrows; ++row) {
      for (int c = 0; c < ncols; ++c) {
        const std::string_view text = rows.Get(row, c);
        // Only an empty text can be a NULL.
        if (text.empty() && rows.IsNull(row, c)) {
          batch.values.push_back(Value::MakeNull());
          continue;
        }
        const Value& v = batch.values.emplace_back(decodeValue(codecs[c], text));
        if (v.kind() == ValueKind::kText || v.kind() == ValueKind::kBytes)
          out.payload_bytes += v.as_string_like().size();
      }
    }
    batch.rows += nrows;
    return {};
  });
  if (!r) return Unexpected(std::move(r.error()));
  if (batch.values.capacity() > batch.values.size() * 2) batch.values.shrink_to_fit();
  return out;
}

Result<Batch> Source::ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& options) {
  if (!db_) return notConnected();
  auto page = pageFor(ctx, table, options);
  if (!page) return Wrap(std::move(page.error()), "read batch from {}", table);

  // A page read ahead for exactly this query is used when it succeeded;
  // otherwise the page is read now.
  std::optional<Prefetch> ahead;
  {
    std::lock_guard lock(prefetch_mu_);
    for (auto it = prefetch_.begin(); it != prefetch_.end(); ++it) {
      if (it->table == table && it->page == *page) {
        ahead = std::move(*it);
        prefetch_.erase(it);
        break;
      }
    }
  }
  Result<Fetched> fetched = Fail("no page");
  if (ahead) fetched = ahead->batch.get();
  if (!fetched) fetched = fetch(ctx, *page, options.limit);
  if (!fetched) return Wrap(std::move(fetched.error()), "read batch from {}", table);
  Batch& batch = fetched->batch;
  FinishPage(batch, page->query, options);

  // A full page of a sequential read: read the next one ahead while the caller
  // writes this one, so reading and writing overlap. Key ranges are read by
  // parallel segment workers already and are not read ahead; neither are pages
  // of large values, whose copy in memory would cost more than the overlap gains.
  if (options.pk_col.empty() && options.limit > 0 && batch.rows == options.limit &&
      fetched->payload_bytes <= kMaxReadAheadBytes) {
    BatchOptions next = options;
    if (!page->query.key_columns.empty()) {
      next.last_pk = batch.last_key;
      next.offset = 0;
    } else {
      next.offset += batch.rows;
    }
    readAhead(ctx, table, next);
  }
  return std::move(batch);
}

void Source::readAhead(const Context& ctx, const std::string& table, const BatchOptions& options) {
  auto page = pageFor(ctx, table, options);
  if (!page) return;
  Prefetch p{table, *page, {}};
  try {
    p.batch = std::async(std::launch::async, [this, ctx, page = std::move(*page), limit = options.limit] {
      return fetch(ctx, page, limit);
    });
  } catch (const std::system_error&) {
    return;  // no thread to spare: the page is read when asked for
  }
  std::optional<Prefetch> evicted;  // waited for outside the lock
  std::lock_guard lock(prefetch_mu_);
  if (prefetch_.size() >= kMaxReadAhead) {
    evicted = std::move(prefetch_.front());
    prefetch_.pop_front();
  }
  prefetch_.push_back(std::move(p));
}

}  // namespace tavrin::adapters::postgres
