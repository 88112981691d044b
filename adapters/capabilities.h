// What an adapter can do beyond the operations every adapter has.
//
// An adapter declares its extras in one record, SourceCapabilities or
// TargetCapabilities, which its Capabilities() returns: the facts a caller
// plans by (the wire encoding of its rows, whether its pages end at a byte
// limit, how many schema builds its server runs at once), and one pointer for
// each optional interface below that it implements, null for those it lacks.
// The answer is the adapter's, not its database's: the same before and after
// Connect, and every time it is asked. A caller asks once and keeps it; the
// pointers live as long as the adapter. A wrapper around an adapter declares
// only what it implements itself, so that no call passes around it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/records.h"
#include "adapters/value.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrin::adapters {

// ---- Capabilities of a source ----

// Optional capability of a source: the row counts of many tables in a few
// statements instead of one round trip each. A table whose count cannot be
// taken this way is left out of the answer (the caller counts it alone).
class TableCounter {
 public:
  virtual ~TableCounter() = default;
  virtual std::map<std::string, int64_t> CountTables(const Context& ctx, const std::vector<std::string>& tables) = 0;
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

// Optional capability of a source that migrates by a stored schema plan
// (MongoDB). Its rows are documents shaped by the plan, with no row form of
// their own to compare a copy with.
class PlanAcceptor {
 public:
  virtual ~PlanAcceptor() = default;
  virtual Result<> SetPlan(const std::vector<SchemaPlanRow>& plan) = 0;
  // The source's collections that the latest ListTables left out for want
  // of a plan (made after the analysis), in the source's order.
  virtual std::vector<std::string> UnplannedCollections() const = 0;
};

// Optional capability of a source whose row counts are estimates (MongoDB):
// GetRowCount counts exactly instead, for the rest of the adapter's life.
class CountEstimator {
 public:
  virtual ~CountEstimator() = default;
  virtual void CountExactly() = 0;
};

// Optional capability of a source that can start a read before it is asked
// for: SendAhead sends the query of the page `options` describe on a
// connection of its own and returns at once, so that the server produces the
// page while the caller does other work; the ReadBatch of the same table with
// the same options then collects that result instead of asking again. The
// source may decline any read (it then does nothing); a page sent and never
// collected is given up when another read of its table starts where it
// starts, and when the source closes. Failures stay silent: the ReadBatch that
// comes reads the page afresh and reports them.
class ReadAhead {
 public:
  virtual ~ReadAhead() = default;
  virtual void SendAhead(const Context& ctx, const std::string& table, const BatchOptions& options) = 0;
};

// A source's data as of one instant, held open by whoever opened it. While it
// is held, every connection of the source adapter that reads the catalog,
// counts or rows reads as of that instant; destroying it ends the snapshot.
class SourceSnapshot {
 public:
  virtual ~SourceSnapshot() = default;
  // Where the source stood at the snapshot's instant, in the source's own
  // text form (a change stream continues from it); empty where the source
  // has no such position.
  virtual std::string Position() const = 0;
  // What the snapshot is, for the run's record: the source's engine, how its
  // readers share it (kSnapshotShared, kSnapshotOneReader), when it was taken,
  // how long the source's writers were held back while the readers started,
  // the position, the tables whose rows it cannot hold, and what a user
  // should know of it. The caller fills in the rest (how long it was held, the
  // run).
  virtual RunSnapshot Describe() const { return {}; }
  // The name by which the source engine's own tools read in the snapshot
  // (pg_dump --snapshot); empty when they cannot.
  virtual std::string ToolSnapshot() const { return {}; }
};

// What a run asks of a snapshot.
struct SnapshotOptions {
  // The most connections the run reads the source with at once: a source whose
  // readers cannot join the snapshot later opens that many at its instant (and
  // a read past them waits for one to be free).
  int64_t readers = 1;
};

// Optional capability of a source whose readers can share one snapshot: a run
// opens it before it reads anything and holds it until its last read.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  virtual Result<std::unique_ptr<SourceSnapshot>> OpenSnapshot(const Context& ctx, const SnapshotOptions& options) = 0;
  // What OpenSnapshot would give, found without taking it (for a preflight):
  // the engine, the mode, the tables it could not hold and the notes, as
  // Describe gives them.
  virtual Result<RunSnapshot> PlanSnapshot(const Context& ctx) = 0;
};

