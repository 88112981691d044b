#include "adapters/postgres/source.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <shared_mutex>

#include "adapters/postgres/codec.h"
#include "adapters/postgres/copy_binary.h"
#include "core/strings.h"

namespace tavrin::adapters::postgres {
namespace {

// Values reserved for a page up front, in rows; larger pages grow as they arrive.
constexpr int64_t kMaxReserveRows = 100000;

// Pages of at most this many rows are read with one plain query: one round trip
// instead of a cursor's five or more, for at most one page's text held beside
// the decoded rows. Larger pages go through a cursor a chunk at a time, and so
// do pages of tables whose rows are not yet known to be narrow enough for the
// page's byte limit. A larger page whose rows are known to fit in
// kOneShotBytes at the widest row seen is read by one plain query as well.
constexpr int64_t kOneShotRows = 1000;
constexpr int64_t kOneShotBytes = int64_t{8} << 20;

// A page is read by one plain query, not a cursor, when it has few rows and
// cannot pass its byte limit unless its rows are wider than any seen so far,
// or when its rows at that width fit in kOneShotBytes.
bool oneShot(int64_t limit, int64_t max_bytes, int64_t width) {
  if (limit <= 0) return false;
  const bool narrow = max_bytes <= 0 || (width > 0 && width * limit <= max_bytes);
  if (limit <= kOneShotRows && narrow) return true;
  return width > 0 && width * limit <= std::min<int64_t>(kOneShotBytes, max_bytes > 0 ? max_bytes : kOneShotBytes);
}

}  // namespace

std::unique_ptr<SourceAdapter> NewSource() { return std::make_unique<Source>(); }

Result<> Source::Connect(const Context& ctx, const ConnectionConfig& config) {
  config_ = config;
  // Pages of tables without a key follow the physical row order, which a
  // parallel scan (its workers' rows arriving interleaved) does not keep.
  static const std::string setup = std::string(kSessionSetup) + "; SET max_parallel_workers_per_gather = 0";
  if (auto r = connectPool(ctx, config, db_, setup); !r) return r;
  utc_session_ = false;
  if (auto conn = db_.Acquire(ctx)) {
    if (auto zone = (*conn)->Query("SHOW TimeZone"); zone && zone->RowCount() > 0) {
      static const char* const kUtc[] = {"utc", "etc/utc", "uct", "etc/uct", "gmt", "etc/gmt", "gmt0", "etc/gmt0",
                                         "universal", "etc/universal", "zulu", "etc/zulu", "greenwich",
                                         "etc/greenwich", "z"};
      const std::string name = ToLower(std::string(zone->Get(0, 0)));
      utc_session_ = std::any_of(std::begin(kUtc), std::end(kUtc), [&](const char* z) { return name == z; });
    }
  }
  return {};
}

Source::~Source() { (void)Close(); }

Result<> Source::Close() {
  ahead_.Clear();
  db_.Close();
  return {};
}

Result<> Source::Ping(const Context& ctx) {
  return db_.Ping(ctx);
}

Result<std::vector<TableSchema>> Source::ListTables(const Context& ctx) {
  return listSchemas(ctx, db_);
}

Result<TableSchema> Source::GetSchema(const Context& ctx, const std::string& table) {
  return getSchema(ctx, db_, table);
}

Result<PermissionCheck> Source::CheckPermissions(const Context& ctx) {
  return checkPermissions(ctx, db_);
}

Result<DatabaseInfo> Source::GetInfo(const Context& ctx) {
  return getInfo(ctx, db_, config_);
}

Result<int64_t> Source::GetRowCount(const Context& ctx, const std::string& table) {
  return countRows(ctx, db_, table);
}

std::map<std::string, int64_t> Source::CountTables(const Context& ctx, const std::vector<std::string>& tables) {
  constexpr size_t kPerStatement = 100;
  std::map<std::string, int64_t> out;
  for (size_t start = 0; start < tables.size(); start += kPerStatement) {
    const size_t end = std::min(tables.size(), start + kPerStatement);
    std::string sql;
    for (size_t i = start; i < end; ++i)
      sql += fmt::format("{}SELECT {}, count(*) FROM {}", i > start ? " UNION ALL " : "", i, QuoteTable(tables[i]));
    // A lease per statement: inside a snapshot's transaction a failed
    // statement fails the rest of its transaction, which the next lease
    // begins again.
    auto conn = db_.Acquire(ctx);
    if (!conn) return out;
    auto rows = (*conn)->Query(sql);
    if (!rows) {
      if (ctx.Done()) return out;
      continue;
    }
    for (int r = 0; r < rows->RowCount(); ++r) {
      int64_t i = 0, n = 0;
      if (ParseInt64(rows->Get(r, 0), i) && ParseInt64(rows->Get(r, 1), n) && i >= 0 &&
          static_cast<size_t>(i) < tables.size())
        out[tables[static_cast<size_t>(i)]] = n;
    }
  }
  return out;
}

Result<std::vector<SequenceValue>> Source::ListSequences(const Context& ctx) {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "list sequences");
  auto rows = (*conn)->Query(
      "SELECT schemaname, sequencename, last_value FROM pg_catalog.pg_sequences WHERE last_value IS NOT NULL "
      "ORDER BY 1, 2");
  if (!rows) return Wrap(std::move(rows.error()), "list sequences");
  std::vector<SequenceValue> out;
  for (int r = 0; r < rows->RowCount(); ++r) {
    SequenceValue v{std::string(rows->Get(r, 0)), std::string(rows->Get(r, 1))};
    if (!ParseInt64(rows->Get(r, 2), v.last_value)) continue;
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<ViewDef>> Source::ListViews(const Context& ctx) {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "list views");
  auto rows = (*conn)->Query(fmt::format(
      "SELECT {}, pg_catalog.pg_get_viewdef(c.oid) FROM pg_catalog.pg_class c "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relkind = 'v' AND {} AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d "
      "  WHERE d.classid = 'pg_catalog.pg_class'::regclass AND d.objid = c.oid AND d.deptype = 'e') "
      "ORDER BY c.oid",
      TableNameSql("c", "n"), UserSchemaSql("n")));
  if (!rows) return Wrap(std::move(rows.error()), "list views");
  std::vector<ViewDef> out;
  for (int r = 0; r < rows->RowCount(); ++r) {
    std::string name(rows->Get(r, 0));
    std::string definition = "CREATE VIEW " + QuoteTable(name) + " AS " + std::string(rows->Get(r, 1));
    out.push_back(ViewDef{std::move(name), std::move(definition)});
  }
  return out;
}

namespace {

// Every reader of the source joins the exported snapshot while this lives.
class SharedSnapshot : public SourceSnapshot {
 public:
  SharedSnapshot(pg::Pool& pool, std::unique_ptr<SnapshotExporter> exporter)
      : pool_(pool), exporter_(std::move(exporter)) {}
  // The readers leave before the exporter ends the snapshot.
  ~SharedSnapshot() override { pool_.Unshare(); }
  std::string Position() const override { return exporter_->Position(); }
  RunSnapshot Describe() const override {
    RunSnapshot s;
    s.engine = "postgres";
    s.mode = kSnapshotShared;
    s.taken_at = exporter_->TakenAt();
    s.position = exporter_->Position();
    return s;
  }
  std::string ToolSnapshot() const override { return exporter_->Name(); }

