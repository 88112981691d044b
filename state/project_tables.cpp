// Per-table progress of a migration (migration_tables) and the latest state of
// each source table of a project across its runs (project_tables).
#include "state/metadb.h"
#include "state/sql_rows.h"

namespace tavrin::state {

using detail::Row;

// A table's progress and its status in the project are written without
// waiting for the disk, as its checkpoints are: a power failure may take the
// last of them, and the run's next resume then redoes the table from the
// progress that survived, which the writes tolerate. What a resume cannot
// redo (the target's rows before the run wrote any, the run's stage and
// outcome) is synced, and with it every write before it. A sync per table start
// and end was a millisecond or more of each table's time on one worker.
Result<> MetaDB::UpsertTableProgress(const Context& ctx, const std::string& migration_id, const TableProgress& tp) {
  auto r = detail::ExecRelaxed(ctx, *pool_, detail::kUpsertTableProgressSQL,
                               {migration_id, tp.table_name, tp.status, tp.rows_total, tp.rows_transferred,
                                tp.started_at, tp.completed_at, tp.values_changed});
  if (!r) return Wrap(std::move(r.error()), "upsert table progress");
  return {};
}

Result<std::vector<TableProgress>> MetaDB::GetTableProgress(const Context& ctx, const std::string& migration_id) {
  std::vector<TableProgress> out;
  auto r = detail::Query(ctx, *pool_, "SELECT * FROM migration_tables WHERE migration_id = ? ORDER BY table_name",
                         {migration_id}, [&](const Row& row) -> Result<> {
                           TableProgress tp;
                           tp.table_name = row.Text("table_name");
                           tp.status = row.Text("status");
                           tp.rows_total = row.Int("rows_total");
                           tp.rows_transferred = row.Int("rows_transferred");
                           tp.values_changed = row.Int("values_changed");
                           auto started = row.OptTime("started_at");
                           if (!started) return Unexpected(std::move(started.error()));
                           tp.started_at = *started;
                           auto completed = row.OptTime("completed_at");
                           if (!completed) return Unexpected(std::move(completed.error()));
                           tp.completed_at = *completed;
                           out.push_back(std::move(tp));
                           return {};
                         });
  if (!r) return Wrap(std::move(r.error()), "get table progress");
  return out;
}

Result<std::pair<int64_t, int64_t>> MetaDB::GetTableFinalProgress(const Context& ctx, const std::string& migration_id,
                                                                  const std::string& table) {
  return detail::QueryOne<std::pair<int64_t, int64_t>>(
      ctx, *pool_, "SELECT rows_transferred, rows_total FROM migration_tables WHERE migration_id = ? AND table_name = ?",
      {migration_id, table},
      [](const Row& row) -> Result<std::pair<int64_t, int64_t>> { return std::pair(row.IntAt(0), row.IntAt(1)); });
}

Result<> MetaDB::SetTargetRowsBefore(const Context& ctx, const std::string& migration_id, const std::string& table,
                                     int64_t rows) {
  auto r = detail::Exec(ctx, *pool_,
                        "UPDATE migration_tables SET target_rows_before = ? WHERE migration_id = ? AND table_name = ?",
                        {rows, migration_id, table});
  if (!r) return Wrap(std::move(r.error()), "set target rows before");
  if (*r == 0) return Fail(ErrorKind::kNotFound, "set target rows before: no progress row for table {}", table);
  return {};
}

Result<std::optional<int64_t>> MetaDB::GetTargetRowsBefore(const Context& ctx, const std::string& migration_id,
                                                           const std::string& table) {
  auto rows = detail::QueryOne<int64_t>(
      ctx, *pool_, "SELECT target_rows_before FROM migration_tables WHERE migration_id = ? AND table_name = ?",
      {migration_id, table}, [](const Row& row) -> Result<int64_t> { return row.IntAt(0); });
  if (!rows) {
    if (rows.error().message() == detail::kNoRows) return std::nullopt;
    return Wrap(std::move(rows.error()), "get target rows before");
  }
  if (*rows < 0) return std::nullopt;
  return std::optional<int64_t>(*rows);
}

Result<> MetaDB::RegisterProjectTables(const Context& ctx, const std::string& project_id,
                                       const std::vector<std::string>& tables) {
  // One connection for the whole list, but no transaction: names registered
  // before a failure stay registered. A known name keeps its status, counts and
  // last migration.
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  // A name lost to a power failure is registered again by the next run; a
  // sync per name made a run over a thousand tables wait a second or more.
  const detail::RelaxedSync relaxed(**lease);
  if (!relaxed.status()) return Unexpected(Error(relaxed.status().error()));
  for (const auto& table : tables) {
    auto r = detail::ExecOn(**lease,
                            "INSERT OR IGNORE INTO project_tables (project_id, table_name, updated_at) "
                            "VALUES (?, ?, CURRENT_TIMESTAMP)",
                            {project_id, table});
    if (!r) return Unexpected(std::move(r.error()));
  }
  return {};
}

Result<> MetaDB::UpdateProjectTableStatus(const Context& ctx, const std::string& project_id, const std::string& table,
                                          const std::string& status, const std::string& migration_id,
                                          int64_t rows_transferred, int64_t rows_total) {
  auto r = detail::ExecRelaxed(ctx, *pool_,
                               "INSERT INTO project_tables (project_id, table_name, status, rows_transferred, "
                               "rows_total, last_migration_id, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
                               "ON CONFLICT (project_id, table_name) DO UPDATE SET "
                               "status = excluded.status, "
                               "rows_transferred = excluded.rows_transferred, "
                               "rows_total = excluded.rows_total, "
                               "last_migration_id = excluded.last_migration_id, "
                               "updated_at = CURRENT_TIMESTAMP",
                               {project_id, table, status, rows_transferred, rows_total, migration_id});
  if (!r) return Unexpected(std::move(r.error()));
  return {};
}

Result<std::vector<ProjectTableStatus>> MetaDB::GetProjectTables(const Context& ctx, const std::string& project_id) {
  std::vector<ProjectTableStatus> out;
  auto r = detail::Query(ctx, *pool_,
                         "SELECT table_name, status, rows_transferred, rows_total, COALESCE(last_migration_id, ''), "
                         "updated_at FROM project_tables WHERE project_id = ? ORDER BY table_name",
                         {project_id}, [&](const Row& row) -> Result<> {
                           ProjectTableStatus s;
                           s.table_name = row.TextAt(0);
                           s.status = row.TextAt(1);
                           s.rows_transferred = row.IntAt(2);
                           s.rows_total = row.IntAt(3);
                           s.last_migration_id = row.TextAt(4);
                           auto updated = row.TimeAt(5);  // the zero time when null
                           if (!updated) return Unexpected(std::move(updated.error()));
                           s.updated_at = *updated;
                           out.push_back(std::move(s));
                           return {};
                         });
  if (!r) return Unexpected(std::move(r.error()));
  return out;
}

}  // namespace tavrin::state
