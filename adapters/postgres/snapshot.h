// A PostgreSQL database as of one instant, shared by every reader of a run.
//
// One session exports the snapshot and keeps it valid: a REPEATABLE READ
// transaction that ran pg_export_snapshot() (ExportSnapshot), or a logical
// replication slot created with an exported snapshot, whose changes then
// follow the copy exactly. Every other session reads in it by its name: the
// first statement of its own REPEATABLE READ transaction is SET TRANSACTION
// SNAPSHOT, and pg_dump takes the name as --snapshot. The name stays valid
// only while the exporting session holds its transaction (or slot) open.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "clients/postgres/postgres.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

namespace tavrin::adapters::postgres {

// The session that holds an exported snapshot open; destroying it ends the
// snapshot (a reader that joins afterwards fails).
class SnapshotExporter {
 public:
  virtual ~SnapshotExporter() = default;
  // The snapshot's name, as SET TRANSACTION SNAPSHOT and pg_dump --snapshot
  // take it.
  virtual const std::string& Name() const = 0;
  // Where a change stream continues from the snapshot (a slot's consistent
  // point); empty for a plain transaction's snapshot.
  virtual std::string Position() const { return {}; }
  virtual Timestamp TakenAt() const = 0;
};

// Opens a session of its own on `conninfo`, begins a REPEATABLE READ, READ
// ONLY transaction there and exports its snapshot; the transaction stays open
// until the exporter is destroyed. The session is exempt from the server's
// idle-in-transaction timeout, which would otherwise end the snapshot of a
// long run.
Result<std::unique_ptr<SnapshotExporter>> ExportSnapshot(const Context& ctx, const std::string& conninfo);

// The statements that begin a transaction reading in the snapshot `name`
// (its REPEATABLE READ, READ ONLY transaction, then SET TRANSACTION SNAPSHOT).
std::string JoinSnapshotSql(std::string_view name);

// Brings `conn` into the snapshot `name`, or keeps it there: a connection
// whose transaction is open stays as it is; one outside any transaction, or
// whose transaction failed (which PostgreSQL ends only by a rollback), begins
// a new one in the snapshot. Fails when the snapshot has ended.
Result<> JoinSnapshot(clients::postgres::Conn& conn, std::string_view name);

}  // namespace tavrin::adapters::postgres
