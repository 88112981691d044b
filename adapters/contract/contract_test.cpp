// What the engine relies on from every relational engine's adapters, checked
// once against each engine's real server: paging returns every row exactly
// once (after a key, after a composite key, by offset without one), key-range
// reads keep their bounds, an empty table's key range is kNotFound, errors name
// their call and table, a batch is written whole or not at all, a repeated
// batch keeps one row per key, tables, indexes and constraints are created
// once, a write group's batches are committed together, and writers of one
// table may write at once.
// A cancelled run's calls fail as cancelled, also a read already waiting, and
// calls before Connect fail instead of crashing. A new
// engine instantiates this suite with an environment of its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/relational.h"
#include "adapters/mysql/mysql.h"
#include "adapters/mysql/test_fixture.h"
#include "adapters/postgres/postgres.h"
#include "adapters/sqlite/source.h"
#include "adapters/sqlite/sqlite.h"
#include "adapters/sqlite/target.h"
#include "clients/mysql/test_server.h"
#include "clients/postgres/test_server.h"
#include "core/temp_dir.h"

namespace tavrin::adapters {
namespace {

// A SQLite file in a temporary directory.
struct SqliteEnv {
  static void Require() {}
  SqliteEnv() { Exec("CREATE TABLE created_by_the_test (x int)"); }  // the file, for the source to open
  std::string Error() const { return ""; }
  ConnectionConfig Config() const { return {.type = "sqlite", .database = path}; }
  void Exec(const std::string& sql) const {
    sqlite::Pool pool(path);
    auto lease = pool.Acquire(Context::Background());
    ASSERT_TRUE(lease) << lease.error().message();
    auto r = (*lease)->Exec(sql);
    ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
  }
  static std::unique_ptr<SourceAdapter> NewSource() { return sqlite::NewSource(); }
  static std::unique_ptr<TargetAdapter> NewTarget() { return sqlite::NewTarget(); }
  // None: in WAL mode, which the target leaves this file in, no reader waits
  // for another session (the SQLite adapter's own tests hold a file in the
  // rollback-journal mode).
  std::unique_ptr<sqlite::Conn> HoldTable(const std::string&) const { return nullptr; }

  TempDir dir{"tavrin-contract-"};
  const std::string path = dir.File("contract.db");
};

struct PostgresEnv {
  static void Require() { TAVRIN_REQUIRE_POSTGRES(); }
  std::string Error() const { return db.error(); }
  ConnectionConfig Config() const { return {.type = "postgres", .dsn = db.url()}; }
  void Exec(const std::string& sql) const { db.Exec(sql); }
  static std::unique_ptr<SourceAdapter> NewSource() { return postgres::NewSource(); }
  static std::unique_ptr<TargetAdapter> NewTarget() { return postgres::NewTarget(); }
  // A session that keeps every other one out of the table until it ends.
  std::unique_ptr<clients::postgres::Conn> HoldTable(const std::string& table) const {
    auto conn = clients::postgres::Conn::Open(Context::Background(), db.url());
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return nullptr;
    auto r = (*conn)->Exec("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*conn);
  }

  clients::postgres::testing::TestDatabase db;
};

struct MysqlEnv {
  static void Require() { TAVRIN_REQUIRE_MYSQL(); }
  std::string Error() const { return db.error(); }
  ConnectionConfig Config() const { return mysql::testing::ConfigFor(db); }
  void Exec(const std::string& sql) const { db.Exec(sql); }
  static std::unique_ptr<SourceAdapter> NewSource() { return mysql::NewSource(); }
  static std::unique_ptr<TargetAdapter> NewTarget() { return mysql::NewTarget(); }
  // A session that keeps every other one out of the table until it ends.
  std::unique_ptr<clients::mysql::Conn> HoldTable(const std::string& table) const {
    auto conn = clients::mysql::Conn::Open(Context::Background(), db.args());
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return nullptr;
    auto r = (*conn)->Exec("LOCK TABLES " + table + " WRITE");
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*conn);
  }

