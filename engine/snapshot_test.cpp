// A live source, written while it is copied: every reader of a run shares one
// snapshot, so the copy is the source as it was at one instant.
//
// The source is a bank: accounts whose balances always sum to the same total,
// and a log of moves that explains every balance. The run is held at a page of
// each table (page_holds.h) once it has read part of them; meanwhile
// transactions move money from accounts already read to accounts not read
// yet, each logging its move; then the run goes on. A copy of one instant
// keeps the total and explains every balance; a copy that reads each page as
// the source is then (--no-snapshot) shows a total that never existed.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adapters/mysql/snapshot.h"
#include "clients/mysql/test_server.h"
#include "clients/postgres/test_server.h"
#include "core/temp_dir.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "engine/page_holds_test_support.h"
#include "engine/run_test_support.h"
#include "registry/registry.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using PgDatabase = clients::postgres::testing::TestDatabase;
using MyDatabase = clients::mysql::testing::TestDatabase;
using test::PageHoldFolder;

constexpr int kAccounts = 200;
constexpr int64_t kOpening = 1000;
constexpr int kLoggedMoves = 60;
constexpr int kBatch = 10;

// One side of a copy, whatever its engine: how a project reaches it, and how
// the test writes to it and asks it.
struct Side {
  std::string engine;
  adapters::ConnectionConfig config;
  // Runs the statements as one transaction.
  std::function<void(const std::vector<std::string>&)> transaction;
  std::function<std::string(const std::string&)> scalar;
};

Side postgresSide(const PgDatabase& db) {
  return {"postgres", {.type = "postgres", .dsn = db.url()},
          [&db](const std::vector<std::string>& sql) {
            std::string all = "BEGIN; ";
            for (const auto& s : sql) all += s + "; ";
            db.Exec(all + "COMMIT");
          },
          [&db](const std::string& sql) { return db.Scalar(sql); }};
}

Side mysqlSide(const MyDatabase& db) {
  auto config = registry::ParseConnectionString(db.url());
  EXPECT_TRUE(config) << config.error().message();
  return {"mysql", config.value_or(adapters::ConnectionConfig{}),
          [&db](const std::vector<std::string>& sql) {
            auto conn = clients::mysql::Conn::Open(Context::Background(), db.args());
            ASSERT_TRUE(conn) << conn.error().message();
            // A writer the snapshot's lock still kept out would fail here
            // rather than wait for the run, which waits for it.
            ASSERT_TRUE((*conn)->Exec("SET SESSION lock_wait_timeout = 10"));
            ASSERT_TRUE((*conn)->Exec("START TRANSACTION"));
            for (const auto& s : sql) {
              auto r = (*conn)->Exec(s);
              ASSERT_TRUE(r) << r.error().message() << "\n" << s;
            }
            ASSERT_TRUE((*conn)->Exec("COMMIT"));
          },
          [&db](const std::string& sql) { return db.Scalar(sql); }};
}

Side sqliteSide(const std::string& path) {
  return {"sqlite", {.type = "sqlite", .database = path},
          [path](const std::vector<std::string>& sql) {
            std::string all = "BEGIN; ";
            for (const auto& s : sql) all += s + "; ";
            test::Exec(path, all + "COMMIT");
          },
          [path](const std::string& sql) { return test::SqliteScalar(path, sql); }};
}

std::string moveSql(int id, int src, int dst, int64_t amount) {
  return fmt::format("INSERT INTO moves VALUES ({}, {}, {}, {})", id, src, dst, amount);
}

