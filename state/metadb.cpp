#include "state/metadb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

namespace tavrin::state {
namespace {

namespace sqlite = clients::sqlite;

// The whole schema, run as one batch on every opening. Each statement is
// CREATE ... IF NOT EXISTS, so an existing file keeps its tables as they are;
// the column names, their order, types and defaults must stay exactly as they
// are because whole rows are read back by column name and a file written by
// one build must open in another. Foreign keys are not enforced (SQLite's
// default), so the REFERENCES clauses only document the relations.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT UNIQUE NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    source_config TEXT NOT NULL,
    target_config TEXT NOT NULL,
    transfer_config TEXT NOT NULL DEFAULT '{}',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS migrations (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id),
    status TEXT NOT NULL DEFAULT 'pending',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    started_at DATETIME,
    completed_at DATETIME,
    error TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS migration_tables (
    migration_id TEXT NOT NULL REFERENCES migrations(id),
    table_name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    rows_total INTEGER NOT NULL DEFAULT 0,
    rows_transferred INTEGER NOT NULL DEFAULT 0,
    started_at DATETIME,
    completed_at DATETIME,
    PRIMARY KEY (migration_id, table_name)
);

CREATE TABLE IF NOT EXISTS table_verifications (
    migration_id TEXT NOT NULL REFERENCES migrations(id),
    table_name TEXT NOT NULL,
    status TEXT NOT NULL,
    source_rows INTEGER NOT NULL DEFAULT 0,
    target_rows INTEGER NOT NULL DEFAULT 0,
    detail TEXT NOT NULL DEFAULT '',
    checked_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (migration_id, table_name)
);

CREATE TABLE IF NOT EXISTS migration_warnings (
    migration_id TEXT NOT NULL REFERENCES migrations(id),
    warning TEXT NOT NULL,
    UNIQUE (migration_id, warning)
);

CREATE TABLE IF NOT EXISTS migration_snapshots (
    migration_id TEXT NOT NULL REFERENCES migrations(id),
    run INTEGER NOT NULL,
    engine TEXT NOT NULL DEFAULT '',
    mode TEXT NOT NULL DEFAULT 'none',
    taken_at DATETIME,
    held_secs REAL NOT NULL DEFAULT 0,
    writers_held_secs REAL NOT NULL DEFAULT 0,
    position TEXT NOT NULL DEFAULT '',
    tables_outside TEXT NOT NULL DEFAULT '',
    notes TEXT NOT NULL DEFAULT '',
    resumed INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (migration_id, run)
);

CREATE TABLE IF NOT EXISTS project_tables (
    project_id TEXT NOT NULL,
    table_name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'not_started',
    rows_transferred INTEGER NOT NULL DEFAULT 0,
    rows_total INTEGER NOT NULL DEFAULT 0,
    last_migration_id TEXT,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (project_id, table_name)
);

CREATE TABLE IF NOT EXISTS checkpoints (
    migration_id TEXT NOT NULL REFERENCES migrations(id),
    table_name TEXT NOT NULL,
    batch_id INTEGER NOT NULL,
    last_pk TEXT NOT NULL DEFAULT '',
    rows_in_batch INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (migration_id, table_name, batch_id)
);

CREATE TABLE IF NOT EXISTS schema_plans (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    collection TEXT NOT NULL,
    field_name TEXT NOT NULL,
    pg_column TEXT NOT NULL DEFAULT '',
    pg_type TEXT NOT NULL DEFAULT '',
    strategy TEXT NOT NULL,
    is_pk INTEGER NOT NULL DEFAULT 0,
    nullable INTEGER NOT NULL DEFAULT 1,
    overridden INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (project_id, collection, field_name)
);

CREATE TABLE IF NOT EXISTS migration_stats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    migration_id TEXT NOT NULL REFERENCES migrations(id) ON DELETE CASCADE,
    timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    elapsed_secs REAL NOT NULL DEFAULT 0,
    phase TEXT NOT NULL DEFAULT '',
    rows_total INTEGER NOT NULL DEFAULT 0,
    rows_transferred INTEGER NOT NULL DEFAULT 0,
    rate_per_sec REAL NOT NULL DEFAULT 0,
    read_rate REAL NOT NULL DEFAULT 0,
    write_rate REAL NOT NULL DEFAULT 0,
    tables_total INTEGER NOT NULL DEFAULT 0,
    tables_done INTEGER NOT NULL DEFAULT 0,
    tables_failed INTEGER NOT NULL DEFAULT 0,
    tasks INTEGER NOT NULL DEFAULT 0,
    mem_alloc_mb REAL NOT NULL DEFAULT 0,
    mem_sys_mb REAL NOT NULL DEFAULT 0,
    cpu_percent REAL NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_migration_stats_migration_id ON migration_stats(migration_id);
)sql";

// The file holds every project's credentials, so when it does not exist yet it
// is created readable and writable by its owner only, before SQLite creates it
// with its default bits. An existing file keeps its mode. Any failure here
// (missing directory, no permission) is left for SQLite to report in its own
// words when the schema batch first touches the file.
void createPrivateFile(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A store made by an older version may be readable by others; it holds
    // the projects' passwords.
    if (errno == EEXIST) (void)::chmod(path.c_str(), 0600);
    return;
  }
  (void)::fchmod(fd, 0600);  // exactly 0600 whatever the umask
  ::close(fd);
}

