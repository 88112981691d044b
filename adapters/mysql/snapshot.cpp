#include "adapters/mysql/snapshot.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/strings.h"

namespace tavrin::adapters::mysql {
namespace {

// How long the lock may wait for statements already running on the tables
// (a long query, a long transaction's DDL): every writer waits behind it
// meanwhile, so the snapshot gives up rather than keep them waiting.
constexpr int kLockWaitSeconds = 30;

constexpr const char* kStart = "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY";

bool lacksRight(const Error& e) {
  const std::string& m = e.message();
  return m.find("1227") != std::string::npos || m.find("RELOAD") != std::string::npos;
}

// The value of each row's second column by its first, from SHOW STATUS and
// SHOW MASTER STATUS alike.
Result<std::vector<std::pair<std::string, std::string>>> pairs(my::Conn& conn, const std::string& sql) {
  auto rows = conn.Query(sql);
  if (!rows) return Unexpected(std::move(rows.error()));
  std::vector<std::pair<std::string, std::string>> out;
  while (rows->Next()) out.emplace_back(std::string(rows->Get(0)), std::string(rows->Get(1)));
  return out;
}

// MariaDB keeps, per session, the binary log position its consistent snapshot
// was taken at, and can tell the GTID position there: no lock or right is
// needed to read them.
BinlogPosition mariadbPosition(my::Conn& conn) {
  BinlogPosition p;
  auto status = pairs(conn, "SHOW SESSION STATUS LIKE 'binlog_snapshot_%'");
  if (!status) return p;
  for (const auto& [name, value] : *status) {
    if (ToLower(name) == "binlog_snapshot_file") p.file = value;
    if (ToLower(name) == "binlog_snapshot_position") (void)ParseInt64(value, p.offset);
  }
  if (p.file.empty()) return {};
  if (auto gtid = conn.FirstRow(fmt::format("SELECT BINLOG_GTID_POS('{}', {})", conn.Escape(p.file), p.offset));
      gtid && *gtid && !(**gtid).empty() && (**gtid)[0])
    p.gtid = *(**gtid)[0];
  return p;
}

// MySQL's position, read while the lock holds the log still.
BinlogPosition masterPosition(my::Conn& conn) {
  BinlogPosition p;
  auto rows = conn.Query("SHOW MASTER STATUS");
  if (!rows || !rows->Next()) return p;
  p.file = std::string(rows->Get(0));
  (void)ParseInt64(rows->Get(1), p.offset);
  if (rows->ColumnCount() > 4) p.gtid = std::string(rows->Get(4));
  return p;
}

}  // namespace

std::string BinlogPosition::Text() const {
  if (file.empty()) return {};
  std::string out = fmt::format("{}:{}", file, offset);
  if (!gtid.empty()) out += " gtid=" + gtid;
  return out;
}

Result<BinlogPosition> ParseBinlogPosition(std::string_view text) {
  BinlogPosition p;
  if (text.empty()) return p;
  std::string_view head = text;
  if (auto space = text.find(' '); space != std::string_view::npos) {
    head = text.substr(0, space);
    std::string_view rest = text.substr(space + 1);
    if (!rest.starts_with("gtid=")) return Fail(ErrorKind::kInvalid, "binary log position {}: no gtid=", Quote(text));
    p.gtid = std::string(rest.substr(5));
  }
  const auto colon = head.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || !ParseInt64(head.substr(colon + 1), p.offset) ||
      p.offset < 0)
    return Fail(ErrorKind::kInvalid, "binary log position {}: not <file>:<offset>", Quote(text));
  p.file = std::string(head.substr(0, colon));
  return p;
}

Result<ConsistentReaders> OpenConsistentReaders(const Context& ctx, const my::Pool& pool, bool mariadb,
                                                int64_t count) {
  count = std::clamp<int64_t>(count, 1, kMaxSnapshotReaders);
  ConsistentReaders out;
  // Everything slow happens before the lock: connecting, and the isolation
  // level without which a consistent snapshot is none.
  auto open = [&]() -> Result<std::unique_ptr<my::Conn>> {
    auto conn = pool.OpenUnpooled(ctx);
    if (!conn) return Unexpected(std::move(conn.error()));
    if (auto r = (*conn)->Exec("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !r)
      return Unexpected(std::move(r.error()));
    return conn;
  };
  for (int64_t i = 0; i < count; ++i) {
    auto conn = open();
    if (!conn) return Wrap(std::move(conn.error()), "open snapshot reader");
    out.readers.push_back(std::move(*conn));
  }
  auto locker = pool.OpenUnpooled(ctx);
  if (!locker) return Wrap(std::move(locker.error()), "open snapshot lock");
  my::Conn& lock = **locker;
  if (auto r = lock.Exec(fmt::format("SET SESSION lock_wait_timeout = {}", kLockWaitSeconds)); !r)
    return Wrap(std::move(r.error()), "open snapshot lock");

  const auto start = std::chrono::steady_clock::now();
  out.taken_at = NowUTC();
  auto locked = lock.Exec("FLUSH TABLES WITH READ LOCK");
  if (!locked) {
    if (!lacksRight(locked.error()))
      return Wrap(std::move(locked.error()), "hold the tables still for the snapshot (FLUSH TABLES WITH READ LOCK)");
    // One reader's snapshot alone is still one instant.
    out.readers.resize(1);
    if (auto r = out.readers[0]->Exec(kStart); !r) return Wrap(std::move(r.error()), "start snapshot");
    out.mode = kSnapshotOneReader;
    out.notes.push_back(kOneReaderNote);
    if (mariadb) out.position = mariadbPosition(*out.readers[0]);
    return out;
  }
  Result<> started;
  for (auto& reader : out.readers) {
    if (auto r = reader->Exec(kStart); !r) {
      started = Unexpected(std::move(r.error()));
      break;
    }
  }
  if (started && !mariadb) out.position = masterPosition(lock);
  auto unlocked = lock.Exec("UNLOCK TABLES");
  out.writers_held_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!started) return Wrap(std::move(started.error()), "start snapshot");
  // Closing the connection releases the lock all the same.
  (void)unlocked;
  locker->reset();
  out.mode = kSnapshotShared;
  if (mariadb) out.position = mariadbPosition(*out.readers[0]);
  return out;
}

Result<std::vector<std::string>> NonTransactionalTables(my::Conn& conn) {
  auto rows = conn.Query(
      "SELECT t.TABLE_NAME FROM information_schema.TABLES t JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
      "WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_TYPE = 'BASE TABLE' AND e.TRANSACTIONS <> 'YES' "
      "ORDER BY t.TABLE_NAME");
  if (!rows) return Wrap(std::move(rows.error()), "list tables without transactions");
  std::vector<std::string> out;
  while (rows->Next()) out.emplace_back(rows->Get(0));
  return out;
}

Result<bool> CanLockTables(my::Conn& conn) {
  auto row = conn.FirstRow(
      "SELECT COUNT(*) FROM information_schema.USER_PRIVILEGES WHERE PRIVILEGE_TYPE = 'RELOAD' AND GRANTEE = "
      "CONCAT('''', SUBSTRING_INDEX(CURRENT_USER(), '@', 1), '''@''', SUBSTRING_INDEX(CURRENT_USER(), '@', -1), "
      "'''')");
  if (!row) return Unexpected(std::move(row.error()));
  return *row && !(**row).empty() && (**row)[0] && *(**row)[0] != "0";
}

}  // namespace tavrin::adapters::mysql
