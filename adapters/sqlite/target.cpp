#include "adapters/sqlite/target.h"

#include <charconv>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "adapters/types.h"
#include "adapters/write_group.h"
#include "core/strings.h"
#include "core/time.h"

namespace tavrin::adapters::sqlite {
namespace {

// Runs one statement on a leased connection.
Result<> exec(const Database& db, const Context& ctx, const std::string& sql) {
  // The lease ends when the function returns, so two calls in a row may run on different pooled
  // connections. Nothing that lives on one connection, such as an open transaction, can be spread
  // over several of these calls.
  auto lease = db.Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  return (*lease)->Exec(sql);
}

// "2024-02-29", "10:11:12.5": a timestamp's date or clock in its own offset,
// the fraction without trailing zeros.
void appendDate(std::string& out, const CivilTime& c) { AppendDate(out, c.year, c.month, c.day); }
void appendClock(std::string& out, const CivilTime& c) {
  AppendClock(out, c.hour, c.minute, c.second);
  AppendFraction(out, c.nanos);
}

}  // namespace

// A DATETIME column comes out as kTimestamp. A family without a case of its own is written
// plainly, and so is text that is not of fixed length.
ColumnWrite columnWriteFor(std::string_view declared_type) {
  const ColumnType t = ParseType(SqlEngine::kSqlite, declared_type);
  switch (t.family) {
    case TypeFamily::kDate: return ColumnWrite::kDate;
    case TypeFamily::kTime: return ColumnWrite::kTime;
    case TypeFamily::kTimestamp: return ColumnWrite::kTimestamp;
    case TypeFamily::kTimestampTz: return ColumnWrite::kTimestampTz;
    case TypeFamily::kText: return t.fixed ? ColumnWrite::kFixedText : ColumnWrite::kPlain;
    default: return ColumnWrite::kPlain;
  }
}

Result<> bindForColumn(Statement& stmt, int param, const Value& v, ColumnWrite how, std::string& scratch) {
  switch (v.kind()) {
    case ValueKind::kTimestamp: {
      const Timestamp& t = v.as_time();
      scratch.clear();
      switch (how) {
        case ColumnWrite::kDate: appendDate(scratch, t.Civil()); break;
        case ColumnWrite::kTime: appendClock(scratch, t.Civil()); break;
        case ColumnWrite::kTimestamp: {
          // A zoned instant goes in as its UTC time; a plain one as it reads.
          const CivilTime c = t.offset() == 0 ? t.Civil() : t.UTC().Civil();
          appendDate(scratch, c);
          scratch += ' ';
          appendClock(scratch, c);
          break;
        }
        default: scratch = FormatSQL(t); break;
      }
      return stmt.BindTextNoCopy(param, scratch);
    }
    case ValueKind::kText:
      if (how == ColumnWrite::kFixedText) {
        std::string_view text = v.as_text();
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        return stmt.BindTextNoCopy(param, text);
      }
      break;
    case ValueKind::kFloat32: {
      // A 4-byte float as the double its shortest text reads as: 0.05f is 0.05.
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.as_float32());
      double d = v.as_float32();
      std::from_chars(buf, end, d);
      return stmt.BindDouble(param, d);
    }
    default: break;
  }
  return bindValue(stmt, param, v, scratch);
}

// Returns a copy, so DropTable may erase the cached entry while a group still works with its own.
// Two threads that miss the cache together both read the table, and the later store replaces the
// earlier.
Result<std::map<std::string, ColumnWrite>> Target::columnWrites(Conn& conn, const std::string& table) {
  {
    std::lock_guard lock(columns_mu_);
    if (auto it = columns_.find(table); it != columns_.end()) return it->second;
  }
  // Runs outside columns_mu_, so that a schema read on one table does not hold up lookups for
  // others. A failed read caches nothing and the next call tries again.
  auto schema = getSchema(conn, table);
  if (!schema) return Unexpected(std::move(schema.error()));
  std::map<std::string, ColumnWrite> out;
  for (const auto& c : schema->columns) out[c.name] = columnWriteFor(c.type);
  std::lock_guard lock(columns_mu_);
  columns_[table] = out;
  return out;
}

