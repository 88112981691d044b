// The interfaces every database adapter implements.
//
// Contract shared by all operations:
// - A freshly made adapter is unconnected; every operation but Connect and Close
//   requires a successful Connect first and fails (kInternal, "not connected")
//   without one. Whoever connects an adapter closes it, once, on every way out;
//   Close's error is informational only.
// - The Context comes first; a cancelled context makes the call fail with a
//   kCancelled (or kDeadline) error, interrupting work in flight where the client
//   library allows it.
// - Failures are returned as values whose text is the adapter's own; callers wrap
//   them with their context.
// - Adapters are safe for concurrent use: the engine's table workers, segment
//   workers and pipeline readers call ReadBatch/WriteBatch and friends on one
//   adapter at once (relational adapters hand each call its own pooled
//   connection; caches are guarded by a reader/writer lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters/records.h"
#include "adapters/value.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrin::adapters {

class SourceAdapter {
 public:
  virtual ~SourceAdapter() = default;

  // Probes read, create-table and write rights; problems are reported inside the
  // result, which is never absent on success.
  virtual Result<PermissionCheck> CheckPermissions(const Context& ctx) = 0;
  virtual Result<> Close() = 0;
  virtual Result<> Connect(const Context& ctx, const ConnectionConfig& config) = 0;
  virtual Result<DatabaseInfo> GetInfo(const Context& ctx) = 0;
  // Minimum and maximum of an integer primary-key column: kNotFound "table t is
  // empty" when it has no rows, kInvalid "pk range(t.k): ..." when a bound is
  // not a signed 64-bit integer.
  virtual Result<std::pair<int64_t, int64_t>> GetPKRange(const Context& ctx, const std::string& table,
                                                          const std::string& pk_column) = 0;
  // Number of rows; may be an estimate where the adapter says so. Failures read
  // "count(t): ...".
  virtual Result<int64_t> GetRowCount(const Context& ctx, const std::string& table) = 0;
  virtual Result<TableSchema> GetSchema(const Context& ctx, const std::string& table) = 0;
  // All user tables, each complete; the order is kept by the engine.
  virtual Result<std::vector<TableSchema>> ListTables(const Context& ctx) = 0;
  virtual Result<> Ping(const Context& ctx) = 0;
  // One page of rows. Offset paging: offset and limit. Keyset continuation:
  // after_key set to the previous batch's last_key. Key range: pk_col, pk_min,
  // pk_max, pk_max_incl and limit, rows in ascending key order with last_int_key set.
  // A batch of size 0 ends the reading. Failures read "read batch from t: ...".
  virtual Result<Batch> ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& options) = 0;
};

class TargetAdapter {
 public:
  virtual ~TargetAdapter() = default;

  virtual Result<> AlterTable(const Context& ctx, const std::string& table,
                              const std::vector<SchemaChange>& changes) = 0;
  virtual Result<PermissionCheck> CheckPermissions(const Context& ctx) = 0;
  virtual Result<> Close() = 0;
  virtual Result<> Connect(const Context& ctx, const ConnectionConfig& config) = 0;
  virtual Result<> CreateConstraints(const Context& ctx, const std::string& table,
                                     const std::vector<ForeignKey>& foreign_keys,
                                     const std::vector<CheckConstraint>& checks) = 0;
  virtual Result<> CreateIndexes(const Context& ctx, const std::string& table,
                                 const std::vector<IndexDef>& indexes) = 0;
  virtual Result<> CreateTable(const Context& ctx, const TableSchema& schema) = 0;
  virtual Result<> DropTable(const Context& ctx, const std::string& table) = 0;
  virtual Result<DatabaseInfo> GetInfo(const Context& ctx) = 0;
  virtual Result<TableSchema> GetSchema(const Context& ctx, const std::string& table) = 0;
  virtual Result<std::vector<TableSchema>> ListTables(const Context& ctx) = 0;
  virtual Result<> Ping(const Context& ctx) = 0;
  virtual Result<> TruncateTable(const Context& ctx, const std::string& table) = 0;
  // Writes every row of the batch, or none of them. The target keeps no
  // reference to the batch afterwards.
  virtual Result<> WriteBatch(const Context& ctx, const std::string& table, const Batch& batch) = 0;
};