// Adds one column to an existing table unless it is there already. The table
// and definition are fixed texts of this file, never outside input.
Result<> addColumnIfMissing(sqlite::Conn& conn, std::string_view table, std::string_view definition) {
  auto r = conn.Exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(definition));
  if (!r && r.error().message().find("duplicate column name") != std::string::npos) return {};
  return r;
}

// Creates or completes the schema.
Result<> migrate(sqlite::Pool& pool) {
  auto lease = pool.Acquire(Context::Background());
  if (!lease) return Unexpected(std::move(lease.error()));
  sqlite::Conn& conn = **lease;
  if (auto r = conn.Exec(kSchema); !r) return r;
  if (auto r = addColumnIfMissing(conn, "migrations", "schema_plan TEXT NOT NULL DEFAULT ''"); !r) return r;
  if (auto r = addColumnIfMissing(conn, "migrations", "kind TEXT NOT NULL DEFAULT 'migrate'"); !r) return r;
  // What a resumed run needs of the run it continues: its settings, how far
  // its phases got, and per table the target's rows before the run wrote any.
  if (auto r = addColumnIfMissing(conn, "migrations", "transfer_config TEXT NOT NULL DEFAULT ''"); !r) return r;
  if (auto r = addColumnIfMissing(conn, "migrations", "stage TEXT NOT NULL DEFAULT ''"); !r) return r;
  if (auto r = addColumnIfMissing(conn, "migrations", "native_schema INTEGER NOT NULL DEFAULT 0"); !r) return r;
  if (auto r = addColumnIfMissing(conn, "migration_tables", "target_rows_before INTEGER NOT NULL DEFAULT -1"); !r)
    return r;
  // Whether the latest analysis of a collection saw the field of a plan row.
  if (auto r = addColumnIfMissing(conn, "schema_plans", "seen INTEGER NOT NULL DEFAULT 1"); !r) return r;
  // A migration's running and paused time, over all its runs.
  if (auto r = addColumnIfMissing(conn, "migrations", "elapsed_secs REAL NOT NULL DEFAULT 0"); !r) return r;
  if (auto r = addColumnIfMissing(conn, "migrations", "paused_secs REAL NOT NULL DEFAULT 0"); !r) return r;
  // Values a table's copy wrote other than as read (a zero date as NULL, ...).
  if (auto r = addColumnIfMissing(conn, "migration_tables", "values_changed INTEGER NOT NULL DEFAULT 0"); !r)
    return r;
  // Write-ahead logging lets the statistics and API readers run while table
  // workers write progress and checkpoints, and lets writers commit without
  // waiting for readers. The mode is kept in the file and every SQLite since
  // 3.7 reads it. It is a speed setting only: where the file system cannot
  // support it SQLite keeps its rollback journal, and the store is correct in
  // either mode, so a failure to switch is not an error.
  (void)conn.Exec("PRAGMA journal_mode=WAL");
  return {};
}

}  // namespace

// How long a store write waits for the file's lock. Every table worker, the
// statistics saver and the API write to the store at once; on a loaded machine
// one of them can hold the lock past SQLite's usual 5 seconds, and a progress
// write that gives up fails the migration.
constexpr int kStoreBusyTimeoutMillis = 30000;

Result<std::unique_ptr<MetaDB>> MetaDB::Open(const std::string& path) {
  // Setting up the pool touches nothing on disk and cannot fail; the file is
  // first opened by the schema batch.
  auto pool = std::make_unique<sqlite::Pool>(sqlite::Conn::Options(path, kStoreBusyTimeoutMillis));
  createPrivateFile(path);
  if (auto r = migrate(*pool); !r) {
    pool->Close();
    return Wrap(std::move(r.error()), "state: schema migration");
  }
  return std::unique_ptr<MetaDB>(new MetaDB(std::move(pool), path));
}

bool MetaDB::IsOwnFile(const std::string& path) const {
  namespace fs = std::filesystem;
  if (path.empty() || path_.empty()) return false;
  std::error_code ec;
  const fs::path candidate = fs::weakly_canonical(path, ec);
  if (ec) return false;
  struct stat candidate_stat {};
  const bool candidate_exists = ::stat(path.c_str(), &candidate_stat) == 0;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string own = path_ + suffix;
    std::error_code own_ec;
    const fs::path own_canonical = fs::weakly_canonical(own, own_ec);
    if (!own_ec && own_canonical == candidate) return true;
    struct stat own_stat {};
    if (candidate_exists && ::stat(own.c_str(), &own_stat) == 0 && own_stat.st_dev == candidate_stat.st_dev &&
        own_stat.st_ino == candidate_stat.st_ino)
      return true;
  }
  return false;
}

MetaDB::~MetaDB() = default;

Result<> MetaDB::Close() {
  pool_->Close();
  return {};
}

}  // namespace tavrin::state
