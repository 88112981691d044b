#include "adapters/sqlite/target.h"

#include <fmt/format.h>

#include "adapters/types.h"
#include "core/strings.h"

namespace tavrin::adapters::sqlite {
namespace {

// Runs one statement on a leased connection.
Result<> exec(const Database& db, const Context& ctx, const std::string& sql) {
  auto lease = db.Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  return (*lease)->Exec(sql);
}

// Runs a journal_mode pragma and returns the mode it reports.
Result<std::string> journalMode(Conn& conn, const std::string& sql) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Unexpected(std::move(stmt.error()));
  auto row = stmt->Step();
  if (!row) return Unexpected(std::move(row.error()));
  if (!*row) return std::string();
  return std::string(stmt->ColumnText(0));
}

}  // namespace

std::string createTableSql(const TableSchema& schema) {
  const Dialect& d = sqliteDialect();
  const std::vector<std::string> key = schema.PrimaryKey();
  std::vector<std::string> defs;
  for (const auto& c : schema.columns) {
    std::string def = d.quote(c.name) + " " + c.type;
    // SQLite accepts only one inline PRIMARY KEY; a composite key is declared
    // as a table constraint below. AUTOINCREMENT needs the type INTEGER.
    if (c.primary_key && key.size() == 1) {
      def += " PRIMARY KEY";
      if (c.auto_increment && ToLower(TrimSpace(c.type)) == "integer") def += " AUTOINCREMENT";
    }
    if (!c.nullable && !c.primary_key) def += " NOT NULL";
    if (c.default_value) def += " DEFAULT " + SqliteDefault(*c.default_value);
    defs.push_back(std::move(def));
  }
  if (key.size() > 1) defs.push_back("PRIMARY KEY (" + QuoteList(d, key) + ")");
  for (const auto& fk : schema.foreign_keys) defs.push_back(ForeignKeyClause(d, fk));
  for (const auto& check : schema.checks) defs.push_back("CHECK (" + check.expression + ")");
  return fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", d.quote(schema.name), fmt::join(defs, ", "));
}

Result<> Target::AlterTable(const Context&, const std::string& table, const std::vector<SchemaChange>&) {
  return Fail(ErrorKind::kInvalid, "alter table {}: not supported by the sqlite target", table);
}
Result<PermissionCheck> Target::CheckPermissions(const Context& ctx) { return db_.CheckPermissions(ctx); }
Result<> Target::Close() {
  auto r = db_.Close();
  if (!restore_journal_mode_.empty()) {
    // Best effort: another connection to the file (another program) keeps it in
    // WAL mode, which every SQLite reader understands.
    const std::string& path = !db_.config().dsn.empty() ? db_.config().dsn : db_.config().database;
    if (auto conn = Conn::Open(path); conn) (void)(*conn)->Exec("PRAGMA journal_mode=" + restore_journal_mode_);
    restore_journal_mode_.clear();
  }
  return r;
}

Result<> Target::Connect(const Context& ctx, const ConnectionConfig& config) {
  if (auto r = db_.Connect(ctx, config); !r) return r;
  auto lease = db_.Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  auto mode = journalMode(**lease, "PRAGMA journal_mode");
  if (mode && (*mode == "delete" || *mode == "truncate" || *mode == "persist")) {
    // Failing to switch (the file is busy) leaves the rollback journal in use.
    if (auto wal = journalMode(**lease, "PRAGMA journal_mode=WAL"); wal && *wal == "wal") restore_journal_mode_ = *mode;
  }
  return {};
}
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
  const std::string sql = createTableSql(schema);
  if (auto r = exec(db_, ctx, sql); !r) return Unexpected(CreateTableError(std::move(r.error()), schema, sql));
  return {};
}

Result<> Target::CreateIndexes(const Context& ctx, const std::string& table, const std::vector<IndexDef>& indexes) {
  const Dialect& d = sqliteDialect();
  for (const auto& idx : indexes) {
    const std::string sql = fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})", idx.unique ? "UNIQUE " : "",
                                        d.quote(idx.name), d.quote(table), QuoteList(d, idx.columns));
    if (auto r = exec(db_, ctx, sql); !r) return Wrap(std::move(r.error()), "create index {} on {}", idx.name, table);
  }
  return {};
}

Result<> Target::DropTable(const Context& ctx, const std::string& table) {
  return exec(db_, ctx, "DROP TABLE IF EXISTS " + QuoteDouble(table));
}

Result<> Target::TruncateTable(const Context& ctx, const std::string& table) {
  return exec(db_, ctx, "DELETE FROM " + QuoteDouble(table));
}

Result<> Target::TruncateTables(const Context& ctx, const std::vector<std::string>& tables) {
  auto lease = db_.Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  std::lock_guard turn(write_mu_);
  auto tx = clients::sqlite::Transaction::Begin(**lease);
  if (!tx) return Wrap(std::move(tx.error()), "begin tx");
  for (const auto& t : tables)
    if (auto r = (*lease)->Exec("DELETE FROM " + QuoteDouble(t)); !r) return Wrap(std::move(r.error()), "empty {}", t);
  return tx->Commit();
}

Result<> Target::WriteBatch(const Context& ctx, const std::string& table, const Batch& batch) {
  if (batch.rows == 0) return {};
  const Dialect& d = sqliteDialect();
  const std::vector<size_t> cols = WriteColumns(batch);
  std::string sql = "INSERT OR REPLACE INTO " + d.quote(table);
  if (cols.empty()) {
    sql += " DEFAULT VALUES";  // the first row holds no column at all
  } else {
    std::string names, holders;
    for (size_t j = 0; j < cols.size(); ++j) {
      if (j) {
        names += ", ";
        holders += ", ";
      }
      names += d.quote(batch.columns[cols[j]]);
      holders += '?';
    }
    sql += " (" + names + ") VALUES (" + holders + ")";
  }

  auto lease = db_.Acquire(ctx);
  if (!lease) return Wrap(std::move(lease.error()), "begin tx");
  Conn& conn = **lease;
  std::lock_guard turn(write_mu_);
  auto tx = clients::sqlite::Transaction::Begin(conn);
  if (!tx) return Wrap(std::move(tx.error()), "begin tx");
  {
    // Prepared once; executed per row. Finalised before the commit.
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Wrap(std::move(stmt.error()), "prepare insert");
    std::vector<std::string> scratch(cols.size());  // timestamp texts of the current row
    for (int64_t i = 0; i < batch.rows; ++i) {
      const auto row = batch.Row(i);
      for (size_t j = 0; j < cols.size(); ++j) {
        if (auto r = bindValue(*stmt, static_cast<int>(j + 1), row[cols[j]], scratch[j]); !r)
          return Wrap(std::move(r.error()), "insert record into {}", table);
      }
      if (auto r = stmt->Step(); !r) return Wrap(std::move(r.error()), "insert record into {}", table);
      if (auto r = stmt->Reset(); !r) return Wrap(std::move(r.error()), "insert record into {}", table);
    }
  }
  return tx->Commit();
}

std::unique_ptr<TargetAdapter> NewTarget() { return std::make_unique<Target>(); }

}  // namespace tavrin::adapters::sqlite