  clients::mysql::testing::TestDatabase db;
};

template <class Env>
class AdapterContract : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::Require();
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = std::make_unique<Env>();
    ASSERT_EQ(env_->Error(), "");
    source_ = Env::NewSource();
    target_ = Env::NewTarget();
    auto s = source_->Connect(ctx_, env_->Config());
    ASSERT_TRUE(s) << s.error().message();
    auto t = target_->Connect(ctx_, env_->Config());
    ASSERT_TRUE(t) << t.error().message();
  }
  void TearDown() override {
    if (source_) (void)source_->Close();
    if (target_) (void)target_->Close();
    source_.reset();
    target_.reset();
    env_.reset();
  }

  // Inserts `n` rows made by `row(i)` (a VALUES tuple), 100 to a statement.
  template <class Row>
  void Fill(const std::string& table, int n, const Row& row) {
    for (int start = 1; start <= n; start += 100) {
      std::vector<std::string> tuples;
      for (int i = start; i < start + 100 && i <= n; ++i) tuples.push_back(row(i));
      env_->Exec(fmt::format("INSERT INTO {} VALUES {}", table, fmt::join(tuples, ", ")));
    }
  }

  // Every row of `table`, as the texts of `columns` joined, read a page of
  // `limit` rows at a time: after the last page's key where it has one, by
  // offset where it has none.
  std::vector<std::string> ReadAll(const std::string& table, const std::vector<std::string>& columns, int limit) {
    std::vector<std::string> out;
    BatchOptions opts;
    opts.limit = limit;
    for (int pages = 0; pages < 1000; ++pages) {
      auto b = source_->ReadBatch(ctx_, table, opts);
      EXPECT_TRUE(b) << b.error().message();
      if (!b || b->rows == 0) break;
      EXPECT_LE(b->rows, limit);
      for (int64_t r = 0; r < b->rows; ++r) {
        std::string id;
        for (const auto& c : columns) {
          const Value& v = b->Row(r)[static_cast<size_t>(b->ColumnIndex(c))];
          id += (v.kind() == ValueKind::kInt ? std::to_string(v.as_int())
                 : v.kind() == ValueKind::kUint ? std::to_string(v.as_uint())
                                                : v.as_string_like()) +
                "|";
        }
        out.push_back(id);
      }
      if (!b->last_key.empty()) {
        opts.after_key = b->last_key;
      } else {
        opts.offset += b->rows;
      }
    }
    return out;
  }

  int64_t Count(const std::string& table) {
    auto n = source_->GetRowCount(ctx_, table);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }

  static Batch Rows(int from, int to, bool null_at_end = false) {
    Batch b;
    b.columns = {"id", "name"};
    for (int i = from; i <= to; ++i) {
      auto row = b.AppendRow();
      row[0] = Value::Int(i);
      row[1] = null_at_end && i == to ? Value::MakeNull() : Value::Text(fmt::format("row {}", i));
    }
    return b;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<Env> env_;
  std::unique_ptr<SourceAdapter> source_;
  std::unique_ptr<TargetAdapter> target_;
};

using Engines = ::testing::Types<SqliteEnv, PostgresEnv, MysqlEnv>;
TYPED_TEST_SUITE(AdapterContract, Engines);

TYPED_TEST(AdapterContract, PagesReturnEveryRowExactlyOnce) {
  this->env_->Exec("CREATE TABLE single_key (id bigint PRIMARY KEY, v varchar(20))");
  this->env_->Exec("CREATE TABLE pair_key (a int NOT NULL, b varchar(10) NOT NULL, v int, PRIMARY KEY (a, b))");
  this->env_->Exec("CREATE TABLE no_key (v int, w varchar(10))");
  // Keys inserted out of order; the pair's second part sorts as text ("b10" < "b9").
  this->Fill("single_key", 250, [](int i) { return fmt::format("({}, 'v{}')", (i * 97) % 251, i); });
  this->Fill("pair_key", 250, [](int i) { return fmt::format("({}, 'b{}', {})", i % 7, i, i); });
  this->Fill("no_key", 250, [](int i) { return fmt::format("({}, 'w{}')", i % 3, i); });
  struct Case {
    const char* table;
    std::vector<std::string> columns;  // together, one row's identity
  };
  for (const Case& c : {Case{"single_key", {"id"}}, Case{"pair_key", {"a", "b"}}, Case{"no_key", {"w"}}}) {
    SCOPED_TRACE(c.table);
    const auto rows = this->ReadAll(c.table, c.columns, 40);
    EXPECT_EQ(rows.size(), 250u);
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), 250u);
  }
}

