// What each run of a migration read its source as: the snapshot its readers
// shared (engine, mode, instant, how long it was held, how long the source's
// writers waited, the source's position), or none.
#include "core/json.h"
#include "core/secrets.h"
#include "state/metadb.h"
#include "state/sql_rows.h"

namespace tavrin::state {

using detail::Row;

namespace {

std::string listText(const std::vector<std::string>& items) { return json::Dump(json::Json(items)); }

std::vector<std::string> listOf(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : *parsed)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

Result<int64_t> MetaDB::AddRunSnapshot(const Context& ctx, const std::string& migration_id,
                                       const adapters::RunSnapshot& s) {
  const std::string outside = listText(s.tables_outside), notes = listText(s.notes);
  auto run = detail::QueryOne<int64_t>(
      ctx, *pool_,
      "INSERT INTO migration_snapshots (migration_id, run, engine, mode, taken_at, writers_held_secs, position, "
      "tables_outside, notes, resumed) VALUES (?1, (SELECT COALESCE(MAX(run), 0) + 1 FROM migration_snapshots "
      "WHERE migration_id = ?1), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING run",
      {migration_id, s.engine, s.mode, s.taken_at, s.writers_held_seconds, s.position, outside,
       ScrubSecrets(notes), detail::Flag(s.resumed)},
      [](const Row& row) -> Result<int64_t> { return row.IntAt(0); });
  if (!run) return Wrap(std::move(run.error()), "save run snapshot");
  return run;
}

Result<> MetaDB::SetRunSnapshotHeld(const Context& ctx, const std::string& migration_id, int64_t run,
                                    double held_seconds) {
  auto r = detail::Exec(ctx, *pool_, "UPDATE migration_snapshots SET held_secs = ? WHERE migration_id = ? AND run = ?",
                        {held_seconds, migration_id, run});
  if (!r) return Wrap(std::move(r.error()), "save run snapshot");
  return {};
}

Result<std::vector<adapters::RunSnapshot>> MetaDB::GetRunSnapshots(const Context& ctx,
                                                                   const std::string& migration_id) {
  std::vector<adapters::RunSnapshot> out;
  auto r = detail::Query(ctx, *pool_, "SELECT * FROM migration_snapshots WHERE migration_id = ? ORDER BY run",
                         {migration_id}, [&](const Row& row) -> Result<> {
                           adapters::RunSnapshot s;
                           s.run = row.Int("run");
                           s.engine = row.Text("engine");
                           s.mode = row.Text("mode");
                           auto taken = row.OptTime("taken_at");
                           if (!taken) return Unexpected(std::move(taken.error()));
                           s.taken_at = *taken;
                           s.held_seconds = row.Real("held_secs");
                           s.writers_held_seconds = row.Real("writers_held_secs");
                           s.position = row.Text("position");
                           s.tables_outside = listOf(row.Text("tables_outside"));
                           s.notes = listOf(row.Text("notes"));
                           s.resumed = row.Bool("resumed");
                           out.push_back(std::move(s));
                           return {};
                         });
  if (!r) return Wrap(std::move(r.error()), "get run snapshots");
  return out;
}

}  // namespace tavrin::state
