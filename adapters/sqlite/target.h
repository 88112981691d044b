// SQLite database file as the target of a migration.
//
// The file keeps its own journal mode. Rows go in write groups that commit
// about once a second, so the rollback journal's few syncs per commit cost
// little, while a write-ahead log would write every page twice (into the log,
// then into the file at each checkpoint). Readers of the file wait while a
// group commits (and, for a group larger than the page cache, from the moment
// it spills pages into the file), within the client's busy timeout.
//
// Tables are created from the schema given (already in SQLite's spelling) with
// the column types verbatim; foreign keys and CHECK constraints are declared
// inside CREATE TABLE, so CreateConstraints has nothing left to do. WriteBatch
// writes a whole batch (or a write group's batches) in one transaction with
// "INSERT OR REPLACE", or nothing of it, each value by the type of the column it goes into: dates, times and
// timestamps as their texts, decimals and other text forms as text, byte
// strings as BLOBs, and values read from SQLite exactly as they were stored.
// Rows a SQLite source gives by place (kSqliteRows) are read from the source
// file by the target itself, attached to the group's connection for the
// group's transaction, and go in exactly as stored there.
//
// Safe for concurrent use after Connect: each call leases its own connection;
// concurrent writers are serialised by SQLite's write lock (waiting up to the
// client's busy timeout). Concurrent WriteBatch calls of one target take turns
// on a mutex first: SQLite admits one writer per file anyway, and a writer
// that meets the file lock sleeps between tries, so writers that met on it
// would leave the file idle between batches.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "adapters/adapter.h"
#include "adapters/sqlite/sqlite.h"

namespace tavrin::adapters::sqlite {

// How a value is written into a column, by the column's declared type: a
// timestamp value as the column's kind of date or time text, text into a
// fixed-length character column without its padding.
enum class ColumnWrite { kPlain, kDate, kTime, kTimestamp, kTimestampTz, kFixedText };
ColumnWrite columnWriteFor(std::string_view declared_type);

// Binds a value for a column of that kind (see bindValue for the rest). The
// texts it makes are kept in `scratch`, which must stay until the statement is
// reset.
Result<> bindForColumn(Statement& stmt, int param, const Value& v, ColumnWrite how, std::string& scratch);

class Target final : public TargetAdapter,
                     public GroupWriter,
                     public TableTruncater,
                     public RowCounter,
                     public ViewCreator,
                     public SchemaObjectCreator {
 public:
  Result<> AlterTable(const Context& ctx, const std::string& table, const std::vector<SchemaChange>& changes) override;
  Result<PermissionCheck> CheckPermissions(const Context& ctx) override;
  Result<> Close() override;
  Result<> Connect(const Context& ctx, const ConnectionConfig& config) override;
  Result<> CreateConstraints(const Context& ctx, const std::string& table, const std::vector<ForeignKey>& foreign_keys,
                             const std::vector<CheckConstraint>& checks) override;
  Result<> CreateIndexes(const Context& ctx, const std::string& table, const std::vector<IndexDef>& indexes) override;
  Result<> CreateTable(const Context& ctx, const TableSchema& schema) override;
  Result<> DropTable(const Context& ctx, const std::string& table) override;
  Result<DatabaseInfo> GetInfo(const Context& ctx) override;
  Result<TableSchema> GetSchema(const Context& ctx, const std::string& table) override;
  Result<std::vector<TableSchema>> ListTables(const Context& ctx) override;
  Result<> Ping(const Context& ctx) override;
  Result<> TruncateTable(const Context& ctx, const std::string& table) override;
  // Deletes the rows of every table in one transaction, in the order given
  // (children first, for files that enforce foreign keys).
  Result<> TruncateTables(const Context& ctx, const std::vector<std::string>& tables) override;
  Result<> WriteBatch(const Context& ctx, const std::string& table, const Batch& batch) override;
  // A group holds the write turn (see above) from its start to its end.
  Result<std::unique_ptr<WriteGroup>> BeginGroup(const Context& ctx, const std::string& table) override;
  Result<int64_t> CountRows(const Context& ctx, const std::string& table) override;
  Result<> CreateView(const Context& ctx, const ViewDef& view) override;
  Result<> CreateSchemaObject(const Context& ctx, const SchemaObjectDef& object) override;
  // Rows of a SQLite source, read by this target from the source's file.
  TargetCapabilities Capabilities() override {
    return {.groups = this,
            .views = this,
            .schema_objects = this,
            .truncate_together = this,
            .row_counts = this,
            .wire_encoding = kSqliteRows};
  }

 private:
  class Group;
  Database db_;
  // Held by a write group (WriteBatch writes through one) for its transaction.
  std::mutex write_mu_;
  // How values are written into each column of each table, read from the
  // table's declared types on its first write.
  std::mutex columns_mu_;
  std::map<std::string, std::map<std::string, ColumnWrite>> columns_;  // guarded by columns_mu_
  Result<std::map<std::string, ColumnWrite>> columnWrites(Conn& conn, const std::string& table);
  // The table's generated columns, which refuse a value (guarded by columns_mu_).
  std::map<std::string, std::set<std::string>> generated_;
  Result<std::set<std::string>> generatedColumns(Conn& conn, const std::string& table);
  // Runs the statement that creates the view, trigger or index `name`,
  // unless something of that name exists.
  Result<> createOnce(const Context& ctx, std::string_view what, const std::string& name,
                      const std::string& definition);
  std::mutex index_mu_;  // held while an index's name is chosen and the index created
  Result<std::string> indexName(const Context& ctx, const std::string& table, const std::string& name);
};

// A new, unconnected target.
std::unique_ptr<TargetAdapter> NewTarget();

}  // namespace tavrin::adapters::sqlite
