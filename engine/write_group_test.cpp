// The write-group accumulator against a target held in memory: what it
// decides (when a group commits, what a rollback takes with it, which marks
// come back in which order) is logic over the target interface. Whole runs
// write real databases.
#include "engine/write_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::engine {
namespace {

using adapters::Batch;
using Accumulator = WriteGroupAccumulator<int>;
using Outcome = Accumulator::Outcome;

// A target whose groups keep their batches in memory until they commit. The
// `refuse_write_at`-th Write and the `refuse_commit_at`-th Commit roll their
// group back (answer false), as a target that gives up a fast path does.
class MemoryTarget : public adapters::TargetAdapter, public adapters::GroupWriter {
 public:
  int refuse_write_at = 0;
  int refuse_commit_at = 0;
  bool fail_commit = false;
  std::vector<int64_t> committed_rows;  // rows of each batch that reached the table, in order
  int groups = 0, writes = 0, commits = 0;

  class Group : public adapters::WriteGroup {
   public:
    explicit Group(MemoryTarget& t) : t_(t) {}
    Result<bool> Write(const Context&, const Batch& b) override {
      if (++t_.writes == t_.refuse_write_at) return false;
      rows_.push_back(b.rows);
      return true;
    }
    Result<bool> Commit(const Context&) override {
      if (t_.fail_commit) return Fail("disk full");
      if (++t_.commits == t_.refuse_commit_at) return false;
      t_.committed_rows.insert(t_.committed_rows.end(), rows_.begin(), rows_.end());
      return true;
    }

   private:
    MemoryTarget& t_;
    std::vector<int64_t> rows_;
  };

  Result<std::unique_ptr<adapters::WriteGroup>> BeginGroup(const Context&, const std::string&) override {
    ++groups;
    return std::unique_ptr<adapters::WriteGroup>(std::make_unique<Group>(*this));
  }
  Result<> WriteBatch(const Context&, const std::string&, const Batch& b) override {
    if (b.rows < 0) return Fail("bad batch");
    committed_rows.push_back(b.rows);
    return {};
  }