TYPED_TEST(AdapterContract, KeyRangesKeepTheirBoundsAndAnEmptyTableHasNone) {
  this->env_->Exec("CREATE TABLE ranged (id bigint PRIMARY KEY, v varchar(20))");
  this->env_->Exec("CREATE TABLE empty_t (id bigint PRIMARY KEY)");
  this->Fill("ranged", 100, [](int i) { return fmt::format("({}, 'v{}')", i * 10, i); });
  auto range = this->source_->GetPKRange(this->ctx_, "ranged", "id");
  ASSERT_TRUE(range) << range.error().message();
  EXPECT_EQ(*range, (std::pair<int64_t, int64_t>{10, 1000}));

  EXPECT_EQ(this->Count("ranged"), 100);

  struct Case {
    int64_t min, max;
    bool inclusive;
    int64_t limit, rows, last;
  };
  const Case cases[] = {
      {200, 300, true, 1000, 11, 300},
      {200, 300, false, 1000, 10, 290},
      {200, 300, true, 4, 4, 230},  // the limit stops a range part-way
      {1001, 2000, true, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << ".." << c.max << (c.inclusive ? " incl" : " excl"));
    BatchOptions opts{.limit = c.limit, .pk_col = "id", .pk_min = c.min, .pk_max = c.max, .pk_max_incl = c.inclusive};
    auto b = this->source_->ReadBatch(this->ctx_, "ranged", opts);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->rows, c.rows);
    EXPECT_EQ(b->last_int_key, c.last);
    EXPECT_TRUE(b->last_key.empty());
  }
  // A range read page by page, each continuing after the last key of the one
  // before, as a segment worker reads it.
  std::vector<int64_t> ids;
  BatchOptions opts{.limit = 4, .pk_col = "id", .pk_min = 200, .pk_max = 300, .pk_max_incl = true};
  for (int pages = 0; pages < 10 && opts.pk_min <= opts.pk_max; ++pages) {
    auto b = this->source_->ReadBatch(this->ctx_, "ranged", opts);
    ASSERT_TRUE(b) << b.error().message();
    if (b->rows == 0) break;
    for (int64_t r = 0; r < b->rows; ++r) ids.push_back(PkInt64(b->Row(r)[static_cast<size_t>(b->ColumnIndex("id"))]));
    opts.pk_min = b->last_int_key + 1;
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{200, 210, 220, 230, 240, 250, 260, 270, 280, 290, 300}));

  auto empty = this->source_->GetPKRange(this->ctx_, "empty_t", "id");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::kNotFound) << empty.error().message();
  EXPECT_EQ(empty.error().message(), "table empty_t is empty");
}

// Errors say which call failed on which table, whatever the engine's own words.
TYPED_TEST(AdapterContract, ErrorsNameTheCallAndTheTable) {
  this->env_->Exec("CREATE TABLE texts (k varchar(10) PRIMARY KEY)");
  this->env_->Exec("INSERT INTO texts VALUES ('a')");
  auto text = this->source_->GetPKRange(this->ctx_, "texts", "k");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ErrorKind::kInvalid);
  EXPECT_TRUE(text.error().message().starts_with("pk range(texts.k): ")) << text.error().message();
  auto count = this->source_->GetRowCount(this->ctx_, "nope");
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().message().starts_with("count(nope): ")) << count.error().message();
  auto read = this->source_->ReadBatch(this->ctx_, "nope", BatchOptions{.limit = 10});
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("read batch from nope: ")) << read.error().message();
  auto write = this->target_->WriteBatch(this->ctx_, "nope", this->Rows(1, 2));
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().message().find("nope"), std::string::npos) << write.error().message();
}

