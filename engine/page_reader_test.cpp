// The page reader against a source held in memory: the reader is logic over the
// source interface (page sizes, read-ahead, the order of pages), which a real
// database would only make slower to observe. Whole runs read real databases.
#include "engine/page_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/tuning.h"

namespace tavrin::engine {
namespace {

using adapters::Batch;
using adapters::BatchOptions;
using adapters::Value;

// A table of `rows` rows (keys 1..rows, each row `row_bytes` wide in
// ValueBytes), read by offset or by key range. Pages end at their byte limit
// as a relational source's do; every read's options are kept.
class MemorySource : public adapters::SourceAdapter, public adapters::ReadAhead {
 public:
  // `row_bytes` is at least the two values themselves.
  MemorySource(int64_t rows, int64_t row_bytes)
      : rows_(rows), payload_(static_cast<size_t>(std::max<int64_t>(0, row_bytes - 2 * sizeof(Value))), 'x') {}

  bool byte_limit = true;
  bool ahead = true;
  int fail_read_at = 0;  // the read (counted from 1) that fails; 0: none

  std::vector<BatchOptions> reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::vector<BatchOptions> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  Result<Batch> ReadBatch(const Context& ctx, const std::string&, const BatchOptions& o) override {
    if (ctx.Done()) return Unexpected(ctx.Err());
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      reads_.push_back(o);
      n = reads_.size();
    }
    if (static_cast<int>(n) == fail_read_at) return Fail("injected read failure");
    Batch b;
    b.columns = {"id", "body"};
    int64_t first = o.pk_col.empty() ? o.offset + 1 : o.pk_min;
    const int64_t last = o.pk_col.empty() ? rows_ : std::min(rows_, o.pk_max);
    const int64_t cap = byte_limit ? adapters::PageByteCap(o) : 0;
    int64_t bytes = 0;
    for (int64_t k = first; k <= last && b.rows < o.limit && (cap == 0 || bytes < cap); ++k) {
      auto row = b.AppendRow();
      row[0] = Value::Int(k);
      row[1] = Value::Text(payload_);
      const auto width = static_cast<int64_t>(adapters::ValueBytes(row[0]) + adapters::ValueBytes(row[1]));
      bytes += width;
      if (byte_limit) b.widest_row = std::max(b.widest_row, width);
      b.last_int_key = k;
    }
    return b;
  }
  void SendAhead(const Context&, const std::string&, const BatchOptions& o) override {
    std::lock_guard lock(mu_);
    sent_.push_back(o);
  }
  adapters::SourceCapabilities Capabilities() override {
    return {.read_ahead = ahead ? this : nullptr, .page_byte_limit = byte_limit};
  }

  Result<adapters::PermissionCheck> CheckPermissions(const Context&) override { return adapters::PermissionCheck{}; }
  Result<> Close() override { return {}; }
  Result<> Connect(const Context&, const adapters::ConnectionConfig&) override { return {}; }
  Result<adapters::DatabaseInfo> GetInfo(const Context&) override { return adapters::DatabaseInfo{}; }
  Result<std::pair<int64_t, int64_t>> GetPKRange(const Context&, const std::string&, const std::string&) override {
    return std::pair<int64_t, int64_t>{1, rows_};
  }
  Result<int64_t> GetRowCount(const Context&, const std::string&) override { return rows_; }
  Result<adapters::TableSchema> GetSchema(const Context&, const std::string&) override {
    return adapters::TableSchema{};
  }
  Result<std::vector<adapters::TableSchema>> ListTables(const Context&) override {
    return std::vector<adapters::TableSchema>{};
  }
  Result<> Ping(const Context&) override { return {}; }

 private:
  const int64_t rows_;
  const std::string payload_;
  std::mutex mu_;
  std::vector<BatchOptions> reads_;  // guarded by mu_
  std::vector<BatchOptions> sent_;   // guarded by mu_
};

// Every page of the reader, in order, until the empty one; the keys read.
std::vector<int64_t> readAll(PageReader& reader, std::vector<int64_t>* sizes = nullptr) {
  std::vector<int64_t> keys;
  for (int guard = 0; guard < 10000; ++guard) {
    auto page = reader.Next();
    EXPECT_TRUE(page) << page.error().message();
    if (!page || page->batch.rows == 0) break;
    if (sizes) sizes->push_back(page->batch.rows);
    for (int64_t r = 0; r < page->batch.rows; ++r) keys.push_back(page->batch.Row(r)[0].as_int());
  }
  return keys;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t k = from; k <= to; ++k) out.push_back(k);
  return out;
}