// Caches in the same way as columnWrites: look up under the lock, query without it, lock again to
// store.
Result<std::set<std::string>> Target::generatedColumns(Conn& conn, const std::string& table) {
  {
    std::lock_guard lock(columns_mu_);
    if (auto it = generated_.find(table); it != generated_.end()) return it->second;
  }
  // table_xinfo is needed because SQLite's plain table_info leaves generated columns out. In its
  // hidden column 2 marks a virtual generated column and 3 a stored one.
  auto stmt = conn.Prepare("SELECT name FROM pragma_table_xinfo(?) WHERE hidden IN (2, 3)");
  if (!stmt) return Unexpected(std::move(stmt.error()));
  if (auto r = stmt->BindText(1, table); !r) return Unexpected(std::move(r.error()));
  std::set<std::string> out;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Unexpected(std::move(row.error()));
    // Step has three outcomes: an error, a row, or false once the rows are used up.
    if (!*row) break;
    out.insert(std::string(stmt->ColumnText(0)));
  }
  std::lock_guard lock(columns_mu_);
  generated_[table] = out;
  return out;
}

Result<> Target::AlterTable(const Context&, const std::string& table, const std::vector<SchemaChange>&) {
  return Fail(ErrorKind::kInvalid, "alter table {}: not supported by the sqlite target", table);
}
Result<PermissionCheck> Target::CheckPermissions(const Context& ctx) { return db_.CheckPermissions(ctx); }
Result<> Target::Close() { return db_.Close(); }
Result<> Target::Connect(const Context& ctx, const ConnectionConfig& config) { return db_.Connect(ctx, config); }
Result<DatabaseInfo> Target::GetInfo(const Context& ctx) { return db_.GetInfo(ctx); }
Result<TableSchema> Target::GetSchema(const Context& ctx, const std::string& table) {
  return db_.GetSchema(ctx, table);
}
Result<std::vector<TableSchema>> Target::ListTables(const Context& ctx) { return db_.ListTables(ctx); }
Result<> Target::Ping(const Context& ctx) { return db_.Ping(ctx); }

Result<> Target::CreateConstraints(const Context&, const std::string&, const std::vector<ForeignKey>&,
                                   const std::vector<CheckConstraint>&) {
  return {};
}

Result<> Target::CreateTable(const Context& ctx, const TableSchema& schema) {
  const std::string sql = CreateTableSql(sqliteDialect(), schema);
  // The statement is kept in a variable because the error message quotes it along with the table's
  // name.
  if (auto r = exec(db_, ctx, sql); !r) return Unexpected(CreateTableError(std::move(r.error()), schema, sql));
  return {};
}

Result<> Target::CreateIndexes(const Context& ctx, const std::string& table, const std::vector<IndexDef>& indexes) {
  const Dialect& d = sqliteDialect();
  // SQLite writes one statement at a time anyway: the name is looked up and
  // taken under one lock, so that two tables' namesakes cannot meet.
  std::lock_guard lock(index_mu_);
  for (const auto& idx : indexes) {
    if (idx.kind == "statement") {
      // Only its own statement describes it (expressions, a WHERE clause).
      if (auto r = createOnce(ctx, "index", idx.name, idx.definition); !r) return r;
      continue;
    }
    auto name = indexName(ctx, table, idx.name);
    if (!name) return Wrap(std::move(name.error()), "create index {} on {}", idx.name, table);
    const std::string sql = CreateIndexSql(d, table, *name, idx, true);
    if (auto r = exec(db_, ctx, sql); !r) return Wrap(std::move(r.error()), "create index {} on {}", idx.name, table);
  }
  return {};
}

// MySQL names an index within its table (`KEY (email)` is `email` in every
// table that has one); SQLite names indexes and tables within the file. A name
// that something other than this table's index holds takes the table's name
// in front, so that IF NOT EXISTS never passes over one table's index for
// another's namesake.
Result<std::string> Target::indexName(const Context& ctx, const std::string& table, const std::string& name) {
  auto lease = db_.Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  // Tried in this order: if `email` already belongs to an index of users, an index `email` on
  // orders becomes `orders_email`.
  for (const std::string& candidate : {name, table + "_" + name}) {
    // Yields 1 for an index of this table, 0 for anything else of that name, and no row for a free
    // name. NOCASE matches SQLite, which ignores ASCII case in names.
    auto stmt = (*lease)->Prepare(
        "SELECT type = 'index' AND tbl_name = ? COLLATE NOCASE FROM sqlite_master WHERE name = ? COLLATE NOCASE");
    if (!stmt) return Unexpected(std::move(stmt.error()));
    if (auto r = stmt->BindText(1, table); !r) return Unexpected(std::move(r.error()));
    if (auto r = stmt->BindText(2, candidate); !r) return Unexpected(std::move(r.error()));
    auto row = stmt->Step();
    if (!row) return Unexpected(std::move(row.error()));
    if (!*row || stmt->ColumnInt64(0) == 1) return candidate;  // free, or this table's own index
  }
  return Fail("the names {} and {} are taken by other tables or their indexes", Quote(name), Quote(table + "_" + name));
}