// One transaction of a target, kept open across consecutive batches of one
// table: Commit makes what Write put in it durable at once, and a group that
// ends without a commit is rolled back. Used by one task at a time.
class WriteGroup {
 public:
  virtual ~WriteGroup() = default;
  // Writes the batch inside the group's transaction; the target may still be
  // storing it when Write returns. False: the target had to roll the
  // transaction back to change how it writes the table (a fast path met rows
  // already there), so nothing of this group is written any more; the caller
  // writes the group's batches again, in a new group, where the fast path is
  // no longer tried.
  virtual Result<bool> Write(const Context& ctx, const Batch& batch) = 0;
  // Commits every batch written. False: as for Write, nothing is committed and
  // the group's batches are to be written again.
  virtual Result<bool> Commit(const Context& ctx) = 0;
};

// Optional capability of a target: batches written in groups, one commit for
// many batches. A group holds a connection (and, on an engine with one writer,
// the write turn) until it ends.
class GroupWriter {
 public:
  virtual ~GroupWriter() = default;
  virtual Result<std::unique_ptr<WriteGroup>> BeginGroup(const Context& ctx, const std::string& table) = 0;
};

// WriteBatch of a target that writes in groups: the batch as a group of its
// own, written again in a new group when the first is handed back (which a
// target does once per table, when it gives up a fast path).
inline Result<> WriteInOneGroup(GroupWriter& writer, const Context& ctx, const std::string& table,
                                const Batch& batch) {
  if (batch.rows == 0) return {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto group = writer.BeginGroup(ctx, table);
    if (!group) return Unexpected(std::move(group.error()));
    auto kept = (*group)->Write(ctx, batch);
    if (!kept) return Unexpected(std::move(kept.error()));
    if (!*kept) continue;
    auto committed = (*group)->Commit(ctx);
    if (!committed) return Unexpected(std::move(committed.error()));
    if (*committed) return {};
  }
  return Fail("write batch into {}: the target rolled it back twice", table);
}

// Optional capability of a target: switches WriteBatch to the bulk-copy path for
// the rest of the adapter's life. Called once, before any row is written.
class BulkCopySwitch {
 public:
  virtual ~BulkCopySwitch() = default;
  virtual void EnableCopy() = 0;
};

// Optional capability of a target that takes a batch's rows in a source's own
// wire encoding (Batch::wire) and writes them unchanged where its columns have
// the same types, decoding them where they do not. A run asks the source for
// that encoding only for tables whose values it does not change on the way.
class WireWriter {
 public:
  virtual ~WireWriter() = default;
  virtual std::string_view WireEncoding() const = 0;
};

// A sequence and the value it last gave (PostgreSQL).
struct SequenceValue {
  std::string schema;
  std::string name;
  int64_t last_value = 0;
};

// Optional capability of a source whose auto-increment keys draw from sequences
// apart from the rows: the sequences that have given a value.
class SequenceLister {
 public:
  virtual ~SequenceLister() = default;
  virtual Result<std::vector<SequenceValue>> ListSequences(const Context& ctx) = 0;
};

// A view as its engine declares it.
struct ViewDef {
  std::string name;        // named as the source names its tables
  std::string definition;  // the statement that creates it on a database of the same engine
};

// Optional capability of a source that has views: each of them, in an order
// in which they can be created (a view after those it reads, where the engine
// tells).
class ViewLister {
 public:
  virtual ~ViewLister() = default;
  virtual Result<std::vector<ViewDef>> ListViews(const Context& ctx) = 0;
};

// Optional capability of a target that creates the views a source of its own
// engine listed. A view that exists already is left as it is.
class ViewCreator {
 public:
  virtual ~ViewCreator() = default;
  virtual Result<> CreateView(const Context& ctx, const ViewDef& view) = 0;
};

// A trigger or a stored routine as its engine declares it.
struct SchemaObjectDef {
  std::string kind;        // "trigger", "function" or "procedure"
  std::string name;
  std::string table;       // a trigger's table, named as the source names its tables
  std::string definition;  // the statement that creates it on a database of the same engine
  std::string sql_mode;    // MySQL: the SQL mode it was created under, which its body is read in
};

// Optional capability of a source whose database holds triggers or stored
// routines: each of them, routines first (a trigger may call one), triggers
// in the order they fire. One the account may not read the definition of is
// listed with an empty definition.
class SchemaObjectLister {
 public:
  virtual ~SchemaObjectLister() = default;
  virtual Result<std::vector<SchemaObjectDef>> ListSchemaObjects(const Context& ctx) = 0;
};

