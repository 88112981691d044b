// Migrations: one row per run of a project, moved through its states by the
// engine, the request handlers and the start-up sweep.
#include "adapters/records_json.h"
#include "core/json.h"
#include "core/secrets.h"
#include "state/metadb.h"
#include "state/sql_rows.h"

namespace tavrin::state {
namespace {

namespace sqlite = clients::sqlite;
using detail::Row;

// A whole migrations row. The schema_plan column is carried by the row but no
// record field holds it.
Result<Migration> readMigration(const Row& row) {
  Migration m;
  m.id = row.Text("id");
  m.project_id = row.Text("project_id");
  m.status = row.Text("status");
  m.kind = row.Text("kind");
  m.error = ScrubSecrets(row.Text("error"));
  auto created = row.Time("created_at");
  if (!created) return Unexpected(std::move(created.error()));
  m.created_at = *created;
  auto started = row.OptTime("started_at");
  if (!started) return Unexpected(std::move(started.error()));
  m.started_at = *started;
  auto completed = row.OptTime("completed_at");
  if (!completed) return Unexpected(std::move(completed.error()));
  m.completed_at = *completed;
  m.elapsed_seconds = row.Real("elapsed_secs");
  m.paused_seconds = row.Real("paused_secs");
  return m;
}

// Stored as the run's error text, and tests compare it word for word.
constexpr const char* kInterrupted = "interrupted by server restart";

}  // namespace

// Stores five fields only. Start time, completion time and error in the record are ignored, and
// those columns take their defaults. An id already in use fails on the UNIQUE constraint and
// leaves the old row alone.
Result<> MetaDB::CreateMigration(const Context& ctx, const Migration& m) {
  auto r = detail::Exec(ctx, *pool_, "INSERT INTO migrations (id, project_id, status, created_at, kind) VALUES (?, ?, ?, ?, ?)",
                        {m.id, m.project_id, m.status, m.created_at, m.kind});
  if (!r) return Wrap(std::move(r.error()), "create migration");
  return {};
}

// No matching row is an error here, unlike in ListMigrations, where it gives an empty list.
Result<Migration> MetaDB::GetMigration(const Context& ctx, const std::string& id) {
  auto m = detail::QueryOne<Migration>(ctx, *pool_, "SELECT * FROM migrations WHERE id = ?", {id}, readMigration);
  if (!m) return Wrap(std::move(m.error()), "get migration {}", id);
  return m;
}

Result<std::vector<Migration>> MetaDB::ListMigrations(const Context& ctx, const std::string& project_id) {
  // Newest first, by instant (see sql_rows.h).
  std::vector<Migration> out;
  // When the clocks go back, 02:10+01:00 (01:10 UTC) is later than 02:50+02:00 (00:50 UTC)
  // although its text is smaller, so the instant decides. The text is compared only for times that
  // julianday, which works to the millisecond, finds equal.
  auto r = detail::Query(ctx, *pool_, "SELECT * FROM migrations WHERE project_id = ? "
                         "ORDER BY julianday(created_at) DESC, created_at DESC",
                         {project_id}, [&](const Row& row) -> Result<> {
                           auto m = readMigration(row);
                           // One unreadable row fails the whole list.
                           if (!m) return Unexpected(std::move(m.error()));
                           out.push_back(std::move(*m));
                           return {};
                         });
  if (!r) return Wrap(std::move(r.error()), "list migrations");
  return out;
}

Result<> MetaDB::SetMigrationStatus(const Context& ctx, const std::string& id, const std::string& status) {
  Result<int64_t> r;
  if (status == adapters::kStatusInProgress) {
    r = detail::Exec(ctx, *pool_, "UPDATE migrations SET status = ?, started_at = COALESCE(started_at, ?) WHERE id = ?",
                     {status, Now(), id});
  } else if (status == adapters::kStatusCompleted || status == adapters::kStatusFailed) {
    r = detail::Exec(ctx, *pool_, "UPDATE migrations SET status = ?, completed_at = ? WHERE id = ?",
                     {status, Now(), id});
  } else {
    r = detail::Exec(ctx, *pool_, "UPDATE migrations SET status = ? WHERE id = ?", {status, id});
  }
  if (!r) return Wrap(std::move(r.error()), "set migration status");
  return {};
}

Result<> MetaDB::SetRunTimes(const Context& ctx, const std::string& id, double elapsed_seconds, double paused_seconds) {
  auto r = detail::Exec(ctx, *pool_, "UPDATE migrations SET elapsed_secs = ?, paused_secs = ? WHERE id = ?",
                        {elapsed_seconds, paused_seconds, id});
  if (!r) return Wrap(std::move(r.error()), "set run times");
  return {};
}

// Sets the failed status together with the text, so no reader sees a failed run without its reason
// and no separate status call is needed. It applies from any status, even completed.
Result<> MetaDB::SetMigrationError(const Context& ctx, const std::string& id, const std::string& error) {
  // The text often quotes a driver's message, which may quote a password.
  auto r = detail::Exec(ctx, *pool_, "UPDATE migrations SET status = ?, completed_at = ?, error = ? WHERE id = ?",
                        {adapters::kStatusFailed, Now(), ScrubSecrets(error), id});
  if (!r) return Wrap(std::move(r.error()), "set migration error");
  return {};
}

// Fails runs by status alone and cannot tell a leftover from a live one, so it has to run before
// this process starts an engine. Returns how many rows it changed; a second call finds none.
Result<int64_t> MetaDB::MarkInterruptedMigrations(const Context& ctx) {
  // Paused runs keep their status: no engine was working on them.
  auto r = detail::Exec(ctx, *pool_,
                        "UPDATE migrations SET status = ?, completed_at = ?, error = ? WHERE status IN (?, ?)",
                        {adapters::kStatusFailed, Now(), kInterrupted, adapters::kStatusPending,
                         adapters::kStatusInProgress});
  if (!r) return Wrap(std::move(r.error()), "mark interrupted migrations");
  return r;
}

// Replaces the stored settings as a whole with their JSON form, which GetRunState decodes. An
// unknown id changes nothing and succeeds.
Result<> MetaDB::SetRunSettings(const Context& ctx, const std::string& id, const adapters::TransferConfig& tc) {
  auto r = detail::Exec(ctx, *pool_, "UPDATE migrations SET transfer_config = ? WHERE id = ?",
                        {json::Dump(adapters::ToJSON(tc)), id});
  if (!r) return Wrap(std::move(r.error()), "set run settings");
  return {};
}

// Both values go in one statement, so a resumed run never reads a stage paired with the flag of
// another one.
Result<> MetaDB::SetRunStage(const Context& ctx, const std::string& id, const std::string& stage, bool native_schema) {
  auto r = detail::Exec(ctx, *pool_, "UPDATE migrations SET stage = ?, native_schema = ? WHERE id = ?",
                        {stage, detail::Flag(native_schema), id});
  if (!r) return Wrap(std::move(r.error()), "set run stage");
  return {};
}

// Collects what a resumed run needs. The row is read by position, so the SELECT order is fixed: 0
// settings, 1 stage, 2 flag. An unknown id is an error.
Result<RunState> MetaDB::GetRunState(const Context& ctx, const std::string& id) {
  auto state = detail::QueryOne<RunState>(
      ctx, *pool_, "SELECT transfer_config, stage, native_schema FROM migrations WHERE id = ?", {id},
      [](const Row& row) -> Result<RunState> {
        RunState rs;
        rs.stage = row.TextAt(1);
        rs.native_schema = row.IntAt(2) != 0;
        const std::string text = row.TextAt(0);
        // Empty text means that no settings were stored. It must return before the parser, since
        // empty input is not valid JSON, and it leaves transfer_config unset.
        if (text.empty()) return rs;
        auto parsed = json::Parse(text);
        if (!parsed) return Wrap(std::move(parsed.error()), "decode transfer_config");
        adapters::TransferConfig tc;
        // Decoded into a local first, so settings that fail halfway never reach the result.
        if (auto d = adapters::FromJSON(*parsed, tc); !d) return Wrap(std::move(d.error()), "decode transfer_config");
        rs.transfer_config = std::move(tc);
        return rs;
      });
  if (!state) return Wrap(std::move(state.error()), "get run state {}", id);
  return state;
}

// The status test is part of the UPDATE, so check and change cannot be separated: of two callers
// at once, the second finds the run pending and gets false. started_at is kept until the run
// enters in_progress again.
Result<bool> MetaDB::ReopenMigration(const Context& ctx, const std::string& id) {
  auto r = detail::Exec(ctx, *pool_,
                        "UPDATE migrations SET status = ?, error = '', completed_at = NULL WHERE id = ? AND status IN (?, ?)",
                        {adapters::kStatusPending, id, adapters::kStatusFailed, adapters::kStatusPaused});
  if (!r) return Wrap(std::move(r.error()), "reopen migration");
  // False covers both an unknown id and a status that may not be reopened; the caller cannot tell
  // them apart.
  return *r > 0;
}

Result<> MetaDB::DeleteMigration(const Context& ctx, const std::string& id) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Wrap(std::move(lease.error()), "delete migration begin tx");
  sqlite::Conn& conn = **lease;
  auto tx = sqlite::Transaction::Begin(conn);
  if (!tx) return Wrap(std::move(tx.error()), "delete migration begin tx");
  // The migration's statistics rows are left in place.
  if (auto r = detail::ExecOn(conn, "DELETE FROM checkpoints WHERE migration_id = ?", {id}); !r)
    return Wrap(std::move(r.error()), "delete checkpoints");
  if (auto r = detail::ExecOn(conn, "DELETE FROM table_verifications WHERE migration_id = ?", {id}); !r)
    return Wrap(std::move(r.error()), "delete table_verifications");
  if (auto r = detail::ExecOn(conn, "DELETE FROM migration_warnings WHERE migration_id = ?", {id}); !r)
    return Wrap(std::move(r.error()), "delete migration_warnings");
  if (auto r = detail::ExecOn(conn, "DELETE FROM migration_snapshots WHERE migration_id = ?", {id}); !r)
    return Wrap(std::move(r.error()), "delete migration_snapshots");
  if (auto r = detail::ExecOn(conn, "DELETE FROM migration_tables WHERE migration_id = ?", {id}); !r)
    return Wrap(std::move(r.error()), "delete migration_tables");
  if (auto r = detail::ExecOn(conn, "DELETE FROM migrations WHERE id = ?", {id}); !r)
    return Wrap(std::move(r.error()), "delete migration");
  return tx->Commit();
}

}  // namespace tavrin::state
