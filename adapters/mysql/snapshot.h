// A MySQL (MariaDB) database as of one instant, read by several connections.
//
// InnoDB gives each transaction started WITH CONSISTENT SNAPSHOT a view of the
// data as of its start, but no later connection can join that view. So the
// readers are opened first, the tables are held still for an instant (FLUSH
// TABLES WITH READ LOCK, which keeps every writer out), every reader starts
// its snapshot inside that instant, and the lock is released at once: all of
// them then see the same committed data, and the binary log's position of
// that instant is where a change stream of the copy begins. The lock needs
// the RELOAD right; without it one reader takes its snapshot alone, and every
// read of the run goes through it. Tables of an engine without transactions
// (MyISAM, Aria, MEMORY, ...) are read as they are when read, snapshot or not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/mysql/mysql.h"

namespace tavrin::adapters::mysql {

// A position in the source's binary log: its file and the offset in it, and
// the server's GTID position (MariaDB's gtid_binlog_pos, MySQL's executed GTID
// set), empty where it keeps none.
struct BinlogPosition {
  std::string file;
  int64_t offset = 0;
  std::string gtid;

  // "<file>:<offset>", then " gtid=<gtid>" when there is one; empty when the
  // binary log is off.
  std::string Text() const;
};
// Reads Text's form back.
Result<BinlogPosition> ParseBinlogPosition(std::string_view text);

// The most connections a snapshot opens: further readers wait for one.
inline constexpr int64_t kMaxSnapshotReaders = 32;

// Readers that all read the database as of one instant.
struct ConsistentReaders {
  // Each inside its own consistent-snapshot transaction.
  std::vector<std::unique_ptr<my::Conn>> readers;
  // kSnapshotShared (under the lock) or kSnapshotOneReader (one reader, as
  // the account may not take the lock).
  std::string mode;
  Timestamp taken_at;
  double writers_held_seconds = 0;  // how long the lock kept writers out
  BinlogPosition position;
  std::vector<std::string> notes;
};

// Opens `count` readers (at most kMaxSnapshotReaders) from `pool`'s options
// and starts their snapshots at one instant, as described above.
Result<ConsistentReaders> OpenConsistentReaders(const Context& ctx, const my::Pool& pool, bool mariadb,
                                                int64_t count);

// The tables of the connection's database whose engine keeps no transactions,
// by name.
Result<std::vector<std::string>> NonTransactionalTables(my::Conn& conn);

// Whether the connection's account holds the RELOAD right that FLUSH TABLES
// WITH READ LOCK needs (globally, as the server lists it for the account).
Result<bool> CanLockTables(my::Conn& conn);

// What a run reads when the account may not take the lock.
inline constexpr const char* kOneReaderNote =
    "the account lacks the RELOAD right that FLUSH TABLES WITH READ LOCK needs, so every read of the run goes "
    "through one connection's snapshot: still one instant, but one reader at a time (GRANT RELOAD ON *.* lets "
    "every reader share it)";

}  // namespace tavrin::adapters::mysql
