// The reading side of a table copy: pages of one cursor, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "adapters/adapter.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "engine/page_cursor.h"

namespace tavrin::engine {

// Pages the pipelined copy reads ahead of its writes: its reader holds at most
// this many in its queue, plus the one it is handing over.
inline constexpr size_t kPipelineDepth = 2;

// The smallest byte limit of a page, however many pages a run holds at once.
inline constexpr int64_t kMinPageBytes = int64_t{1} << 20;

// Reads the pages of one cursor of one table in order. It is the one place
// that decides how large a page is and how far reading runs ahead of the
// writes:
// - a page asks for at most `batch_size` rows; from a source whose pages end
//   at a byte limit, for no more than `max_bytes` hold at the widest row of
//   the table seen so far, and with that limit;
// - with `depth` 0 each page is read when Next asks for it; above 0 a task of
//   the reader's own reads up to `depth` pages into a queue (and holds one
//   more it is handing over) while the caller writes;
// - after a full page, where the source can, the next one is sent ahead to
//   its server, which produces it while this side does other work.
// Used by one task at a time; its own task is stopped and joined when it is
// destroyed.
class PageReader {
 public:
  struct Options {
    int64_t batch_size = 1000;
    int64_t max_bytes = 0;  // the byte limit of a page (0: the source's default)
    size_t depth = 0;
    std::string wire_encoding;  // asked of the source when not empty (BatchOptions)
    // A read's error is wrapped with the cursor's text ("read batch t: ...").
    bool name_errors = true;
  };
  // One page read.
  struct Page {
    adapters::Batch batch;
    PageCursor after;  // the cursor once past this page
    std::chrono::nanoseconds read_dur{0};
    std::string write_op;  // "write batch t", "write pk-segment t [1, 9]": names the page in a write's error
  };

  // Reads `table` from `from` on, under `ctx`. `width` keeps the widest row
  // of the table seen, in ValueBytes, and may be shared by every reader of
  // the table (null: the reader keeps its own).
  PageReader(const Context& ctx, adapters::SourceAdapter& source, const adapters::SourceCapabilities& caps,
             std::string table, PageCursor from, Options options, std::atomic<int64_t>* width = nullptr);
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // The next page. A page of no rows ends the reading: the cursor's range is
  // read, or the source has no more rows. A failed read fails with the
  // source's error (named by the cursor, see Options), and a reader whose
  // context ended before its end with the context's; either ends the
  // reading.
  Result<Page> Next();

  // The byte limit of each page of a run: the pages it holds at once (those
  // of every table worker, segment and read-ahead queue, and the one being
  // written) share kPageBytes between them, none less than kMinPageBytes.
  static int64_t PageBytes(const adapters::TransferConfig& transfer);
  // The rows a page asks for once its table's rows are known to be `width`
  // bytes wide (0: not known yet): no more than `max_bytes` hold at that
  // width (0: no limit), at least one, and never more than requested.
  static int64_t PageRows(int64_t requested, int64_t max_bytes, int64_t width);

 private:
  // The read of the page at the cursor.
  adapters::BatchOptions ask() const;
  // Reads the page at the cursor and moves the cursor past it.
  Result<Page> readOne();

  // The reads' context, a child of the one given, and what cancels it.
  std::pair<Context, CancelFunc> scope_;
  const Context& ctx_ = scope_.first;
  adapters::SourceAdapter& source_;
  const adapters::SourceCapabilities& caps_;
  const std::string table_;
  const Options options_;
  // Read by the reader's task once it runs, by the caller before that.
  PageCursor reading_;
  std::atomic<int64_t> own_width_{0};
  std::atomic<int64_t>* width_;
  // The read sent ahead, which the next read asks for exactly.
  std::optional<adapters::BatchOptions> sent_;
  std::optional<Channel<Result<Page>>> queue_;
  std::jthread task_;
};

}  // namespace tavrin::engine