TYPED_TEST(AdapterContract, ABatchIsWrittenWholeOrNotAtAll) {
  const TableSchema schema{"people", {{"id", "bigint", false, true}, {"name", "varchar(40)", false}}};
  ASSERT_TRUE(this->target_->CreateTable(this->ctx_, schema));
  // The batch's last row breaks NOT NULL: none of its rows stays.
  auto bad = this->target_->WriteBatch(this->ctx_, "people", this->Rows(1, 300, /*null_at_end=*/true));
  ASSERT_FALSE(bad);
  EXPECT_EQ(this->Count("people"), 0);
  auto good = this->target_->WriteBatch(this->ctx_, "people", this->Rows(1, 300));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(this->Count("people"), 300);
  // Rows already there: the batch is written again without a duplicate, and
  // a stored row takes the batch's values.
  Batch again = this->Rows(251, 350);
  again.Row(0)[1] = Value::Text("renamed");
  ASSERT_TRUE(this->target_->WriteBatch(this->ctx_, "people", again));
  EXPECT_EQ(this->Count("people"), 350);
  EXPECT_EQ(this->ReadAll("people", {"id", "name"}, 1000)[250], "251|renamed|");
  EXPECT_TRUE(this->target_->WriteBatch(this->ctx_, "people", Batch{}));
}

// Which rows a repeated batch adds: none where a key names them (also a key
// that is every column), all of them without a key. A column only later rows
// of a batch hold is written for them, NULL for the rows that lack it.
TYPED_TEST(AdapterContract, RepeatedBatchesKeepOneRowPerKey) {
  const TableSchema heap{"heap", {{"n", "bigint", true}, {"note", "varchar(10)", true}}};
  const TableSchema pairs{"pairs", {{"a", "bigint", false, true}, {"b", "bigint", false, true}}};
  ASSERT_TRUE(this->target_->CreateTable(this->ctx_, heap));
  ASSERT_TRUE(this->target_->CreateTable(this->ctx_, pairs));
  Batch loose;
  loose.columns = {"n", "note"};
  for (int i = 0; i < 3; ++i) {
    auto row = loose.AppendRow();
    row[0] = Value::Int(i);
    row[1] = i == 2 ? Value::Text("late") : Value();
  }
  Batch keyed;
  keyed.columns = {"a", "b"};
  for (int i = 0; i < 3; ++i) {
    auto row = keyed.AppendRow();
    row[0] = Value::Int(1);
    row[1] = Value::Int(i);
  }
  for (int round = 0; round < 2; ++round) {
    auto h = this->target_->WriteBatch(this->ctx_, "heap", loose);
    ASSERT_TRUE(h) << h.error().message();
    auto p = this->target_->WriteBatch(this->ctx_, "pairs", keyed);
    ASSERT_TRUE(p) << p.error().message();
  }
  EXPECT_EQ(this->Count("heap"), 6);
  EXPECT_EQ(this->Count("pairs"), 3);
  std::vector<std::string> notes;
  auto b = this->source_->ReadBatch(this->ctx_, "heap", BatchOptions{.limit = 10});
  ASSERT_TRUE(b) << b.error().message();
  for (int64_t r = 0; r < b->rows; ++r) {
    const Value& v = b->Row(r)[static_cast<size_t>(b->ColumnIndex("note"))];
    notes.push_back(v.is_nullish() ? "-" : v.as_string_like());
  }
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"-", "-", "-", "-", "late", "late"}));
}