// One row change of a source transaction.
struct RowChange {
  enum class Kind { kInsert, kUpdate, kDelete, kTruncate, kShape };
  Kind kind = Kind::kInsert;
  std::string table;
  // kInsert, kUpdate: the rows as they are after the change; kDelete: the
  // key columns of the rows deleted; kTruncate, kShape: none.
  Batch rows;
  // kShape: the table's new definition.
  std::optional<TableSchema> shape;
};

// A committed source transaction: its changes in order, and the source's
// position after its commit.
struct SourceTransaction {
  std::vector<RowChange> changes;
  std::string position;
};

// The transactions a source commits, in commit order, from a position on.
class ChangeStream {
 public:
  virtual ~ChangeStream() = default;
  // The next committed transaction; waits for one until ctx ends.
  virtual Result<SourceTransaction> Next(const Context& ctx) = 0;
};

// Optional capability of a source whose changes can be followed after a copy.
class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // The changes committed after `position` (a SourceSnapshot's, or one a
  // stream gave).
  virtual Result<std::unique_ptr<ChangeStream>> FollowChanges(const Context& ctx, const std::string& position) = 0;
};

struct SourceCapabilities {
  TableCounter* table_counts = nullptr;
  SequenceLister* sequences = nullptr;
  ViewLister* views = nullptr;
  SchemaObjectLister* schema_objects = nullptr;
  PlanAcceptor* plan = nullptr;
  CountEstimator* count_estimates = nullptr;
  ReadAhead* read_ahead = nullptr;
  SnapshotSource* snapshot = nullptr;
  ChangeSource* changes = nullptr;
  // Its pages end at BatchOptions::max_bytes as well as at their row limit,
  // and report their widest row (Batch::widest_row).
  bool page_byte_limit = false;
  // The encoding of Batch::wire it gives when a read asks for it; empty: none.
  std::string_view wire_encoding;
  // The connection by which its engine's own tools reach the same database,
  // for a target of that engine that copies the schema with them
  // (NativeSchemaCopy); null: none.
  const ConnectionConfig* native_connection = nullptr;
};

// ---- Capabilities of a target ----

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

// Optional capability of a target that creates the views a source of its own
// engine listed. A view that exists already is left as it is.
class ViewCreator {
 public:
  virtual ~ViewCreator() = default;
  virtual Result<> CreateView(const Context& ctx, const ViewDef& view) = 0;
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

// Optional capability of a target that copies a source's schema with its
// engine's own tools instead of table by table: the table definitions before
// the rows, and the indexes, constraints, triggers and rules after them. The
// source is given by the connection its tools reach it by
// (SourceCapabilities::native_connection); for a source of another engine, or
// when its tools are missing, both calls answer false (and do nothing), and
// the run uses CreateTable, CreateIndexes and CreateConstraints instead. Error
// texts name the tool and the section ("pg_dump pre-data: ...").
class NativeSchemaCopy {
 public:
  virtual ~NativeSchemaCopy() = default;
  // Replays the source's table definitions here; tables to be recreated have
  // been dropped by the caller. `snapshot`, when not empty, is the source's
  // snapshot as its tools name it (SourceSnapshot::ToolSnapshot), which the
  // tools then read in. Returns whether it did.
  virtual Result<bool> CopySchemaBeforeData(const Context& ctx, const ConnectionConfig& source,
                                            const std::string& snapshot) = 0;
  // Creates the source's indexes, constraints, triggers and rules here, one
  // statement at a time, announcing each ("index:          name"). Every
  // statement is attempted; the first failure is returned. `snapshot` as
  // above. Returns whether it did.
  virtual Result<bool> CopySchemaAfterData(const Context& ctx, const ConnectionConfig& source,
                                           const std::string& snapshot,
                                           const std::function<void(const std::string& item)>& announce) = 0;
};

struct TargetCapabilities {
  GroupWriter* groups = nullptr;
  BulkCopySwitch* bulk_copy = nullptr;
  ViewCreator* views = nullptr;
  SchemaObjectCreator* schema_objects = nullptr;
  SchemaNotes* schema_notes = nullptr;
  KeyCounters* key_counters = nullptr;
  TableTruncater* truncate_together = nullptr;
  RowCounter* row_counts = nullptr;
  NativeSchemaCopy* native_schema = nullptr;
  // The encoding of Batch::wire it writes (rows of a source of its own
  // engine, unchanged where its columns have the same types, decoded where
  // they do not); empty: none. A run asks for it only for tables whose
  // values it does not change on the way.
  std::string_view wire_encoding;
  // Its server builds the indexes and constraints of different tables at
  // once, each call on a connection of its own: the run then creates them on
  // at least this many workers (0: no such advice).
  int64_t schema_build_workers = 0;
};

}  // namespace tavrin::adapters