// The bank as it stands before the copy: kLoggedMoves moves, applied.
void openBank(const Side& source) {
  std::vector<int64_t> balance(kAccounts + 1, kOpening);
  std::vector<std::string> sql = {
      "CREATE TABLE accounts (id INTEGER PRIMARY KEY, balance BIGINT NOT NULL)",
      "CREATE TABLE moves (id INTEGER PRIMARY KEY, src INTEGER NOT NULL, dst INTEGER NOT NULL, amount BIGINT NOT NULL)"};
  for (int m = 1; m <= kLoggedMoves; ++m) {
    const int src = 1 + (m * 7) % kAccounts, dst = 1 + (m * 13 + 5) % kAccounts;
    balance[src] -= m;
    balance[dst] += m;
    sql.push_back(moveSql(m, src, dst, m));
  }
  std::string values;
  for (int a = 1; a <= kAccounts; ++a) values += fmt::format("{}({}, {})", a > 1 ? ", " : "", a, balance[a]);
  sql.push_back("INSERT INTO accounts VALUES " + values);
  source.transaction(sql);
}

// Moves made while the run is held: from the accounts of each half's first
// two pages, which some reader has read by then, to those of each half's
// last page, which none has.
void moveWhileHeld(const Side& source) {
  for (int i = 0; i < 40; ++i) {
    const int src = i < 20 ? 1 + i : 101 + (i - 20);
    const int dst = (i % 20) < 10 ? 91 + (i % 10) : 191 + (i % 10);
    source.transaction({fmt::format("UPDATE accounts SET balance = balance - 7 WHERE id = {}", src),
                        fmt::format("UPDATE accounts SET balance = balance + 7 WHERE id = {}", dst),
                        moveSql(kLoggedMoves + 1 + i, src, dst, 7)});
  }
}

// What a copy of the bank holds: its total, the balances its log does not
// explain, and its logged moves.
struct Books {
  std::string total, unexplained, moves;
};
// The books of the bank as it was before the moves made while the run held.
void expectBooksOfTheStart(const Books& copy) {
  EXPECT_EQ(copy.total, std::to_string(kAccounts * kOpening));
  EXPECT_EQ(copy.unexplained, "0");
  EXPECT_EQ(copy.moves, std::to_string(kLoggedMoves));
}
Books books(const Side& side) {
  return {side.scalar("SELECT SUM(balance) FROM accounts"),
          side.scalar("SELECT COUNT(*) FROM accounts a WHERE a.balance <> 1000 "
                      "+ COALESCE((SELECT SUM(amount) FROM moves WHERE dst = a.id), 0) "
                      "- COALESCE((SELECT SUM(amount) FROM moves WHERE src = a.id), 0)"),
          side.scalar("SELECT COUNT(*) FROM moves")};
}

struct Mode {
  const char* what;
  adapters::TransferConfig transfer;
};
// Two tables at once, each read page by page with the next page sent ahead;
// by key-range segments; by a reader that runs pages ahead of the writes.
const Mode kModes[] = {
    {"table workers", {.batch_size = kBatch, .table_workers = 2}},
    {"segment workers", {.batch_size = kBatch, .table_workers = 2, .segment_workers = 2}},
    {"pipelined", {.batch_size = kBatch, .table_workers = 2, .async_pipeline = true}},
};

struct Outcome {
  std::string error;
  std::vector<adapters::RunSnapshot> snapshots;
};

// The pages the run holds at: each table's, counted from 1.
using Holds = std::vector<std::pair<std::string, int64_t>>;
const Holds kBothTables = {{"accounts", 3}, {"moves", 2}};

