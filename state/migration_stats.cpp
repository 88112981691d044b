// Statistics history: one row per saved snapshot of a running migration.
#include "state/metadb.h"
#include "state/sql_rows.h"

namespace tavrin::state {

using detail::Row;

// Appends a row on each call, so saving the same snapshot twice stores it twice. The id in the
// record is ignored. Values are bound by position: the column list, the 16 placeholders and the
// value list must stay in the same order.
Result<> MetaDB::SaveMigrationStats(const Context& ctx, const MigrationStatsRecord& s) {
  // The id is assigned by the database.
  auto r = detail::Exec(ctx, *pool_,
                        "INSERT INTO migration_stats (migration_id, timestamp, elapsed_secs, phase, rows_total, "
                        "rows_transferred, rate_per_sec, read_rate, write_rate, tables_total, tables_done, "
                        "tables_failed, tasks, mem_alloc_mb, mem_sys_mb, cpu_percent) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {s.migration_id, s.timestamp, s.elapsed_secs, s.phase, s.rows_total, s.rows_transferred,
                         s.rate_per_sec, s.read_rate, s.write_rate, s.tables_total, s.tables_done, s.tables_failed,
                         s.tasks, s.mem_alloc_mb, s.mem_sys_mb, s.cpu_percent});
  // The error goes up without a prefix, unlike those of the migration operations, and the
  // affected-row count is dropped.
  if (!r) return Unexpected(std::move(r.error()));
  return {};
}

// Reads the whole history of one migration, without a limit. An id with no rows gives an empty
// vector, not an error. Rows can outlive their migration, since DeleteMigration leaves them.
Result<std::vector<MigrationStatsRecord>> MetaDB::GetMigrationStats(const Context& ctx,
                                                                    const std::string& migration_id) {
  // Oldest first, by instant (see sql_rows.h); rows of the same instant in insertion order.
  std::vector<MigrationStatsRecord> out;
  // Sorting by text would go wrong when the UTC offset changes: 10:05+01:00 is 09:05 UTC, earlier
  // than 09:20Z, yet its text is larger. julianday works to the millisecond, so closer times count
  // as equal and fall back to the id.
  auto r = detail::Query(ctx, *pool_,
                         "SELECT id, migration_id, timestamp, elapsed_secs, phase, rows_total, rows_transferred, "
                         "rate_per_sec, read_rate, write_rate, tables_total, tables_done, tables_failed, tasks, "
                         "mem_alloc_mb, mem_sys_mb, cpu_percent FROM migration_stats WHERE migration_id = ? "
                         "ORDER BY julianday(timestamp), id",
                         {migration_id}, [&](const Row& row) -> Result<> {
                           // Columns are fetched by name, so the SELECT list may be reordered, but
                           // each name used here must appear in it.
                           MigrationStatsRecord s;
                           s.id = row.Int("id");
                           s.migration_id = row.Text("migration_id");
                           auto ts = row.Time("timestamp");
                           // One unreadable timestamp fails the whole call, and the rows gathered
                           // so far are not returned.
                           if (!ts) return Unexpected(std::move(ts.error()));
                           s.timestamp = *ts;
                           s.elapsed_secs = row.Real("elapsed_secs");
                           s.phase = row.Text("phase");
                           s.rows_total = row.Int("rows_total");
                           s.rows_transferred = row.Int("rows_transferred");
                           s.rate_per_sec = row.Real("rate_per_sec");
                           s.read_rate = row.Real("read_rate");
                           s.write_rate = row.Real("write_rate");
                           s.tables_total = row.Int("tables_total");
                           s.tables_done = row.Int("tables_done");
                           s.tables_failed = row.Int("tables_failed");
                           s.tasks = row.Int("tasks");
                           s.mem_alloc_mb = row.Real("mem_alloc_mb");
                           s.mem_sys_mb = row.Real("mem_sys_mb");
                           s.cpu_percent = row.Real("cpu_percent");
                           out.push_back(std::move(s));
                           return {};
                         });
  if (!r) return Unexpected(std::move(r.error()));
  return out;
}

}  // namespace tavrin::state
