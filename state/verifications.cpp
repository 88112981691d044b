// Verification outcomes (the comparison of each table on both sides) and the
// schema warnings of a run (what it could not carry), kept with the migration
// that ran it.
#include "core/secrets.h"
#include "state/metadb.h"
#include "state/sql_rows.h"

namespace tavrin::state {

using detail::Row;

// Keeps one outcome per migration and table: checking a table again overwrites its status, counts,
// detail and time. The time comes from SQLite's own clock, in UTC, and not from the caller. The
// detail goes through ScrubSecrets before it is stored.
Result<> MetaDB::SaveVerification(const Context& ctx, const std::string& migration_id, const TableVerification& v) {
  auto r = detail::Exec(ctx, *pool_,
                        "INSERT INTO table_verifications (migration_id, table_name, status, source_rows, "
                        "target_rows, detail, checked_at) VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
                        "ON CONFLICT (migration_id, table_name) DO UPDATE SET status = excluded.status, "
                        "source_rows = excluded.source_rows, target_rows = excluded.target_rows, "
                        "detail = excluded.detail, checked_at = excluded.checked_at",
                        {migration_id, v.table_name, v.status, v.source_rows, v.target_rows, ScrubSecrets(v.detail)});
  if (!r) return Wrap(std::move(r.error()), "save verification of {}", v.table_name);
  return {};
}

// Returns the outcomes sorted by table name. A migration with no stored outcomes gives an empty
// list, not an error. The time of the check is not selected, so the results do not carry it.
Result<std::vector<TableVerification>> MetaDB::GetVerifications(const Context& ctx, const std::string& migration_id) {
  std::vector<TableVerification> out;
  auto r = detail::Query(ctx, *pool_,
                         "SELECT table_name, status, source_rows, target_rows, detail FROM table_verifications "
                         "WHERE migration_id = ? ORDER BY table_name",
                         {migration_id}, [&](const Row& row) -> Result<> {
                           // The detail is scrubbed on reading too, so a row written by other
                           // means than SaveVerification gets the same treatment. A null text
                           // reads as "" and a null count as 0.
                           out.push_back(TableVerification{.table_name = row.Text("table_name"),
                                                           .status = row.Text("status"),
                                                           .source_rows = row.Int("source_rows"),
                                                           .target_rows = row.Int("target_rows"),
                                                           .detail = ScrubSecrets(row.Text("detail"))});
                           return {};
                         });
  if (!r) return Wrap(std::move(r.error()), "get verifications");
  return out;
}

Result<> MetaDB::AddMigrationWarning(const Context& ctx, const std::string& migration_id,
                                     const std::string& warning) {
  auto r = detail::Exec(ctx, *pool_, "INSERT OR IGNORE INTO migration_warnings (migration_id, warning) VALUES (?, ?)",
                        {migration_id, ScrubSecrets(warning)});
  if (!r) return Wrap(std::move(r.error()), "save migration warning");
  return {};
}

Result<std::vector<std::string>> MetaDB::GetMigrationWarnings(const Context& ctx, const std::string& migration_id) {
  std::vector<std::string> out;
  auto r = detail::Query(ctx, *pool_,
                         "SELECT warning FROM migration_warnings WHERE migration_id = ? ORDER BY rowid",
                         {migration_id}, [&](const Row& row) -> Result<> {
                           out.push_back(row.Text("warning"));
                           return {};
                         });
  if (!r) return Wrap(std::move(r.error()), "get migration warnings");
  return out;
}

}  // namespace tavrin::state