TEST(PageReader, ReadsEveryRowOnceInOrderInLineAndAhead) {
  struct Case {
    const char* what;
    PageCursor from;
    size_t depth;
    std::vector<int64_t> keys;
    std::vector<int64_t> sizes;
    size_t reads;  // an open-ended cursor ends at an empty page; a range at its end
  };
  const Case cases[] = {
      {"in line, to the empty page", PageCursor::Continuing(0, ""), 0, range(1, 2500), {1000, 1000, 500}, 4},
      {"ahead, to the empty page", PageCursor::Continuing(0, ""), kPipelineDepth, range(1, 2500), {1000, 1000, 500},
       4},
      {"from an offset", PageCursor::Continuing(2200, ""), 0, range(2201, 2500), {300}, 2},
      {"a key range, to its end", PageCursor::KeyRange("id", 1001, 2000), 0, range(1001, 2000), {1000}, 1},
      {"a key range, ahead", PageCursor::KeyRange("id", 1, 2500), 3, range(1, 2500), {1000, 1000, 500}, 3},
      {"a run of rows", PageCursor::Rows(100, 1500), 0, range(101, 1600), {1000, 500}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source(2500, 64);
    const auto caps = source.Capabilities();
    PageReader reader(Context::Background(), source, caps, "t", c.from, {.batch_size = 1000, .depth = c.depth});
    std::vector<int64_t> sizes;
    EXPECT_EQ(readAll(reader, &sizes), c.keys);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(source.reads().size(), c.reads);
    // The reading is over: asking again gives the end again.
    if (c.depth == 0) {
      auto again = reader.Next();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->batch.rows, 0);
    }
  }
}

// A page asks for no more rows than the byte limit holds at the widest row
// seen, once one is seen; readers of one table share what they saw. A
// source without a byte limit is asked for the batch size alone.
TEST(PageReader, SizesPagesByTheWidestRowSeen) {
  MemorySource source(300, 1000);
  const auto caps = source.Capabilities();
  std::atomic<int64_t> width{0};
  PageReader reader(Context::Background(), source, caps, "t", PageCursor::Continuing(0, ""),
                    {.batch_size = 1000, .max_bytes = 10000}, &width);
  EXPECT_EQ(readAll(reader), range(1, 300));
  auto reads = source.reads();
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0].limit, 1000);
  EXPECT_EQ(reads[0].max_bytes, 10000);
  EXPECT_EQ(reads[0].row_bytes, 0);
  EXPECT_EQ(reads[1].limit, 10);
  EXPECT_EQ(reads[1].row_bytes, 1000);
  EXPECT_EQ(width.load(), 1000);

  // Another reader of the table (a segment) starts from the width seen.
  PageReader segment(Context::Background(), source, caps, "t", PageCursor::KeyRange("id", 1, 50),
                     {.batch_size = 1000, .max_bytes = 10000}, &width);
  EXPECT_EQ(readAll(segment), range(1, 50));
  EXPECT_EQ(source.reads()[reads.size()].limit, 10);

  MemorySource plain(30, 1000);
  plain.byte_limit = false;
  const auto plain_caps = plain.Capabilities();
  PageReader unlimited(Context::Background(), plain, plain_caps, "t", PageCursor::Continuing(0, ""),
                       {.batch_size = 20, .max_bytes = 10000});
  EXPECT_EQ(readAll(unlimited), range(1, 30));
  for (const auto& r : plain.reads()) {
    EXPECT_EQ(r.limit, 20);
    EXPECT_EQ(r.max_bytes, 0);
  }
}

