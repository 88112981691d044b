// Resume points: one row per batch of a sequential or pipelined table transfer.
#include "state/metadb.h"
#include "state/sql_rows.h"

namespace tavrin::state {
namespace {

using detail::Row;

Result<Checkpoint> readCheckpoint(const Row& row) {
  Checkpoint cp;
  cp.migration_id = row.Text("migration_id");
  cp.table_name = row.Text("table_name");
  cp.batch_id = row.Int("batch_id");
  cp.last_pk = row.Text("last_pk");
  cp.rows_in_batch = row.Int("rows_in_batch");
  auto created = row.Time("created_at");
  if (!created) return Unexpected(std::move(created.error()));
  cp.created_at = *created;
  return cp;
}

}  // namespace

Result<> MetaDB::SaveCheckpoint(const Context& ctx, const Checkpoint& cp) {
  auto r = detail::Exec(ctx, *pool_,
                        "INSERT INTO checkpoints (migration_id, table_name, batch_id, last_pk, rows_in_batch, "
                        "created_at) VALUES (?, ?, ?, ?, ?, ?) "
                        "ON CONFLICT (migration_id, table_name, batch_id) DO UPDATE SET "
                        "last_pk = excluded.last_pk, rows_in_batch = excluded.rows_in_batch, "
                        "created_at = excluded.created_at",
                        {cp.migration_id, cp.table_name, cp.batch_id, cp.last_pk, cp.rows_in_batch, cp.created_at});
  if (!r) return Wrap(std::move(r.error()), "save checkpoint");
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
