// The PostgreSQL target: creates tables in the `public` schema (translating other
// engines' column types), writes batches with multi-row upserting inserts (tried
// first as a COPY where that gives the same result) or, once EnableCopy was
// called, with COPY alone (a PostgreSQL source's binary rows going into
// columns of their own types unchanged), and adds indexes, foreign keys and
// checks afterwards. Safe for concurrent use: each call takes its own pooled
// connection and writes a batch (or a write group's batches) in its own
// transaction; the table schemas that the writes consult are cached under a
// reader/writer lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/postgres/copy_binary.h"
#include "adapters/postgres/postgres.h"
#include "adapters/tuning.h"

namespace tavrin::adapters::postgres {

// No statement carries more parameters than the protocol's 16-bit count allows.
inline constexpr size_t kMaxParams = 65535;
// Upsert chunks also stop growing past this many bytes of values.
inline constexpr size_t kMaxChunkBytes = 8 << 20;

class Target : public TargetAdapter,
               public BulkCopySwitch,
               public GroupWriter,
               public KeyCounters,
               public TableTruncater,
               public RowCounter,
               public NativeSchemaCopy,
               public ViewCreator,
               public SchemaObjectCreator,
               public SchemaNotes {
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

  void EnableCopy() override { use_copy_ = true; }
  // A group's batches share one transaction on one connection: COPY while the
  // table takes it, the upsert after.
  Result<std::unique_ptr<WriteGroup>> BeginGroup(const Context& ctx, const std::string& table) override;

  Result<> SetSequences(const Context& ctx, const std::vector<SequenceValue>& sequences) override;
  Result<> SetCountersPastKeys(const Context& ctx, const std::string& table) override;
  // One TRUNCATE of every table.
  Result<> TruncateTables(const Context& ctx, const std::vector<std::string>& tables) override;
  Result<int64_t> CountRows(const Context& ctx, const std::string& table) override;
  Result<> CreateView(const Context& ctx, const ViewDef& view) override;
  Result<> CreateSchemaObject(const Context& ctx, const SchemaObjectDef& object) override;
  std::vector<std::string> TakeSchemaNotes() override;
  // With a PostgreSQL source and pg_dump and psql on the search path: the
  // source's pre-data section replayed with psql, and its post-data statements
  // run one by one through this target's connection text.
  Result<bool> CopySchemaBeforeData(const Context& ctx, const ConnectionConfig& source,
                                    const std::string& snapshot) override;
  Result<bool> CopySchemaAfterData(const Context& ctx, const ConnectionConfig& source, const std::string& snapshot,
                                   const std::function<void(const std::string& item)>& announce) override;
  // PostgreSQL binary rows of a PostgreSQL source; the indexes and
  // constraints of four tables built at once.
  TargetCapabilities Capabilities() override {
    return {.groups = this,
            .bulk_copy = this,
            .views = this,
            .schema_objects = this,
            .schema_notes = this,
            .key_counters = this,
            .truncate_together = this,
            .row_counts = this,
            .native_schema = this,
            .wire_encoding = kPostgresBinary,
            .schema_build_workers = 4};
  }

 private:
  // The schema WriteBatch uses for a table: the one CreateTable stored, or else
  // the target's own catalog, read once.
  Result<TableSchema> cachedSchema(const Context& ctx, const std::string& table);
  // Creates the enum types the table's columns name (a MySQL ENUM's labels
  // given with the column) that the database does not have; one of that name
  // with other labels is an error.
  Result<> createEnumTypes(const Context& ctx, const TableSchema& schema);
  // CREATE TABLE itself, and the schema kept for the writes.
  Result<> createTable(const Context& ctx, const TableSchema& schema, bool copy_eligible);
  // The table with its citext columns as the server can create them: as
  // citext once the extension is there (it is created when missing), as text
  // when it cannot be, which is noted.
  Result<TableSchema> withCaseInsensitiveText(const Context& ctx, TableSchema schema);
  class Group;
  // Write a batch inside `tx`, beginning it when it is not open yet.
  Result<> writeBatchUpsert(const Context& ctx, pg::Conn& conn, const std::string& table, const Batch& batch,
                            const TableSchema& schema, std::optional<pg::Transaction>& tx);
  // The columns of the batch a write sends (WriteColumns), without those the
  // table computes itself (`types`, when known), which refuse a value.
  static std::vector<size_t> writtenColumns(const Batch& batch, const std::map<std::string, ColumnType>* types);
  // A COPY left open after a batch, for the next batch of its group to go on
  // in when it takes the same statement (same columns, same format).
  struct OpenCopy {
    pg::CopyIn in;
    std::string sql;
    bool binary = false;
    // Ends the data (the binary trailer first) and waits for the server's result.
    Result<> Finish();
  };
  // Writes the batch's rows into `open`, first starting it (and beginning `tx`
  // when it is not open yet) or, when it is another statement, ending it and
  // starting a new one. The COPY stays open for the caller to end.
  Result<> writeBatchCopy(const Context& ctx, pg::Conn& conn, const std::string& table, const Batch& batch,
                          const TableSchema& schema, std::optional<pg::Transaction>& tx,
                          std::optional<OpenCopy>& open);
  // Starts the COPY of `names` into `open`, unless it is open on the same
  // statement already (see writeBatchCopy); the binary header of a new one is
  // appended to `block`.
  Result<> continueCopy(pg::Conn& conn, const std::string& table, const std::vector<std::string>& names,
                        bool binary, std::optional<pg::Transaction>& tx, std::optional<OpenCopy>& open,
                        std::string& block);
  // Writes a batch of wire rows (takesWire) unchanged into `open`.
  Result<> writeWireCopy(pg::Conn& conn, const std::string& table, const Batch& batch,
                         std::optional<pg::Transaction>& tx, std::optional<OpenCopy>& open);
  // Whether wire rows of `columns` go into the table unchanged: they are a
  // PostgreSQL source's binary rows and every column has the same built-in
  // type here.
  Result<bool> takesWire(const Context& ctx, const std::string& table, const WireRows& wire,
                         const std::vector<std::string>& columns);
  // A batch of wire rows as values, as the source would have read them.
  static Result<Batch> decodeWire(const std::string& table, const Batch& batch);
  // Each column's type, read once from the target's catalog.
  Result<std::map<std::string, ColumnType>> columnTypes(const Context& ctx, const std::string& table);
  Result<bool> tableExists(const Context& ctx, const std::string& table);
  Result<bool> copyEligible(const Context& ctx, const TableSchema& schema);
  // Whether the table's batches are tried with COPY before the upsert.
  bool copyFirst(const std::string& table);
  Result<bool> constraintExists(const Context& ctx, const std::string& table, const std::string& name);
  // The name an index of the table is created under, and whether the table
  // has it already.
  struct IndexName {
    std::string name;
    bool exists = false;
  };
  Result<IndexName> indexName(const Context& ctx, const std::string& table, const std::string& name);
  Result<> exec(const Context& ctx, const std::string& sql);

  Server db_{"postgres"};
  ConnectionConfig config_;
  std::shared_mutex mu_;
  std::map<std::string, TableSchema> schemas_;  // guarded by mu_
  // Tables whose schema (or column types) were read from the catalog one at a
  // time, and whether those of every table were read since (guarded by mu_).
  struct CatalogReads {
    int single = 0;
    bool all = false;
  };
  CatalogReads schemas_read_, types_read_;
  // Counts a catalog read of one table; true when it is the second, and
  // those of every table are to be read at once instead: a run over a
  // thousand tables would otherwise read the catalog a thousand times.
  bool readAllNow(CatalogReads& reads);
  std::map<std::string, bool> copy_first_;      // guarded by mu_; absent means yes
  std::map<std::string, std::map<std::string, ColumnType>> column_types_;  // guarded by mu_
  std::atomic<bool> use_copy_{false};
  // Whether the citext extension is there (unset until a table needs it),
  // and the notes of what was created otherwise (both guarded by mu_).
  std::optional<bool> citext_;
  std::vector<std::string> notes_;
};

}  // namespace tavrin::adapters::postgres