// After a full page the next is sent ahead, and the read that follows asks
// for exactly that page; a short page, a range's end, or a source that cannot
// send ahead sends nothing.
TEST(PageReader, SendsTheNextPageAheadAndThenReadsThatPage) {
  for (size_t depth : {size_t{0}, kPipelineDepth}) {
    SCOPED_TRACE(depth);
    MemorySource source(250, 64);
    const auto caps = source.Capabilities();
    PageReader reader(Context::Background(), source, caps, "t", PageCursor::KeyRange("id", 1, 200),
                      {.batch_size = 50, .depth = depth});
    EXPECT_EQ(readAll(reader), range(1, 200));
    const auto reads = source.reads();
    const auto sent = source.sent();
    ASSERT_EQ(reads.size(), 4u);
    ASSERT_EQ(sent.size(), 3u);  // none after the page that reaches the range's end
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].pk_min, reads[i + 1].pk_min);
      EXPECT_EQ(sent[i].limit, reads[i + 1].limit);
    }
  }

  MemorySource short_pages(70, 64);
  const auto caps = short_pages.Capabilities();
  PageReader reader(Context::Background(), short_pages, caps, "t", PageCursor::Continuing(0, ""),
                    {.batch_size = 50});
  EXPECT_EQ(readAll(reader), range(1, 70));
  EXPECT_EQ(short_pages.sent().size(), 1u);  // after the first page only: the second is short

  MemorySource cannot(200, 64);
  cannot.ahead = false;
  const auto none = cannot.Capabilities();
  PageReader plain(Context::Background(), cannot, none, "t", PageCursor::Continuing(0, ""), {.batch_size = 50});
  EXPECT_EQ(readAll(plain), range(1, 200));
  EXPECT_TRUE(cannot.sent().empty());
}

TEST(PageReader, AFailedReadEndsTheReadingNamedByItsCursor) {
  struct Case {
    PageCursor from;
    size_t depth;
    bool name_errors;
    const char* error;
  };
  const Case cases[] = {
      {PageCursor::Continuing(0, ""), 0, true, "read batch t: injected read failure"},
      {PageCursor::Continuing(0, ""), kPipelineDepth, true, "read batch t: injected read failure"},
      {PageCursor::KeyRange("id", 1, 100), 0, true, "read pk-segment t [21, 100]: injected read failure"},
      {PageCursor::Rows(10, 90), 1, true, "read offset-segment t offset 30: injected read failure"},
      {PageCursor::Continuing(0, ""), 1, false, "injected read failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    MemorySource source(100, 64);
    source.fail_read_at = 2;
    const auto caps = source.Capabilities();
    PageReader reader(Context::Background(), source, caps, "t", c.from,
                      {.batch_size = 20, .depth = c.depth, .name_errors = c.name_errors});
    auto first = reader.Next();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->batch.rows, 20);
    auto second = reader.Next();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), c.error);
  }
}

// A reader ahead stops with its context, and one dropped while its task waits
// for room in a full queue ends that task.
TEST(PageReader, AReaderAheadEndsWithItsContextAndWhenDropped) {
  MemorySource source(100000, 64);
  const auto caps = source.Capabilities();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    PageReader reader(ctx, source, caps, "t", PageCursor::Continuing(0, ""), {.batch_size = 10, .depth = 1});
    ASSERT_TRUE(reader.Next());
    cancel();
    Result<PageReader::Page> page = reader.Next();
    for (int guard = 0; page && guard < 10; ++guard) page = reader.Next();  // pages read before the end
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().cancelled()) << page.error().message();
  }
  PageReader dropped(Context::Background(), source, caps, "t", PageCursor::Continuing(0, ""),
                     {.batch_size = 10, .depth = 1});
  ASSERT_TRUE(dropped.Next());
}  // `dropped` is destroyed with its task waiting for room

TEST(PageReader, PagesShareTheRunsByteLimit) {
  struct Case {
    adapters::TransferConfig transfer;
    int64_t bytes;
  };
  const Case cases[] = {
      {{}, adapters::kPageBytes},
      {{.table_workers = 4}, adapters::kPageBytes / 4},
      {{.table_workers = 2, .segment_workers = 4}, adapters::kPageBytes / 8},
      // A pipelined copy holds its queue, the page it hands over and the one written.
      {{.async_pipeline = true}, adapters::kPageBytes / 4},
      {{.table_workers = 64, .segment_workers = 64}, kMinPageBytes},
  };
  for (const auto& c : cases) EXPECT_EQ(PageReader::PageBytes(c.transfer), c.bytes);
  EXPECT_EQ(PageReader::PageRows(1000, 0, 500), 1000);
  EXPECT_EQ(PageReader::PageRows(1000, 10000, 0), 1000);
  EXPECT_EQ(PageReader::PageRows(1000, 10000, 500), 20);
  EXPECT_EQ(PageReader::PageRows(1000, 10000, 50000), 1);  // one row, however wide
  EXPECT_EQ(PageReader::PageRows(5, 10000, 10), 5);       // never more than asked
}

}  // namespace
}  // namespace tavrin::engine