 private:
  pg::Pool& pool_;
  std::unique_ptr<SnapshotExporter> exporter_;
};

}  // namespace

Result<std::unique_ptr<SourceSnapshot>> Source::OpenSnapshot(const Context& ctx, const SnapshotOptions&) {
  auto* pool = db_.pool();
  if (!pool) return Fail(ErrorKind::kInternal, "postgres: not connected");
  auto exporter = ExportSnapshot(ctx, pool->options().conninfo);
  if (!exporter) return Unexpected(std::move(exporter.error()));
  return JoinSnapshot(ctx, std::move(*exporter));
}

Result<std::unique_ptr<SourceSnapshot>> Source::JoinSnapshot(const Context& ctx,
                                                             std::unique_ptr<SnapshotExporter> exporter) {
  auto* pool = db_.pool();
  if (!pool) return Fail(ErrorKind::kInternal, "postgres: not connected");
  // Pages sent ahead before now were read outside the snapshot.
  ahead_.Clear();
  const std::string name = exporter->Name();
  pool->Share({.join = [name](pg::Conn& conn) { return postgres::JoinSnapshot(conn, name); },
               .lost = "the source's snapshot has ended"});
  auto snapshot = std::make_unique<SharedSnapshot>(*pool, std::move(exporter));
  // A first reader shows at once whether the snapshot can be joined.
  if (auto r = db_.Ping(ctx); !r) return Wrap(std::move(r.error()), "join the source's snapshot");
  return std::unique_ptr<SourceSnapshot>(std::move(snapshot));
}

Result<RunSnapshot> Source::PlanSnapshot(const Context&) {
  RunSnapshot s;
  s.engine = "postgres";
  s.mode = kSnapshotShared;
  s.notes.push_back(
      "every reader of a run joins one exported snapshot; while the run holds it, vacuum keeps the row versions "
      "it can still see");
  return s;
}

Result<std::pair<int64_t, int64_t>> Source::GetPKRange(const Context& ctx, const std::string& table,
                                                        const std::string& pk_column) {
  return KeyRange(dialect(), db_.Rows(ctx), table, pk_column);
}

Result<Source::Paging> Source::paging(const Context& ctx, const std::string& table) {
  {
    std::shared_lock lock(mu_);
    if (auto it = paging_.find(table); it != paging_.end()) return it->second;
  }
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  // The primary key's columns in key order, with whether each is bytea (whose
  // continuation values must be sent in the hex form).
  const TableName name = SplitTableName(table);
  const pg::Param params[] = {name.schema, name.table};
  auto rows = (*conn)->Query(
      "SELECT a.attname, a.atttypid = 'bytea'::regtype FROM pg_catalog.pg_index i "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey) "
      "WHERE i.indrelid = " + RegclassParams(1) + " AND i.indisprimary "
      "ORDER BY array_position(i.indkey::int2[], a.attnum)",
      params);
  if (!rows) return Unexpected(std::move(rows.error()));
  Paging out;
  for (int r = 0; r < rows->RowCount(); ++r)
    out.keys.push_back(KeyColumn{std::string(rows->Get(r, 0)), rows->Get(r, 1).starts_with('t')});
  auto kind = (*conn)->Query(
      "SELECT relkind = 'r' FROM pg_catalog.pg_class WHERE oid = " + RegclassParams(1), params);
  if (!kind) return Unexpected(std::move(kind.error()));
  out.plain = kind->RowCount() > 0 && kind->Get(0, 0).starts_with('t');
  std::unique_lock lock(mu_);
  paging_[table] = out;
  return out;
}