// Copies the bank from `source` to `target` while `write` (by default
// moveWhileHeld) writes to the source at the held pages.
Outcome copyWhileWritten(const fs::path& dir, const Side& source, const Side& target,
                         adapters::TransferConfig transfer, const Holds& at = kBothTables,
                         std::function<void()> write = {}) {
  if (!write) write = [&source] { moveWhileHeld(source); };
  Outcome out;
  auto db = state::MetaDB::Open((dir / ("state-" + *NewUUID() + ".db")).string());
  if (!db) return {db.error().message()};
  auto made = test::StoreNewRun(**db, source.config, target.config, std::move(transfer));
  if (!made) return {made.error().message()};
  const adapters::Migration& m = made->migration;
  Engine engine(m.id, made->project, db->get(), std::make_shared<Channel<ProgressEvent>>(1 << 14),
                std::make_shared<Channel<Signal>>(1), std::make_shared<Channel<Signal>>(1));
  const PageHoldFolder holds(dir / ("holds-" + m.id));
  engine.HoldPagesAt(holds.path());
  for (const auto& [table, page] : at) holds.Hold(table, page);
  Result<> ran;
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
    std::jthread run([&] { ran = engine.Run(ctx); });
    bool held = true;
    for (const auto& hold : at) held = held && holds.WaitHeld(hold.first);
    EXPECT_TRUE(held) << "the run did not reach its holds";
    if (held) write();
    for (const auto& hold : at) holds.Release(hold.first);
  }
  if (!ran) out.error = ran.error().message();
  if (auto s = (*db)->GetRunSnapshots(Context::Background(), m.id)) out.snapshots = std::move(*s);
  return out;
}

// What a test checks of a snapshot of its source's engine besides the copy.
using SnapshotCheck = std::function<void(const Side& source, const adapters::RunSnapshot&)>;

// Both halves of the test against each target, for one source.
void copiesOfOneInstant(const std::function<Side()>& make_source, const SnapshotCheck& check = {}) {
  const TempDir dir("tavrin-snapshot");
  struct Target {
    const char* name;
    std::function<Side()> make;
  };
  std::vector<std::unique_ptr<PgDatabase>> pg;
  std::vector<std::unique_ptr<MyDatabase>> my;
  int files = 0;
  const std::vector<Target> targets = {
      {"postgres", [&] { return postgresSide(*pg.emplace_back(std::make_unique<PgDatabase>())); }},
      {"mysql", [&] { return mysqlSide(*my.emplace_back(std::make_unique<MyDatabase>())); }},
      {"sqlite", [&] { return sqliteSide((dir.path() / fmt::format("copy{}.db", ++files)).string()); }},
  };
  for (const auto& mode : kModes) {
    for (const auto& t : targets) {
      SCOPED_TRACE(fmt::format("{} into {}", mode.what, t.name));
      const Side source = make_source(), target = t.make();
      openBank(source);
      auto transfer = mode.transfer;
      transfer.validate = true;  // the copy compares equal with the source as of the snapshot
      const Outcome out = copyWhileWritten(dir.path(), source, target, transfer);
      ASSERT_EQ(out.error, "");
      expectBooksOfTheStart(books(target));
      ASSERT_EQ(out.snapshots.size(), 1u);
      EXPECT_EQ(out.snapshots[0].mode, adapters::kSnapshotShared);
      EXPECT_TRUE(out.snapshots[0].taken_at.has_value());
      EXPECT_GT(out.snapshots[0].held_seconds, 0);
      if (check) check(source, out.snapshots[0]);
      // Meanwhile the source moved on.
      EXPECT_EQ(books(source).moves, std::to_string(kLoggedMoves + 40));
    }
    // The same copy read page by page as the source is then.
    SCOPED_TRACE(fmt::format("{} without a snapshot", mode.what));
    const Side source = make_source(), target = targets[2].make();
    openBank(source);
    auto transfer = mode.transfer;
    transfer.snapshot = false;
    const Outcome out = copyWhileWritten(dir.path(), source, target, transfer);
    ASSERT_EQ(out.error, "");
    EXPECT_NE(books(target).total, std::to_string(kAccounts * kOpening));
    ASSERT_EQ(out.snapshots.size(), 1u);
    EXPECT_EQ(out.snapshots[0].mode, adapters::kSnapshotNone);
  }
}

TEST(Snapshot, CopyOfAPostgresSourceIsOfOneInstant) {
  TAVRIN_REQUIRE_POSTGRES();
  TAVRIN_REQUIRE_MYSQL();
  std::vector<std::unique_ptr<PgDatabase>> sources;
  copiesOfOneInstant([&] { return postgresSide(*sources.emplace_back(std::make_unique<PgDatabase>())); });
}