// Optional capability of a target that creates the triggers and routines a
// source of its own engine listed; the caller creates them after the rows, so
// that the triggers do not fire on the copy. One that exists already is left
// as it is.
class SchemaObjectCreator {
 public:
  virtual ~SchemaObjectCreator() = default;
  virtual Result<> CreateSchemaObject(const Context& ctx, const SchemaObjectDef& object) = 0;
};

// Optional capability of a target that may create a table's parts other than
// it was asked (a case-insensitive column as plain text when the server lacks
// what makes it so): each such change, said once, as a warning for the run to
// report beside what the translation could not carry. Taking them empties the
// list. Safe to call from any thread.
class SchemaNotes {
 public:
  virtual ~SchemaNotes() = default;
  virtual std::vector<std::string> TakeSchemaNotes() = 0;
};

// Optional capability of a target whose auto-increment keys draw from counters
// kept apart from the rows (PostgreSQL's sequences). The rows of a migration
// arrive with their keys and leave the counters where they were, so a row
// inserted later without its key would collide; these move them on.
class KeyCounters {
 public:
  virtual ~KeyCounters() = default;
  // Sets each named sequence that exists on the target to the value given.
  virtual Result<> SetSequences(const Context& ctx, const std::vector<SequenceValue>& sequences) = 0;
  // Moves the counter of every auto-increment column of the table past the
  // largest key in it; a counter already past it is left alone.
  virtual Result<> SetCountersPastKeys(const Context& ctx, const std::string& table) = 0;
};

// Optional capability of a target that empties several tables at once, so that
// foreign keys between them do not stand in the way. The tables come children
// first (a table before those it references). Fails when a table outside the
// list references one of them.
class TableTruncater {
 public:
  virtual ~TableTruncater() = default;
  virtual Result<> TruncateTables(const Context& ctx, const std::vector<std::string>& tables) = 0;
};

// Optional capability of a target: the number of rows a table holds. A resumed
// migration compares it with the count taken before its first write to the
// table, to continue a table without a key exactly after its committed rows.
class RowCounter {
 public:
  virtual ~RowCounter() = default;
  virtual Result<int64_t> CountRows(const Context& ctx, const std::string& table) = 0;
};

// Optional capability of a source: the row counts of many tables in a few
// statements instead of one round trip each. A table whose count cannot be
// taken this way is left out of the answer (the caller counts it alone).
class TableCounter {
 public:
  virtual ~TableCounter() = default;
  virtual std::map<std::string, int64_t> CountTables(const Context& ctx, const std::vector<std::string>& tables) = 0;
};

// Optional capability of a target that copies a source's schema with its
// engine's own tools instead of table by table: the table definitions before
// the rows, and the indexes, constraints, triggers and rules after them. A
// target offers it for the sources it can read that way; for any other source,
// or when its tools are missing, both calls answer false (and do nothing), and
// the run uses CreateTable, CreateIndexes and CreateConstraints instead. Error
// texts name the tool and the section ("pg_dump pre-data: ...").
class NativeSchemaCopy {
 public:
  virtual ~NativeSchemaCopy() = default;
  // Replays the source's table definitions here; tables to be recreated have
  // been dropped by the caller. Returns whether it did.
  virtual Result<bool> CopySchemaBeforeData(const Context& ctx, const SourceAdapter& source) = 0;
  // Creates the source's indexes, constraints, triggers and rules here, one
  // statement at a time, announcing each ("index:          name"). Every
  // statement is attempted; the first failure is returned. Returns whether it
  // did.
  virtual Result<bool> CopySchemaAfterData(const Context& ctx, const SourceAdapter& source,
                                           const std::function<void(const std::string& item)>& announce) = 0;
};

// Optional capability of a source that migrates by a stored schema plan (MongoDB).
class PlanAcceptor {
 public:
  virtual ~PlanAcceptor() = default;
  virtual Result<> SetPlan(const std::vector<SchemaPlanRow>& plan) = 0;
};

// Optional capability of a source whose row counts are estimates (MongoDB):
// GetRowCount counts exactly instead, for the rest of the adapter's life.
class CountEstimator {
 public:
  virtual ~CountEstimator() = default;
  virtual void CountExactly() = 0;
};

}  // namespace tavrin::adapters
