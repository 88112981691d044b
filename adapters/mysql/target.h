// The MySQL target: creates tables in the current database (column types as
// given), writes batches with multi-row upserting inserts, and adds indexes,
// foreign keys and checks afterwards, skipping those that exist. Batches for a
// table this target created empty are written with plain multi-row inserts,
// falling back to the upsert for the rest of the table's life once a batch
// meets rows already there. Safe for concurrent use: each call takes its
// own pooled connection and writes a batch (or a write group's batches) in its
// own transaction; the table schemas the writes consult are cached under a
// reader/writer lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/mysql/mysql.h"

namespace tavrin::adapters::mysql {

// No statement carries more placeholders than the protocol's 16-bit count allows.
inline constexpr size_t kMaxParams = 65535;
// Rows per insert statement at most.
inline constexpr size_t kChunkRows = 1000;

class Target : public TargetAdapter,
               public GroupWriter,
               public RowCounter,
               public ViewCreator,
               public SchemaObjectCreator,
               public TableTruncater {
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
  Result<> WriteBatch(const Context& ctx, const std::string& table, const Batch& batch) override;
  // A group's batches share one transaction on one connection: inserted while
  // the table is new, by upsert after.
  Result<std::unique_ptr<WriteGroup>> BeginGroup(const Context& ctx, const std::string& table) override;
  Result<int64_t> CountRows(const Context& ctx, const std::string& table) override;
  Result<> CreateView(const Context& ctx, const ViewDef& view) override;
  // Runs the definition under the SQL mode the object was created under, on
  // a connection of its own.
  Result<> CreateSchemaObject(const Context& ctx, const SchemaObjectDef& object) override;
  // Empties the tables with foreign-key checks off for the statements (InnoDB
  // refuses to truncate a table that a key references, even an empty one's);
  // refuses when a table outside them references one of them.
  Result<> TruncateTables(const Context& ctx, const std::vector<std::string>& tables) override;
  TargetCapabilities Capabilities() override {
    return {.groups = this, .views = this, .schema_objects = this, .truncate_together = this, .row_counts = this};
  }

 private:
  Result<TableSchema> cachedSchema(const Context& ctx, const std::string& table);
  class Group;
  // Writes the batch inside the connection's open transaction by multi-row
  // prepared inserts, upserting or plain. `forms` says, for each written
  // column, how its column's type asks values of some kinds to be written
  // (ColumnForms in target.cpp).
  Result<> writeRows(my::Conn& conn, const std::string& table, const Batch& batch, const TableSchema& schema,
                     const std::vector<int>& forms, bool upsert);
  Result<bool> exists(const Context& ctx, const std::string& sql, const std::string& table, const std::string& name);
  Result<> exec(const Context& ctx, const std::string& sql);
  // Whether every row of `table` has the row `fk` points at (or a NULL in one
  // of its columns).
  Result<bool> foreignKeyHolds(const Context& ctx, const std::string& table, const ForeignKey& fk);
  bool fresh(const std::string& table);
  // The columns of the table the server computes itself (generated columns),
  // which refuse a value; those of every table are read at the first call.
  Result<std::set<std::string>> generatedColumns(const Context& ctx, const std::string& table);

  Server db_;
  ConnectionConfig config_;
  std::shared_mutex mu_;
  std::map<std::string, TableSchema> schemas_;  // guarded by mu_
  std::map<std::string, bool> fresh_;           // guarded by mu_; tables created empty here
  // By table; set once read (guarded by mu_).
  std::optional<std::map<std::string, std::set<std::string>>> generated_;
};

}  // namespace tavrin::adapters::mysql