// A table, its indexes and its constraints are created once: asked again,
// each is left as it is. Index names are the table's own: two tables may
// each have an index of the same name.
TYPED_TEST(AdapterContract, TablesIndexesAndConstraintsAreCreatedOnce) {
  const TableSchema parent{"parent", {{"id", "bigint", false, true}}};
  TableSchema child{"child", {{"id", "bigint", false, true}, {"parent_id", "bigint", true}, {"code", "varchar(10)", true}}};
  child.indexes = {{"ix_code", {"code"}, false}, {"uq_parent_code", {"parent_id", "code"}, true}};
  child.foreign_keys = {{"child_parent_fk", {"parent_id"}, "parent", {"id"}, "CASCADE", "NO ACTION"}};
  child.checks = {{"child_id_positive", "id > 0"}};
  TableSchema other{"other", {{"id", "bigint", false, true}, {"code", "varchar(10)", true}}};
  other.indexes = {{"ix_code", {"code"}, false}};
  for (int round = 0; round < 2; ++round) {
    for (const TableSchema* t : std::vector<const TableSchema*>{&parent, &child, &other}) {
      auto r = this->target_->CreateTable(this->ctx_, *t);
      ASSERT_TRUE(r) << r.error().message();
      r = this->target_->CreateIndexes(this->ctx_, t->name, t->indexes);
      ASSERT_TRUE(r) << r.error().message();
    }
    auto r = this->target_->CreateConstraints(this->ctx_, "child", child.foreign_keys, child.checks);
    ASSERT_TRUE(r) << r.error().message();
  }
  auto read = this->source_->GetSchema(this->ctx_, "child");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->PrimaryKey(), std::vector<std::string>{"id"});
  ASSERT_EQ(read->indexes.size(), 2u);
  ASSERT_EQ(read->foreign_keys.size(), 1u);
  EXPECT_EQ(read->foreign_keys[0].ref_table, "parent");
  EXPECT_EQ(read->foreign_keys[0].on_delete, "CASCADE");
  EXPECT_EQ(read->checks.size(), 1u);
  auto side = this->source_->GetSchema(this->ctx_, "other");
  ASSERT_TRUE(side) << side.error().message();
  ASSERT_EQ(side->indexes.size(), 1u);
  EXPECT_EQ(side->indexes[0].columns, std::vector<std::string>{"code"});
}

TYPED_TEST(AdapterContract, AWriteGroupCommitsItsBatchesTogether) {
  const TableSchema schema{"grouped", {{"id", "bigint", false, true}, {"name", "varchar(40)", false}}};
  ASSERT_TRUE(this->target_->CreateTable(this->ctx_, schema));
  auto* writer = dynamic_cast<GroupWriter*>(this->target_.get());
  ASSERT_NE(writer, nullptr);
  auto write = [&](WriteGroup& group, int from, int to) {
    auto kept = group.Write(this->ctx_, this->Rows(from, to));
    EXPECT_TRUE(kept) << kept.error().message();
    return kept && *kept;
  };
  {
    // Written, not committed: no one else sees the rows, and a group that
    // ends without its commit leaves none of them.
    auto group = writer->BeginGroup(this->ctx_, "grouped");
    ASSERT_TRUE(group) << group.error().message();
    for (int b = 0; b < 3; ++b) ASSERT_TRUE(write(**group, b * 100 + 1, b * 100 + 100));
    EXPECT_EQ(this->Count("grouped"), 0);
  }
  EXPECT_EQ(this->Count("grouped"), 0);
  {
    auto group = writer->BeginGroup(this->ctx_, "grouped");
    ASSERT_TRUE(group) << group.error().message();
    for (int b = 0; b < 3; ++b) ASSERT_TRUE(write(**group, b * 100 + 1, b * 100 + 100));
    auto committed = (*group)->Commit(this->ctx_);
    ASSERT_TRUE(committed && *committed);
    EXPECT_EQ(this->Count("grouped"), 300);
  }
  // A batch meeting stored rows after a batch of new ones: a target whose fast
  // path such rows stop hands the group back, at that write or at the commit,
  // with nothing of it kept, and the same batches written again in a new group
  // arrive once each.
  auto commit = [&](WriteGroup& group) {
    auto committed = group.Commit(this->ctx_);
    EXPECT_TRUE(committed) << committed.error().message();
    return committed && *committed;
  };
  auto group = writer->BeginGroup(this->ctx_, "grouped");
  ASSERT_TRUE(group) << group.error().message();
  ASSERT_TRUE(write(**group, 301, 400));
  if (!write(**group, 251, 450) || !commit(**group)) {
    group->reset();
    EXPECT_EQ(this->Count("grouped"), 300);
    group = writer->BeginGroup(this->ctx_, "grouped");
    ASSERT_TRUE(group) << group.error().message();
    ASSERT_TRUE(write(**group, 301, 400));
    ASSERT_TRUE(write(**group, 251, 450));
    ASSERT_TRUE(commit(**group));
  }
  EXPECT_EQ(this->Count("grouped"), 450);
  EXPECT_EQ(this->ReadAll("grouped", {"id", "name"}, 1000).size(), 450u);
}

