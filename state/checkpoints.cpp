// Resume points: one row per batch of a sequential or pipelined table transfer.
#include "state/metadb.h"
#include "state/sql_rows.h"

namespace tavrin::state {
namespace {

namespace sqlite = clients::sqlite;
using detail::Row;

Result<Checkpoint> readCheckpoint(const Row& row) {
  Checkpoint cp;
  cp.migration_id = row.Text("migration_id");
  cp.table_name = row.Text("table_name");
  cp.batch_id = row.Int("batch_id");
  cp.last_key = row.Text("last_pk");
  cp.rows_in_batch = row.Int("rows_in_batch");
  auto created = row.Time("created_at");
  if (!created) return Unexpected(std::move(created.error()));
  cp.created_at = *created;
  return cp;
}

}  // namespace

Result<> MetaDB::SaveCheckpoint(const Context& ctx, const Checkpoint& cp) {
  auto r = detail::Exec(ctx, *pool_, detail::kSaveCheckpointSQL,
                        {cp.migration_id, cp.table_name, cp.batch_id, cp.last_key, cp.rows_in_batch, cp.created_at});
  if (!r) return Wrap(std::move(r.error()), "save checkpoint");
  return {};
}

Result<> MetaDB::SaveBatchProgress(const Context& ctx, const Checkpoint& cp, const TableProgress& tp) {
  return SaveBatchProgress(ctx, std::span<const Checkpoint>(&cp, 1), tp);
}

Result<> MetaDB::SaveBatchProgress(const Context& ctx, std::span<const Checkpoint> cps, const TableProgress& tp) {
  if (cps.empty()) return {};
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Wrap(std::move(lease.error()), "save batch progress begin tx");
  sqlite::Conn& conn = **lease;
  // This commit does not wait for the disk: a power failure may take the last
  // few checkpoints (never a project or a run's outcome, whose commits still
  // sync the log, and with it these), and a resume then copies those batches
  // again, which the writes tolerate. A sync per batch was a tenth of a
  // sequential run's time at small batch sizes.
  const detail::RelaxedSync relaxed(conn);
  if (!relaxed.status()) return Wrap(Error(relaxed.status().error()), "save batch progress");
  // Both rows in one transaction: one commit instead of two, and a resume never
  // sees a checkpoint without the rows it counts.
  auto tx = sqlite::Transaction::Begin(conn);
  if (!tx) return Wrap(std::move(tx.error()), "save batch progress begin tx");
  for (const Checkpoint& cp : cps) {
    if (auto r = detail::ExecOn(conn, detail::kSaveCheckpointSQL,
                                {cp.migration_id, cp.table_name, cp.batch_id, cp.last_key, cp.rows_in_batch,
                                 cp.created_at});
        !r)
      return Wrap(std::move(r.error()), "save checkpoint");
  }
  if (auto r = detail::ExecOn(conn, detail::kUpsertTableProgressSQL,
                              {cps.front().migration_id, tp.table_name, tp.status, tp.rows_total, tp.rows_transferred,
                               tp.started_at, tp.completed_at, tp.values_changed});
      !r)
    return Wrap(std::move(r.error()), "upsert table progress");
  if (auto r = tx->Commit(); !r) return Wrap(std::move(r.error()), "save batch progress commit");
  return {};
}

Result<std::optional<Checkpoint>> MetaDB::GetLastCheckpoint(const Context& ctx, const std::string& migration_id,
                                                            const std::string& table) {
  auto cp = detail::QueryOne<Checkpoint>(
      ctx, *pool_,
      "SELECT * FROM checkpoints WHERE migration_id = ? AND table_name = ? ORDER BY batch_id DESC LIMIT 1",
      {migration_id, table}, readCheckpoint);
  if (!cp) {
    if (cp.error().message() == detail::kNoRows) return std::nullopt;
    return Wrap(std::move(cp.error()), "get last checkpoint");
  }
  return std::optional<Checkpoint>(std::move(*cp));
}

Result<std::vector<Checkpoint>> MetaDB::ListCheckpoints(const Context& ctx, const std::string& migration_id) {
  std::vector<Checkpoint> out;
  auto r = detail::Query(ctx, *pool_, "SELECT * FROM checkpoints WHERE migration_id = ? ORDER BY table_name, batch_id",
                         {migration_id}, [&](const Row& row) -> Result<> {
                           auto cp = readCheckpoint(row);
                           if (!cp) return Unexpected(std::move(cp.error()));
                           out.push_back(std::move(*cp));
                           return {};
                         });
  if (!r) return Wrap(std::move(r.error()), "list checkpoints");
  return out;
}

}  // namespace tavrin::state