// The readers of a MySQL source start their snapshots while the tables are
// held still, then the lock goes (the moves made while the run is held would
// wait for it otherwise), and the binary log's position of that instant is
// recorded: from it on the log holds exactly the moves made during the copy.
TEST(Snapshot, CopyOfAMysqlSourceIsOfOneInstant) {
  TAVRIN_REQUIRE_POSTGRES();
  TAVRIN_REQUIRE_MYSQL();
  std::vector<std::unique_ptr<MyDatabase>> sources;
  copiesOfOneInstant([&] { return mysqlSide(*sources.emplace_back(std::make_unique<MyDatabase>())); },
                     [&](const Side& source, const adapters::RunSnapshot& s) {
                       EXPECT_EQ(s.engine, "mysql");
                       EXPECT_GT(s.writers_held_seconds, 0);
                       EXPECT_TRUE(s.tables_outside.empty());
                       auto at = adapters::mysql::ParseBinlogPosition(s.position);
                       ASSERT_TRUE(at && !at->file.empty()) << s.position;
                       EXPECT_FALSE(at->gtid.empty()) << s.position;
                       // Counted by the table maps of the moves' inserts.
                       auto conn = clients::mysql::Conn::Open(Context::Background(),
                                                              clients::mysql::testing::ServerArgs());
                       ASSERT_TRUE(conn) << conn.error().message();
                       auto events = (*conn)->Query(
                           fmt::format("SHOW BINLOG EVENTS IN '{}' FROM {}", at->file, at->offset));
                       ASSERT_TRUE(events) << events.error().message();
                       const std::string moves = sources.back()->name() + ".moves)";
                       int logged = 0;
                       while (events->Next())
                         logged += events->Get(2) == "Table_map" && events->Get(5).ends_with(moves);
                       EXPECT_EQ(logged, 40) << "moves logged after the snapshot's position";
                       (void)source;
                     });
}

// An account without the right to hold the tables still gets one reader's
// snapshot for every read of the run, says so, and the copy is still of one
// instant. A table of an engine without transactions is named: the snapshot
// cannot hold it.
TEST(Snapshot, WithoutTheLockRightOneReaderReadsEveryTable) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase db;
  ASSERT_TRUE(db.created()) << db.error();
  const std::string user = "snap" + db.name().substr(db.name().size() - 8);
  db.Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw'");
  db.Exec("GRANT ALL ON " + db.name() + ".* TO '" + user + "'@'%'");
  Side source = mysqlSide(db);
  openBank(source);
  db.Exec("CREATE TABLE hits (id INT PRIMARY KEY) ENGINE=MyISAM");
  db.Exec("INSERT INTO hits VALUES (1), (2)");
  auto as_user = registry::ParseConnectionString(fmt::format("mysql://{}:pw@{}/{}", user,
                                                             clients::mysql::testing::ServerHostPort(), db.name()));
  ASSERT_TRUE(as_user) << as_user.error().message();
  source.config = *as_user;

  // What a preflight says, before any run.
  auto adapter = registry::NewSource("mysql");
  ASSERT_TRUE(adapter);
  ASSERT_TRUE((*adapter)->Connect(Context::Background(), source.config));
  auto plan = (*adapter)->Capabilities().snapshot->PlanSnapshot(Context::Background());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->mode, adapters::kSnapshotOneReader);
  EXPECT_EQ(plan->tables_outside, std::vector<std::string>{"hits"});
  (void)(*adapter)->Close();

  const TempDir dir("tavrin-snapshot");
  const Side target = sqliteSide(dir.File("copy.db"));
  // One table worker: the tables are read one after another through the one
  // reader, the log after the moves were made.
  const Outcome out = copyWhileWritten(dir.path(), source, target, {.batch_size = kBatch, .validate = true},
                                       {{"accounts", 3}});
  ASSERT_EQ(out.error, "");
  expectBooksOfTheStart(books(target));
  ASSERT_EQ(out.snapshots.size(), 1u);
  const auto& s = out.snapshots[0];
  EXPECT_EQ(s.mode, adapters::kSnapshotOneReader);
  EXPECT_EQ(s.writers_held_seconds, 0) << "no lock was taken";
  EXPECT_EQ(s.tables_outside, std::vector<std::string>{"hits"});
  ASSERT_FALSE(s.notes.empty());
  EXPECT_NE(s.notes[0].find("RELOAD"), std::string::npos) << s.notes[0];
  EXPECT_FALSE(s.position.empty()) << "the position of one reader's snapshot is known too";
}

