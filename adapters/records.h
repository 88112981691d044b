// The records every subsystem shares: connections, transfer settings, projects,
// migrations, table schemas, progress, checkpoints, probe results and database
// descriptions. Plain values, copied freely; none owns a resource. Their JSON
// forms are in adapters/records_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"

namespace tavrin::adapters {

// Status words of migrations and per-table progress.
inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusInProgress = "in_progress";
inline constexpr const char* kStatusPaused = "paused";
inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";

// Rows per batch, and workers, when the settings leave them below 1.
inline constexpr int64_t kDefaultBatchSize = 1000;

struct ConnectionConfig {
  std::string type;      // "postgres", "mysql", "sqlite" or "mongodb"
  std::string host;      // without port
  int64_t port = 0;      // 0: the engine's usual port
  std::string database;  // for SQLite, the file path
  std::string username;
  std::string password;
  std::string ssl_mode;  // PostgreSQL-style TLS mode; empty when unset
  std::string dsn;       // the full connection string as given; preferred when not empty
};

struct TransferConfig {
  int64_t batch_size = 0;
  int64_t table_workers = 0;
  int64_t segment_workers = 0;
  bool offset_fallback = false;
  bool validate = false;
  std::string on_error;  // ErrorPolicy: "abort" is the only value written
  bool data_only = false;
  bool schema_only = false;
  bool recreate_schema = false;
  bool truncate = false;
  std::optional<std::vector<std::string>> tables;  // absent: no filter (JSON null)
  bool bulk_copy = false;
  bool accurate_counts = false;
  bool async_pipeline = false;
  // Read the source at one instant (its snapshot), where it can; false reads
  // every page as the source is when it is read.
  bool snapshot = true;