Result<Source::Page> Source::pageFor(const Context& ctx, const std::string& table, const BatchOptions& options) {
  std::vector<KeyColumn> keys;
  bool plain = false;
  if (options.pk_col.empty()) {
    auto p = paging(ctx, table);
    if (!p) return Unexpected(std::move(p.error()));
    keys = std::move(p->keys);
    plain = p->plain;
  }
  std::vector<std::string> key_names;
  for (const auto& k : keys) key_names.push_back(k.name);
  auto query = BuildPageQuery(dialect(), table, key_names, options);
  if (!query) return Unexpected(std::move(query.error()));
  Page page{std::move(*query), {}, {}};
  if (keys.empty() && plain) {
    // By offset: continue after the previous page's last row when this read
    // starts where that page ended, else count rows from the table's start.
    std::optional<std::string> after;
    {
      std::shared_lock lock(mu_);
      if (auto it = offset_ends_.find(table);
          it != offset_ends_.end() && options.offset > 0 && it->second.next_offset == options.offset)
        after = it->second.ctid;
    }
    const std::string t = QuoteTable(table);
    page.with_ctid = true;
    if (after) {
      page.query.sql = fmt::format("SELECT *, ctid FROM {} WHERE ctid > $1::tid LIMIT {}", t, options.limit);
      page.query.params = {Value::Text(*after)};
    } else {
      page.query.sql = fmt::format("SELECT *, ctid FROM {} LIMIT {} OFFSET {}", t, options.limit, options.offset);
    }
  }
  page.texts.resize(page.query.params.size());
  page.nulls.resize(page.query.params.size());
  for (size_t i = 0; i < page.query.params.size(); ++i) {
    const Value& v = page.query.params[i];
    page.nulls[i] = v.is_nullish();
    appendText(page.texts[i], v, i < keys.size() && keys[i].bytea);
  }
  return page;
}


