// SQLite database file as the source of a migration.
//
// Reads page by key: tables whose primary key cannot hold NULL are read in key
// order and every batch carries the encoded key of its last row as last_key; a
// read given that key as after_key continues after it. Other rowid tables are read
// the same way on their rowid, which is never returned as a column. Range reads
// (pk_col) read one integer key range in key order and set last_int_key.
//
// Safe for concurrent use after Connect: each call leases its own connection.
// While a snapshot is open (OpenSnapshot) every call reads through the one
// connection of its read transaction instead, one call at a time: SQLite has
// no way for several connections to share one snapshot.
#pragma once

#include <atomic>
#include <memory>

#include "adapters/adapter.h"
#include "adapters/sqlite/sqlite.h"
#include "adapters/tuning.h"

namespace tavrin::adapters::sqlite {

class Source final : public SourceAdapter, public ViewLister, public SchemaObjectLister, public SnapshotSource {
 public:
  Result<PermissionCheck> CheckPermissions(const Context& ctx) override;
  Result<> Close() override;
  Result<> Connect(const Context& ctx, const ConnectionConfig& config) override;
  Result<DatabaseInfo> GetInfo(const Context& ctx) override;
  Result<std::pair<int64_t, int64_t>> GetPKRange(const Context& ctx, const std::string& table,
                                                  const std::string& pk_column) override;
  Result<int64_t> GetRowCount(const Context& ctx, const std::string& table) override;
  Result<TableSchema> GetSchema(const Context& ctx, const std::string& table) override;
  Result<std::vector<TableSchema>> ListTables(const Context& ctx) override;
  Result<> Ping(const Context& ctx) override;
  Result<Batch> ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& options) override;
  Result<std::vector<ViewDef>> ListViews(const Context& ctx) override;
  Result<std::vector<SchemaObjectDef>> ListSchemaObjects(const Context& ctx) override;
  // One read transaction of the file, which every read of the source then
  // goes through. In WAL mode the file's writers go on meanwhile, and a SQLite
  // target reading the file itself would see their commits, so pages then
  // come as values; in rollback-journal mode the read transaction keeps every
  // writer from committing until it ends.
  Result<std::unique_ptr<SourceSnapshot>> OpenSnapshot(const Context& ctx, const SnapshotOptions& options) override;
  Result<RunSnapshot> PlanSnapshot(const Context& ctx) override;
  // A SQLite target of the same machine reads the rows from this file itself.
  SourceCapabilities Capabilities() override {
    return {.views = this,
            .schema_objects = this,
            .snapshot = this,
            .page_byte_limit = true,
            .wire_encoding = kSqliteRows};
  }

 private:
  Database db_;
  // Pages are read as values, never only located: a snapshot of a file in
  // WAL mode is open.
  std::atomic<bool> values_only_{false};
};

// A new, unconnected source.
std::unique_ptr<SourceAdapter> NewSource();

}  // namespace tavrin::adapters::sqlite