Result<> Target::DropTable(const Context& ctx, const std::string& table) {
  {
    // A table created again under this name may have other columns, so both caches forget it. If
    // the drop then fails, the next write merely reads them again.
    std::lock_guard lock(columns_mu_);
    columns_.erase(table);
    generated_.erase(table);
  }
  return exec(db_, ctx, "DROP TABLE IF EXISTS " + QuoteDouble(table));
}

Result<> Target::TruncateTable(const Context& ctx, const std::string& table) {
  return exec(db_, ctx, "DELETE FROM " + QuoteDouble(table));
}

Result<> Target::TruncateTables(const Context& ctx, const std::vector<std::string>& tables) {
  auto lease = db_.Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  // Taken after the lease, the order BeginGroup follows too. A thread that held the turn while
  // waiting for a connection could wait on threads that hold connections and want the turn.
  std::lock_guard turn(write_mu_);
  // Declared last and so destroyed first: when a DELETE fails, the rollback happens while the
  // connection and the turn are still held, and no table is left emptied.
  auto tx = clients::sqlite::Transaction::Begin(**lease);
  if (!tx) return Wrap(std::move(tx.error()), "begin tx");
  for (const auto& t : tables)
    if (auto r = (*lease)->Exec("DELETE FROM " + QuoteDouble(t)); !r) return Wrap(std::move(r.error()), "empty {}", t);
  return tx->Commit();
}

// One write transaction on one pooled connection, holding the target's write
// turn, across the batches of one table. The insert statement is prepared once
// per column list and kept for the group's later batches.
class Target::Group : public PooledWriteGroup<Conn> {
 public:
  // Keeps a reference to the target, for its caches and configuration, so the Target must outlive
  // its groups.
  Group(Target& target, std::string table, std::set<std::string> generated, Lease lease)
      : PooledWriteGroup(std::move(lease), &target.write_mu_),
        target_(target),
        table_(std::move(table)),
        generated_(std::move(generated)) {}

  // Detaching needs the connection, so it happens here, before the base class part is destroyed.
  // The transaction has to end first, since SQLite does not detach a file that a transaction is
  // using.
  ~Group() override {
    tx_.reset();  // rolled back unless committed
    detach();
  }

  // An empty batch returns before a transaction is opened, and placed rows take their own path.
  // Other batches are bound row by row, with the statement, column kinds and scratch strings
  // carried over while the column list stays the same.
  Result<bool> Write(const Context&, const Batch& given) override {
    if (given.rows == 0) return true;
    if (given.wire) return wrote(writePlaced(given));
    if (auto r = begin(); !r) return Unexpected(std::move(r.error()));
    std::optional<Batch> kept;
    // batch may refer to kept, so kept has to stay in scope for as long as batch is used.
    const Batch& batch = WithoutColumns(given, generated_, kept);
    // These are positions in the reduced batch, not in the one given, so names and rows below are
    // both read from batch.
    const std::vector<size_t> cols = WriteColumns(batch);
    std::vector<std::string> names;
    for (size_t c : cols) names.push_back(batch.columns[c]);
    // Order counts as well as content, because parameters are numbered by position in names. The
    // test of stmt_ matters for an empty column list, which equals names_ as it starts out.
    if (!stmt_ || names != names_) {
      stmt_.reset();
      names_ = names;
      auto prepared = conn().Prepare(insertSql(names));
      if (!prepared) return Wrap(std::move(prepared.error()), "prepare insert");
      stmt_.emplace(std::move(*prepared));
      // Runs on the group's own connection, so no second one is leased while the turn is held.
      auto known = target_.columnWrites(conn(), table_);
      if (!known) return Wrap(std::move(known.error()), "insert record into {}", table_);
      how_.clear();
      for (const auto& name : names) {
        // Matched by exact spelling; a name the schema does not list is written plainly.
        auto it = known->find(name);
        how_.push_back(it == known->end() ? ColumnWrite::kPlain : it->second);
      }
      // Sized once, before anything is bound: growing the vector during the loop could move
      // strings that parameters point into.
      scratch_.assign(names.size(), {});
    }
    for (int64_t i = 0; i < batch.rows; ++i) {
      const auto row = batch.Row(i);
      for (size_t j = 0; j < cols.size(); ++j) {
        // SQLite counts parameters from 1. how_ and scratch_ follow the order of names_, while
        // cols[j] finds the value in the row.
        if (auto r = bindForColumn(*stmt_, static_cast<int>(j + 1), row[cols[j]], how_[j], scratch_[j]); !r)
          return Wrap(std::move(r.error()), "insert record into {}", table_);
      }
      if (auto r = stmt_->Step(); !r) return Wrap(std::move(r.error()), "insert record into {}", table_);
      // Has to come before the next row overwrites the scratch strings, and before new values can
      // be bound.
      if (auto r = stmt_->Reset(); !r) return Wrap(std::move(r.error()), "insert record into {}", table_);
    }
    return wrote();
  }