// A SQLite source is read through one read transaction. In rollback-journal
// mode it keeps the file's writers from committing until the copy ends; in
// WAL mode they go on, and the copy, also into SQLite where the target reads
// the source file itself, sees none of their commits.
TEST(Snapshot, CopyOfASqliteSourceIsOfOneInstant) {
  TAVRIN_REQUIRE_POSTGRES();
  const TempDir dir("tavrin-snapshot");
  int files = 0;
  auto sqliteFile = [&](bool wal) {
    const Side side = sqliteSide(dir.File(fmt::format("bank{}.db", ++files)));
    if (wal) test::Exec(side.config.database, "PRAGMA journal_mode = WAL");
    return side;
  };
  std::vector<std::unique_ptr<PgDatabase>> pg;
  const adapters::TransferConfig two_tables{.batch_size = kBatch, .table_workers = 2, .validate = true};
  for (const bool wal : {false, true}) {
    for (const bool into_sqlite : {true, false}) {
      SCOPED_TRACE(fmt::format("{} into {}", wal ? "WAL" : "rollback journal", into_sqlite ? "sqlite" : "postgres"));
      const Side source = sqliteFile(wal);
      openBank(source);
      const Side target = into_sqlite ? sqliteSide(dir.File(fmt::format("copy{}.db", ++files)))
                                      : postgresSide(*pg.emplace_back(std::make_unique<PgDatabase>()));
      std::function<void()> write = [&] { moveWhileHeld(source); };
      if (!wal) {
        // A writer meets the copy's read lock: its commit waits, and gives up
        // after its busy timeout.
        write = [&] {
          auto conn = clients::sqlite::Conn::Open(source.config.database, 200);
          ASSERT_TRUE(conn);
          auto r = (*conn)->Exec("BEGIN; UPDATE accounts SET balance = balance - 7 WHERE id = 1; COMMIT");
          ASSERT_FALSE(r) << "a writer committed while the copy held its read transaction";
          EXPECT_NE(r.error().message().find("locked"), std::string::npos) << r.error().message();
        };
      }
      const Outcome out = copyWhileWritten(dir.path(), source, target, two_tables, kBothTables, write);
      ASSERT_EQ(out.error, "");
      expectBooksOfTheStart(books(target));
      ASSERT_EQ(out.snapshots.size(), 1u);
      EXPECT_EQ(out.snapshots[0].mode, adapters::kSnapshotOneReader);
      ASSERT_EQ(out.snapshots[0].notes.size(), 1u);
      EXPECT_NE(out.snapshots[0].notes[0].find(wal ? "WAL" : "rollback journal"), std::string::npos);
      EXPECT_EQ(books(source).moves, std::to_string(wal ? kLoggedMoves + 40 : kLoggedMoves));
    }
  }
  // Without the snapshot a WAL file's writers show through, also where the
  // target reads the rows from the source file itself.
  const Side source = sqliteFile(true), target = sqliteSide(dir.File("unheld.db"));
  openBank(source);
  auto transfer = two_tables;
  transfer.snapshot = false;
  transfer.validate = false;
  ASSERT_EQ(copyWhileWritten(dir.path(), source, target, transfer).error, "");
  EXPECT_NE(books(target).total, std::to_string(kAccounts * kOpening));
}

}  // namespace
}  // namespace tavrin::engine