  Result<> AlterTable(const Context&, const std::string&, const std::vector<adapters::SchemaChange>&) override {
    return {};
  }
  Result<adapters::PermissionCheck> CheckPermissions(const Context&) override { return adapters::PermissionCheck{}; }
  Result<> Close() override { return {}; }
  Result<> Connect(const Context&, const adapters::ConnectionConfig&) override { return {}; }
  Result<> CreateConstraints(const Context&, const std::string&, const std::vector<adapters::ForeignKey>&,
                             const std::vector<adapters::CheckConstraint>&) override {
    return {};
  }
  Result<> CreateIndexes(const Context&, const std::string&, const std::vector<adapters::IndexDef>&) override {
    return {};
  }
  Result<> CreateTable(const Context&, const adapters::TableSchema&) override { return {}; }
  Result<> DropTable(const Context&, const std::string&) override { return {}; }
  Result<adapters::DatabaseInfo> GetInfo(const Context&) override { return adapters::DatabaseInfo{}; }
  Result<adapters::TableSchema> GetSchema(const Context&, const std::string&) override {
    return adapters::TableSchema{};
  }
  Result<std::vector<adapters::TableSchema>> ListTables(const Context&) override {
    return std::vector<adapters::TableSchema>{};
  }
  Result<> Ping(const Context&) override { return {}; }
  Result<> TruncateTable(const Context&, const std::string&) override { return {}; }
};

// A batch of `rows` rows of one 8-byte text value each.
Batch page(int64_t rows) {
  Batch b;
  b.columns = {"v"};
  for (int64_t i = 0; i < rows; ++i) b.AppendRow()[0] = adapters::Value::Text("12345678");
  return b;
}

// What the hooks saw: the marks written, each commit's marks, the marks dropped.
struct Seen {
  std::vector<int> written;
  std::vector<std::vector<int>> commits;
  std::vector<int> dropped;
};

Accumulator::Hooks hooks(Seen& seen) {
  return {.written = [&seen](const int& m) { seen.written.push_back(m); },
          .committed =
              [&seen](std::span<const Accumulator::Written> items) -> Result<> {
            auto& c = seen.commits.emplace_back();
            for (const auto& w : items) c.push_back(w.mark);
            return {};
          },
          .dropped =
              [&seen](std::span<const Accumulator::Written> items) {
                for (const auto& w : items) seen.dropped.push_back(w.mark);
              }};
}

Context bg() { return Context::Background(); }
const auto t0 = std::chrono::steady_clock::time_point{};

// A group commits once it holds its byte limit, and at Commit; its marks come
// back in order, once, after the target committed them.
TEST(WriteGroup, CommitsByBytesAndHandsBackTheMarksInOrder) {
  MemoryTarget target;
  Seen seen;
  const size_t one_page = page(10).EstimatedPayloadBytes() + page(10).values.size() * sizeof(adapters::Value);
  auto never = [] { return t0; };
  Accumulator acc(target, &target, "t", hooks(seen), {.bytes = 3 * one_page, .now = never});
  for (int i = 1; i <= 7; ++i) {
    auto r = acc.Write(bg(), page(10), i, "write batch t", t0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Outcome::kWritten);
  }
  EXPECT_EQ(seen.commits, (std::vector<std::vector<int>>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(target.committed_rows.size(), 6u);  // the seventh is in the open group
  ASSERT_TRUE(acc.Commit(bg()));
  EXPECT_EQ(seen.commits.back(), std::vector<int>{7});
  EXPECT_EQ(seen.written, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(target.groups, 3);
  ASSERT_TRUE(acc.Commit(bg()));  // nothing open: nothing happens
  EXPECT_EQ(seen.commits.size(), 3u);
  EXPECT_TRUE(seen.dropped.empty());
}

// A group also commits once it has been open its time, however little it holds.
TEST(WriteGroup, CommitsAGroupOpenTooLong) {
  MemoryTarget target;
  Seen seen;
  auto now = t0;
  Accumulator acc(target, &target, "t", hooks(seen),
                  {.bytes = size_t{1} << 40, .time = std::chrono::seconds(1), .now = [&now] { return now; }});
  ASSERT_TRUE(acc.Write(bg(), page(1), 1, "write batch t", now));
  now += std::chrono::milliseconds(600);
  ASSERT_TRUE(acc.Write(bg(), page(1), 2, "write batch t", now));
  EXPECT_TRUE(seen.commits.empty());
  now += std::chrono::milliseconds(600);  // 1.2 s after the group's first item
  ASSERT_TRUE(acc.Write(bg(), page(1), 3, "write batch t", now));
  EXPECT_EQ(seen.commits, (std::vector<std::vector<int>>{{1, 2, 3}}));
}

// A rolled-back group takes every uncommitted item with it: those written
// before come back as dropped, and the caller is told to replay.
TEST(WriteGroup, ARollbackDropsTheOpenGroupAndAsksForAReplay) {
  auto never = [] { return t0; };
  {
    SCOPED_TRACE("refused at a write");
    MemoryTarget target;
    target.refuse_write_at = 3;
    Seen seen;
    Accumulator acc(target, &target, "t", hooks(seen), {.now = never});
    ASSERT_EQ(*acc.Write(bg(), page(5), 1, "w", t0), Outcome::kWritten);
    ASSERT_EQ(*acc.Write(bg(), page(5), 2, "w", t0), Outcome::kWritten);
    ASSERT_EQ(*acc.Write(bg(), page(5), 3, "w", t0), Outcome::kReplay);
    EXPECT_EQ(seen.dropped, (std::vector<int>{1, 2}));
    EXPECT_EQ(seen.written, (std::vector<int>{1, 2}));  // the third never was
    EXPECT_TRUE(seen.commits.empty());
    // The replay starts a new group.
    ASSERT_EQ(*acc.Write(bg(), page(5), 1, "w", t0), Outcome::kWritten);
    ASSERT_EQ(*acc.Commit(bg()), Outcome::kWritten);
    EXPECT_EQ(seen.commits, (std::vector<std::vector<int>>{{1}}));
    EXPECT_EQ(target.committed_rows, std::vector<int64_t>{5});
  }
  {
    SCOPED_TRACE("refused at the commit");
    MemoryTarget target;
    target.refuse_commit_at = 1;
    Seen seen;
    Accumulator acc(target, &target, "t", hooks(seen), {.now = never});
    ASSERT_EQ(*acc.Write(bg(), page(5), 1, "w", t0), Outcome::kWritten);
    ASSERT_EQ(*acc.Write(bg(), page(5), 2, "w", t0), Outcome::kWritten);
    ASSERT_EQ(*acc.Commit(bg()), Outcome::kReplay);
    EXPECT_EQ(seen.dropped, (std::vector<int>{1, 2}));
    EXPECT_TRUE(seen.commits.empty());
    EXPECT_TRUE(target.committed_rows.empty());
  }
}

// A target that does not write in groups commits every item on its own.
TEST(WriteGroup, WithoutGroupsEveryItemIsACommit) {
  MemoryTarget target;
  Seen seen;
  Accumulator acc(target, nullptr, "t", hooks(seen));
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(*acc.Write(bg(), page(i), i, "w", t0), Outcome::kWritten);
  EXPECT_EQ(seen.commits, (std::vector<std::vector<int>>{{1}, {2}, {3}}));
  EXPECT_EQ(target.committed_rows, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(target.groups, 0);
}

TEST(WriteGroup, ErrorsNameTheWriteOrTheCommit) {
  {
    MemoryTarget target;
    Seen seen;
    Accumulator acc(target, nullptr, "t", hooks(seen));
    Batch bad;
    bad.rows = -1;
    auto r = acc.Write(bg(), bad, 1, "write pk-segment t [1, 9]", t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write pk-segment t [1, 9]: bad batch");
    EXPECT_TRUE(seen.written.empty());
  }
  {
    MemoryTarget target;
    target.fail_commit = true;
    Seen seen;
    Accumulator acc(target, &target, "t", hooks(seen), {.now = [] { return t0; }});
    ASSERT_TRUE(acc.Write(bg(), page(1), 1, "write batch t", t0));
    auto r = acc.Commit(bg());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "commit batches of t: disk full");
    EXPECT_TRUE(seen.commits.empty());
  }
  {
    // The caller's record of a commit failing ends the writing with its error.
    MemoryTarget target;
    Accumulator acc(target, nullptr, "t",
                    {.written = [](const int&) {},
                     .committed = [](std::span<const Accumulator::Written>) -> Result<> {
                       return Fail("save checkpoint: locked");
                     },
                     .dropped = [](std::span<const Accumulator::Written>) {}});
    auto r = acc.Write(bg(), page(1), 1, "write batch t", t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "save checkpoint: locked");
  }
}

}  // namespace
}  // namespace tavrin::engine