  int64_t EffectiveBatchSize() const { return batch_size < 1 ? kDefaultBatchSize : batch_size; }
  int64_t EffectiveTableWorkers() const { return table_workers < 1 ? 1 : table_workers; }
  bool HasTableFilter() const { return tables && !tables->empty(); }
};

struct Project {
  std::string id;
  std::string name;
  std::string description;
  ConnectionConfig source_config;
  ConnectionConfig target_config;
  TransferConfig transfer_config;
  Timestamp created_at;
};

struct Migration {
  std::string id;
  std::string project_id;
  std::string status;
  Timestamp created_at;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> completed_at;
  std::string error;
  // "migrate" for a copy; "verify" for a comparison of both sides that copies
  // nothing.
  std::string kind = "migrate";
  // Seconds the migration ran, pauses counted apart, over all its runs; kept
  // when each run ends.
  double elapsed_seconds = 0;
  double paused_seconds = 0;
};

// How the readers of a run share the source's state (RunSnapshot::mode).
// Every reader joins one snapshot.
inline constexpr const char* kSnapshotShared = "shared";
// Every read goes through one connection, which reads at one instant.
inline constexpr const char* kSnapshotOneReader = "one_reader";
// No snapshot: each row is read as it is when it is read.
inline constexpr const char* kSnapshotNone = "none";

// What one run of a migration read its source as: one instant, shared by its
// readers, or none.
struct RunSnapshot {
  int64_t run = 1;     // the migration's run, from 1; a resumed run is the next one
  std::string engine;  // the source's adapter type ("postgres", "mysql", "sqlite", "mongodb")
  std::string mode = kSnapshotNone;
  std::optional<Timestamp> taken_at;
  double held_seconds = 0;          // from its instant to the run's last read
  double writers_held_seconds = 0;  // the source's writers held back while the readers started
  std::string position;             // the source's position at the instant (MySQL: its binary log's)
  std::vector<std::string> tables_outside;  // tables whose rows it cannot hold (not transactional)
  std::vector<std::string> notes;           // what a user should know of it, one sentence each
  // The run continues a migration whose earlier runs read the source at
  // other instants (or at none).
  bool resumed = false;
};

// The outcome of comparing one table on both sides after a copy.
struct TableVerification {
  std::string table_name;
  std::string status;  // "matched", "mismatch", "failed" or "skipped"
  int64_t source_rows = 0;
  int64_t target_rows = 0;
  // What differs ("rows with id in [1, 5000] differ ..."), the error of a
  // failed comparison, or why a table was skipped.
  std::string detail;
};

struct TableProgress {
  std::string table_name;
  std::string status;
  int64_t rows_total = 0;
  int64_t rows_transferred = 0;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> completed_at;
  // Values written other than as read: a zero date as NULL, an infinite time
  // as its text (the log names each column and what was done).
  int64_t values_changed = 0;
};

// Resume point written after every batch of a sequential or pipelined transfer.
struct Checkpoint {
  std::string migration_id;
  std::string table_name;
  int64_t batch_id = 0;
  std::string last_key;  // the source's continuation key; empty when paging by offset
  int64_t rows_in_batch = 0;
  Timestamp created_at;
};

struct CheckConstraint {
  std::string name;
  std::string expression;
};

struct ColumnDef {
  std::string name;
  std::string type;  // as the source's catalog spells it
  bool nullable = false;
  bool primary_key = false;
  std::optional<std::string> default_value;
  // The column takes a generated value when a row is inserted without it: a
  // serial or identity column, AUTO_INCREMENT, or SQLite's AUTOINCREMENT
  // keyword (a SQLite INTEGER PRIMARY KEY without it is recognised from the
  // schema itself).
  bool auto_increment = false;
  // For a column of a PostgreSQL domain, the domain's base type; for one of an
  // enum type, its labels in order. Other engines create the column from these.
  std::string base_type;
  std::vector<std::string> enum_labels;
  // The CHECK constraints of a PostgreSQL column's domain, their expressions
  // naming the value VALUE, as the catalog prints them.
  std::vector<CheckConstraint> domain_checks;
  // How the column's text compares and sorts, as its engine names it: MySQL's
  // collation (utf8mb4_general_ci) with its character set, SQLite's COLLATE
  // (NOCASE); empty for the engine's default.
  std::string collation;
  std::string charset;
  // MySQL's ON UPDATE clause (CURRENT_TIMESTAMP): the value a row takes when
  // it is updated without one of its own.
  std::optional<std::string> on_update;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  // MySQL's prefix indexes: how many leading characters (bytes of a byte
  // string) of each column the index holds, 0 for the whole value; empty when
  // every column is indexed whole. Only a MySQL target writes them.
  std::vector<int64_t> prefixes;
  // "" for a B-tree index on its columns; "fulltext" and "spatial" for
  // MySQL's own kinds, which only a MySQL target builds; "statement" for an
  // index only its own statement describes (on expressions, or partial),
  // which only a target of the source's engine runs, from `definition`.
  std::string kind;
  std::string definition;
};

struct ForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  std::string on_delete;
  std::string on_update;
};

struct TableSchema {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
  std::vector<ForeignKey> foreign_keys;
  std::vector<CheckConstraint> checks;

  // Names of the primary-key columns, in column order.
  std::vector<std::string> PrimaryKey() const {
    std::vector<std::string> out;
    for (const auto& c : columns)
      if (c.primary_key) out.push_back(c.name);
    return out;
  }
};

struct SchemaChange {
  std::string type;  // ChangeType
  ColumnDef column;
};

struct PermissionCheck {
  bool can_read = false;
  bool can_write = false;
  bool can_create_table = false;
  std::vector<std::string> errors;
};

struct DatabaseInfo {
  std::string type;
  std::string version;
  std::string host;
  std::string database;
  int64_t tables = 0;
  int64_t size_bytes = 0;
  std::string size_human;
  std::string ssl;
  std::string server_info;
};

// One field decision of a MongoDB schema plan (adapters/mongo/plan.h).
struct SchemaPlanRow {
  std::string project_id;
  std::string collection;
  std::string field_name;
  std::string pg_column;
  std::string pg_type;
  std::string strategy;  // "direct", "as_jsonb", "flatten", "child_table" or "skip"
  bool is_pk = false;
  bool nullable = false;
  bool overridden = false;
  Timestamp created_at;
  // The latest analysis of the collection saw the field (a row of a field no
  // longer seen stays, marked, until the plan is reset).
  bool seen = true;
};

}  // namespace tavrin::adapters