TYPED_TEST(AdapterContract, WritersOfOneTableMayWriteAtOnce) {
  const TableSchema schema{"shared", {{"id", "bigint", false, true}, {"name", "varchar(40)", false}}};
  ASSERT_TRUE(this->target_->CreateTable(this->ctx_, schema));
  std::vector<std::string> errors(4);
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([this, w, &errors] {
        for (int b = 0; b < 5 && errors[static_cast<size_t>(w)].empty(); ++b) {
          const int from = w * 1000 + b * 100 + 1;
          if (auto r = this->target_->WriteBatch(this->ctx_, "shared", this->Rows(from, from + 99)); !r)
            errors[static_cast<size_t>(w)] = r.error().message();
        }
      });
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(this->Count("shared"), 2000);
}

// Calls before Connect (a caller's mistake) fail with an error instead of
// reaching for a pool that is not there.
TYPED_TEST(AdapterContract, CallsBeforeConnectFail) {
  auto source = TypeParam::NewSource();
  auto target = TypeParam::NewTarget();
  auto checks = [&](auto& adapter) {
    auto ping = adapter->Ping(this->ctx_);
    ASSERT_FALSE(ping);
    EXPECT_NE(ping.error().message().find("not connected"), std::string::npos) << ping.error().message();
    EXPECT_FALSE(adapter->ListTables(this->ctx_));
    EXPECT_FALSE(adapter->GetSchema(this->ctx_, "t"));
    auto probe = adapter->CheckPermissions(this->ctx_);
    EXPECT_TRUE(!probe || !probe->can_read);
  };
  checks(source);
  checks(target);
  EXPECT_FALSE(source->GetRowCount(this->ctx_, "t"));
  EXPECT_FALSE(source->ReadBatch(this->ctx_, "t", BatchOptions{}));
  EXPECT_FALSE(target->WriteBatch(this->ctx_, "t", this->Rows(1, 2)));
}

TYPED_TEST(AdapterContract, ACancelledRunsCallsFailAsCancelled) {
  const TableSchema schema{"cancelled", {{"id", "bigint", false, true}, {"name", "varchar(40)", false}}};
  ASSERT_TRUE(this->target_->CreateTable(this->ctx_, schema));
  ASSERT_TRUE(this->target_->WriteBatch(this->ctx_, "cancelled", this->Rows(1, 10)));
  auto [ctx, cancel] = Context::WithCancel(this->ctx_);
  cancel();
  auto read = this->source_->ReadBatch(ctx, "cancelled", BatchOptions{.limit = 100});
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().cancelled()) << read.error().message();
  auto wrote = this->target_->WriteBatch(ctx, "cancelled", this->Rows(11, 20));
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().cancelled()) << wrote.error().message();
  auto counted = this->source_->GetRowCount(ctx, "cancelled");
  ASSERT_FALSE(counted);
  EXPECT_TRUE(counted.error().cancelled()) << counted.error().message();
  EXPECT_EQ(this->Count("cancelled"), 10);
}

TYPED_TEST(AdapterContract, AWaitingReadEndsWhenItsRunIsCancelled) {
  const TableSchema schema{"held", {{"id", "bigint", false, true}, {"name", "varchar(40)", false}}};
  ASSERT_TRUE(this->target_->CreateTable(this->ctx_, schema));
  ASSERT_TRUE(this->target_->WriteBatch(this->ctx_, "held", this->Rows(1, 10)));
  {
    // Another session holds the table, so the read waits; the run is
    // cancelled a moment later.
    auto holder = this->env_->HoldTable("held");
    if (!holder && !this->HasFailure()) GTEST_SKIP() << "no session can hold a table of this engine";
    ASSERT_TRUE(holder);
    auto [ctx, cancel] = Context::WithCancel(this->ctx_);
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto read = this->source_->ReadBatch(ctx, "held", BatchOptions{.limit = 100});
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().cancelled()) << read.error().message();
    EXPECT_LT(waited, std::chrono::seconds(2));
  }
  // Once the other session is gone, the adapter reads again.
  EXPECT_EQ(this->ReadAll("held", {"id"}, 100).size(), 10u);
}

}  // namespace
}  // namespace tavrin::adapters