  Result<bool> Commit(const Context&) override {
    stmt_.reset();  // finalised before the commit
    placed_.reset();
    // The outcome is held back until the file is detached, which happens whether or not the commit
    // succeeded.
    auto committed = commitOpen();
    detach();
    return committed;
  }

 private:
  // The schema the group reads placed rows from: "main" for rows of this very
  // file, else the file attached for the group as kSourceSchema, before its
  // transaction begins (SQLite attaches no file within one).
  static constexpr const char* kSourceSchema = "tavrin_source";
  Result<std::string> sourceSchema(const std::string& file) {
    std::error_code ec;
    const std::string own = filePath(target_.db_.config());
    // Compares the files themselves, so another spelling of the target's path also gives main.
    // With an error code it returns false for a file that does not exist, which leaves the failure
    // to ATTACH.
    if (!own.empty() && std::filesystem::equivalent(own, file, ec)) return std::string("main");
    // Comes before the test of tx_, so that later batches from the same file pass while the
    // transaction is open.
    if (file == attached_) return std::string(kSourceSchema);
    if (tx_)
      return Fail(ErrorKind::kInternal, "rows of {} arrived after other rows in one write group", Quote(file));
    // A file can still be attached here if begin() failed after an earlier ATTACH; the schema name
    // must be free again.
    detach();
    auto stmt = conn().Prepare(fmt::format("ATTACH DATABASE ? AS {}", kSourceSchema));
    if (!stmt) return Unexpected(std::move(stmt.error()));
    if (auto r = stmt->BindText(1, fileUri(file, "ro")); !r) return Unexpected(std::move(r.error()));
    if (auto r = stmt->Step(); !r) return Wrap(std::move(r.error()), "attach {}", Quote(file));
    // Set only after ATTACH has succeeded, as detach() relies on it.
    attached_ = file;
    return std::string(kSourceSchema);
  }
  // May be called twice: after a commit, the destructor finds attached_ empty and does nothing.
  void detach() {
    if (attached_.empty()) return;
    placed_.reset();
    (void)conn().Exec(fmt::format("DETACH DATABASE {}", kSourceSchema));
    attached_.clear();
  }