void Source::SendAhead(const Context& ctx, const std::string& table, const BatchOptions& options) {
  if (ctx.Done() || !oneShot(options.limit, PageByteCap(options), options.row_bytes)) return;
  auto page = pageFor(ctx, table, options);
  if (!page) return;  // the read itself will say why
  auto lease = db_.Acquire(ctx);
  if (!lease) return;
  const bool binary = readsBinary(table);
  if (!(*lease)->Send(page->query.sql, page->params(), binary)) return;
  using Sent = PagesAhead<pg::Lease, Page>::Sent;
  ahead_.Put(std::unique_ptr<Sent>(
      new Sent{table, ReadStart(options), options.limit, binary, std::move(*page), std::move(*lease)}));
}

bool Source::readsBinary(const std::string& table) {
  std::shared_lock lock(mu_);
  auto it = binary_.find(table);
  return it != binary_.end() && it->second;
}

Result<Batch> Source::fetch(const Context& ctx, const Page& page, int64_t limit, int64_t max_bytes, int64_t width,
                            bool binary, std::string* last_ctid, bool* readable, std::vector<Value>* last_row,
                            std::optional<pg::Lease> sent) {
  // Rows of a large page are read through a cursor a chunk at a time and each
  // chunk is decoded and freed before the next, so the result's text is never
  // held whole beside the decoded batch.
  Batch batch;
  std::vector<ColumnCodec> codecs;
  std::vector<Oid> types;
  bool described = false;
  // Binary rows asked for as wire rows are kept as they came, with only the
  // last row decoded (for the page's continuation key).
  std::shared_ptr<WireRows> wire;
  if (binary && last_row) {
    wire = std::make_shared<WireRows>();
    wire->encoding = kPostgresBinary;
  }
  auto decode = [&](const pg::Rows& rows) -> Result<> {
    if (!described) {
      described = true;
      const int ncols = rows.ColumnCount() - (page.with_ctid ? 1 : 0);
      codecs.resize(ncols);
      types.resize(ncols);
      batch.columns.reserve(ncols);
      *readable = true;
      for (int c = 0; c < ncols; ++c) {
        batch.columns.push_back(rows.ColumnName(c));
        types[c] = rows.ColumnType(c);
        codecs[c] = codecFor(types[c]);
        *readable = *readable && binaryReadable(types[c], utc_session_);
      }
      if (binary && !*readable) return Fail(ErrorKind::kInternal, "a column cannot be read in binary");
      if (wire) wire->types.assign(types.begin(), types.end());
      else batch.values.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, kMaxReserveRows)) * ncols);
    }
    const int ncols = static_cast<int>(codecs.size());
    const int nrows = rows.RowCount();
    if (wire) {
      // A block for each result, allocated at its size.
      size_t need = 0;
      for (int row = 0; row < nrows; ++row) {
        need += sizeof(int16_t);
        for (int c = 0; c < ncols; ++c) need += sizeof(int32_t) + rows.Get(row, c).size();
      }
      std::string& block = wire->blocks.emplace_back();
      block.reserve(need);
      for (int row = 0; row < nrows; ++row) {
        int64_t row_bytes = 0;
        appendBinaryRowStart(block, static_cast<size_t>(ncols));
        for (int c = 0; c < ncols; ++c) {
          const std::string_view bytes = rows.Get(row, c);
          if (bytes.empty() && rows.IsNull(row, c)) appendBinaryNull(block);
          else appendBinaryBytes(block, bytes);
          row_bytes += static_cast<int64_t>(sizeof(Value) + bytes.size());
        }
        batch.widest_row = std::max(batch.widest_row, row_bytes);
      }
      if (nrows > 0) {
        last_row->clear();
        for (int c = 0; c < ncols; ++c) {
          const std::string_view bytes = rows.Get(nrows - 1, c);
          last_row->push_back(bytes.empty() && rows.IsNull(nrows - 1, c) ? Value::MakeNull()
                                                                           : decodeBinaryValue(types[c], bytes));
        }
      }
    }
    for (int row = 0; row < nrows && !wire; ++row) {
      int64_t row_bytes = 0;
      for (int c = 0; c < ncols; ++c) {
        const std::string_view text = rows.Get(row, c);
        // Only an empty value can be a NULL.
        if (text.empty() && rows.IsNull(row, c)) {
          batch.values.push_back(Value::MakeNull());
        } else {
          batch.values.push_back(binary ? decodeBinaryValue(types[c], text) : decodeValue(codecs[c], text));
        }
        row_bytes += static_cast<int64_t>(ValueBytes(batch.values.back()));
      }
      batch.widest_row = std::max(batch.widest_row, row_bytes);
    }
    batch.rows += nrows;
    if (page.with_ctid && last_ctid && nrows > 0) {
      const std::string_view ctid = rows.Get(nrows - 1, ncols);
      *last_ctid = binary ? tidText(ctid) : std::string(ctid);
    }
    return {};
  };
  auto done = [&]() -> Batch {
    if (wire && batch.rows > 0) batch.wire = std::move(wire);
    return std::move(batch);
  };
  if (sent) {
    auto rows = (*sent)->Collect();
    if (!rows) return Unexpected(std::move(rows.error()));
    if (auto r = decode(*rows); !r) return Unexpected(std::move(r.error()));
    return done();
  }
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  if (oneShot(limit, max_bytes, width)) {
    auto rows = (*conn)->QueryRaw(page.query.sql, page.params(), binary);
    if (!rows) return Unexpected(std::move(rows.error()));
    if (auto r = decode(*rows); !r) return Unexpected(std::move(r.error()));
    return done();
  }
  pg::Conn::CursorOptions cursor;
  cursor.row_limit = limit;
  cursor.binary = binary;
  if (max_bytes > 0) {
    cursor.max_bytes = static_cast<size_t>(max_bytes);
    // Rows of unknown width are fetched one first, so that a page of large
    // values never holds more than its limit and one row.
    cursor.first_rows = width > 0 ? static_cast<int>(std::clamp<int64_t>(
                                        static_cast<int64_t>(cursor.chunk_bytes) / width, 1, kOneShotRows))
                                  : 1;
  }
  if (auto r = (*conn)->QueryCursor(page.query.sql, page.params(), cursor, decode); !r)
    return Unexpected(std::move(r.error()));
  if (batch.values.capacity() > batch.values.size() * 2) batch.values.shrink_to_fit();
  return done();
}