  // Copies the rows a batch gives by place with one INSERT ... SELECT.
  Result<> writePlaced(const Batch& batch) {
    const WireRows& w = *batch.wire;
    auto fail = [&](Error e) { return Wrap(std::move(e), "insert records into {}", table_); };
    if (w.encoding != kSqliteRows)
      return Fail(ErrorKind::kInternal, "insert records into {}: rows in the {} encoding", table_, w.encoding);
    // Precedes begin(), because the first batch may have to attach its file.
    auto schema = sourceSchema(w.file);
    if (!schema) return fail(std::move(schema.error()));
    if (auto r = begin(); !r) return r;
    std::vector<std::string> names;
    for (const auto& c : batch.columns)
      if (!generated_.contains(c)) names.push_back(c);
    if (names.empty()) return Fail("insert records into {}: it takes none of the columns of {}", table_, w.table);
    const Dialect& d = sqliteDialect();
    const std::string list = QuoteList(d, names);
    // The same list serves both sides, so values pair up by column name whatever the order in
    // either table. Generated columns are in neither.
    std::string sql = fmt::format("{} main.{} ({}) SELECT {} FROM {}.{} {}", d.insert_verb, d.quote(table_), list,
                                  list, d.quote(*schema), d.quote(w.table), w.where);
    // Batches that differ only in their parameters give the same text and share one statement, for
    // instance ids 1 to 2 and then 3 to 3.
    if (!placed_ || sql != placed_sql_) {
      placed_.reset();
      auto prepared = conn().Prepare(sql);
      if (!prepared) return fail(std::move(prepared.error()));
      placed_.emplace(std::move(*prepared));
      placed_sql_ = std::move(sql);
    }
    std::vector<std::string> scratch(w.params.size());
    for (size_t i = 0; i < w.params.size(); ++i)
      if (auto r = bindValue(*placed_, static_cast<int>(i + 1), w.params[i], scratch[i]); !r)
        return fail(std::move(r.error()));
    // One step copies all the rows. The statement is reset before either result is examined, which
    // leaves it ready for another batch; when both fail, the error of the step is the one
    // returned.
    auto stepped = placed_->Step();
    if (auto r = placed_->Reset(); !r && stepped) return fail(std::move(r.error()));
    if (!stepped) return fail(std::move(stepped.error()));
    return {};
  }

  std::string insertSql(const std::vector<std::string>& names) const {
    const Dialect& d = sqliteDialect();
    // The first row may hold no column at all.
    if (names.empty()) return d.insert_verb + " " + d.quote(table_) + " DEFAULT VALUES";
    return InsertSql(d, table_, names, {}, 1);
  }

  Target& target_;
  const std::string table_;
  const std::set<std::string> generated_;  // columns that take no value
  std::optional<Statement> stmt_;  // finalised before the transaction ends
  std::vector<std::string> names_;   // the columns stmt_ inserts
  std::vector<ColumnWrite> how_;     // and how each takes its values
  std::vector<std::string> scratch_;  // texts made for the current row
  std::string attached_;             // the file attached as kSourceSchema, if any
  std::optional<Statement> placed_;  // the INSERT ... SELECT of placed rows,
  std::string placed_sql_;           // finalised before the file is detached
};

Result<std::unique_ptr<WriteGroup>> Target::BeginGroup(const Context& ctx, const std::string& table) {
  auto lease = db_.Acquire(ctx);
  if (!lease) return Wrap(std::move(lease.error()), "begin tx");
  // Read before the group is built, because the group takes the lease over.
  auto generated = generatedColumns(**lease, table);
  if (!generated) return Wrap(std::move(generated.error()), "read generated columns of {}", table);
  return std::unique_ptr<WriteGroup>(
      std::make_unique<Group>(*this, table, std::move(*generated), std::move(*lease)));
}

Result<> Target::WriteBatch(const Context& ctx, const std::string& table, const Batch& batch) {
  return WriteInOneGroup(*this, ctx, table, batch);
}

Result<int64_t> Target::CountRows(const Context& ctx, const std::string& table) {
  return adapters::CountRows(sqliteDialect(), db_.Rows(ctx), table);
}

Result<> Target::createOnce(const Context& ctx, std::string_view what, const std::string& name,
                           const std::string& definition) {
  auto lease = db_.Acquire(ctx);
  if (!lease) return Wrap(std::move(lease.error()), "create {} {}", what, name);
  {
    // Finished before the object is created on the same connection.
    auto stmt = (*lease)->Prepare("SELECT 1 FROM sqlite_master WHERE name = ?");
    if (!stmt) return Wrap(std::move(stmt.error()), "create {} {}", what, name);
    if (auto r = stmt->BindText(1, name); !r) return Wrap(std::move(r.error()), "create {} {}", what, name);
    auto found = stmt->Step();
    if (!found) return Wrap(std::move(found.error()), "create {} {}", what, name);
    if (*found) return {};
  }
  if (auto r = (*lease)->Exec(definition); !r) return Wrap(std::move(r.error()), "create {} {}", what, name);
  return {};
}

Result<> Target::CreateView(const Context& ctx, const ViewDef& view) {
  return createOnce(ctx, "view", view.name, view.definition);
}

Result<> Target::CreateSchemaObject(const Context& ctx, const SchemaObjectDef& object) {
  return createOnce(ctx, object.kind, object.name, object.definition);
}

std::unique_ptr<TargetAdapter> NewTarget() { return std::make_unique<Target>(); }

}  // namespace tavrin::adapters::sqlite