Result<Batch> Source::ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& options) {
  const int64_t width = options.row_bytes;
  const int64_t max_bytes = PageByteCap(options);

  // A table's first page is read as text; when all its columns can be read in
  // binary, which costs the server and this side less to convert, later pages
  // are. Should a binary page meet a column that cannot (the table changed), it
  // is read again as text and so are the pages after it.
  std::string last_ctid;
  const bool binary = readsBinary(table);
  // Rows in binary go to a PostgreSQL target unchanged when it asks for them.
  std::vector<Value> last_row;
  std::vector<Value>* wire = options.wire_encoding == kPostgresBinary ? &last_row : nullptr;
  bool readable = binary;  // unchanged when the read fails before the result is described
  Result<Batch> batch = Fail("no page read");
  std::optional<Page> page;
  if (auto ahead = ahead_.Take(table, options, binary)) {
    page = std::move(ahead->query);
    batch = fetch(ctx, *page, options.limit, max_bytes, width, binary, &last_ctid, &readable, wire,
                  std::move(ahead->lease));
    // A page sent ahead and not delivered (its connection lost, the call that
    // sent it cancelled) is read again now.
    if (!batch && !ctx.Done() && !(binary && !readable)) {
      readable = binary;
      batch = fetch(ctx, *page, options.limit, max_bytes, width, binary, &last_ctid, &readable, wire);
    }
  } else {
    auto made = pageFor(ctx, table, options);
    if (!made) return Wrap(std::move(made.error()), "read batch from {}", table);
    page = std::move(*made);
    batch = fetch(ctx, *page, options.limit, max_bytes, width, binary, &last_ctid, &readable, wire);
  }
  if (!batch && binary && !readable && !ctx.Done())
    batch = fetch(ctx, *page, options.limit, max_bytes, width, false, &last_ctid, &readable, wire);
  if (!batch) return Wrap(std::move(batch.error()), "read batch from {}", table);
  if (readable != binary) {
    std::unique_lock lock(mu_);
    binary_[table] = readable;
  }
  FinishPage(*batch, page->query, options, last_row);
  if (page->with_ctid && batch->rows > 0) {
    std::unique_lock lock(mu_);
    offset_ends_[table] = OffsetEnd{options.offset + batch->rows, std::move(last_ctid)};
  }
  return batch;
}

}  // namespace tavrin::adapters::postgres
