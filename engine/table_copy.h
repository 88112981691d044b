// One table's copy within a run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/adapter.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "engine/page_cursor.h"
#include "engine/page_reader.h"
#include "engine/run_shared.h"
#include "engine/write_group.h"

namespace tavrin::engine {

// Copies one table by the strategy the run's settings choose:
// - by pages from its resume point to its end, each page read just before it
//   is written or, pipelined, ahead of the writes; a checkpoint and the
//   table's progress are recorded with every commit;
// - by segments, several at once, each a range of the integer key (or, for a
//   table without one, a run of row positions), with the progress recorded
//   only at the start and the end.
// Either way it emits table_counting first, table_start, a batch event for
// every page committed, and table_done on success. Success means every row
// the source returned for the table has been written and the table's progress
// row says completed; on failure the run's table worker marks the table
// failed. A copy is run once, by one table worker; its segments run on tasks
// of their own.
class TableCopy {
 public:
  TableCopy(RunShared& run, const adapters::TableSchema& schema);

  Result<> Run(const Context& ctx);

 private:
  // Where a copy by pages continues the table.
  struct ResumePoint {
    int64_t offset = 0;          // row offset to continue from (offset paging)
    int64_t rows_done = 0;       // rows already transferred
    std::string key;             // continuation key; empty when paging by offset
    int64_t last_batch = 0;      // number of the table's last checkpoint; 0 when none
    int64_t values_changed = 0;  // values written other than as read so far
  };
  // A page written: its rows, the cursor past it, its read time and the
  // values the table's rules changed in it.
  struct PageMark {
    int64_t rows = 0;
    PageCursor after;
    std::chrono::nanoseconds read_dur{0};
    int64_t values_changed = 0;
  };
  using Writer = WriteGroupAccumulator<PageMark>;
  // The pages of one commit, in order; its error ends the copy.
  using PagesCommitted = std::function<Result<>(std::span<const Writer::Written>)>;

  Result<> copyByPages(const Context& ctx, size_t depth);
  Result<> copyByKeyRanges(const Context& ctx, const std::string& pk_column);
  Result<> copyByOffsets(const Context& ctx);
  // One segment task per cursor under a child context: the first error wins
  // and cancels the others; the rows written are counted atomically.
  Result<> copySegments(const Context& ctx, std::vector<PageCursor> segments);

  // The page loop of every strategy: reads pages from `cursor` until an
  // empty page or the cursor's end, conforms their values, writes them, and
  // hands the pages of each commit to `committed` once it is made. Pause and
  // cancellation act before each page. Pages of a group the target rolled back
  // are read and written again, up to kMaxGroupReplays times.
  Result<> copyPages(const Context& ctx, PageCursor cursor, size_t depth, const PagesCommitted& committed);
  // One pass of copyPages from `cursor`, which it keeps past the last
  // committed page. False: the target rolled back an open group, whose pages
  // are to be read and written again from `cursor`.
  Result<bool> copyPagesFrom(const Context& ctx, PageCursor& cursor, size_t depth, const PagesCommitted& committed);

  // The table's counting: its event and its row count (the run's, when it
  // took one). Sets the start time.
  Result<int64_t> count(const Context& ctx);
  // The table's start: its in-progress row with the start time, table_start.
  Result<> start(const Context& ctx, int64_t rows);
  // The table's end: its completed row, table_done.
  Result<> finish(const Context& ctx, int64_t rows);
  // The record of a commit's pages: their checkpoints and the progress after
  // the last in one store transaction, then one batch event each.
  Result<> recordPages(const Context& ctx, std::span<const Writer::Written> pages);
  void emitBatch(int64_t rows, int64_t size, std::chrono::nanoseconds read_dur, std::chrono::nanoseconds write_dur);

  ResumePoint resumePoint(const Context& ctx);
  // Whether an earlier run of this migration started the table.
  Result<bool> startedBefore(const Context& ctx);
  // The rows the table held on the target before this migration first wrote
  // to it, as recorded at its first start (nullopt: none recorded, or the
  // table was not started before).
  Result<std::optional<int64_t>> recordedRowsBefore(const Context& ctx, bool started_before);
  // Records the target's rows of the table, before anything of it is written
  // (the table's progress row must exist); nothing when the target cannot
  // count rows. Returns what it recorded.
  Result<std::optional<int64_t>> recordRowsBefore(const Context& ctx);
  // The store writes of the copy, timed into the run's store time.
  Result<> saveBatchProgress(const Context& ctx, std::span<const adapters::Checkpoint> cps,
                             const adapters::TableProgress& tp);
  Result<> upsertProgress(const Context& ctx, const adapters::TableProgress& tp);
  adapters::TableProgress progressRow(const char* status, int64_t rows) const;

  RunShared& run_;
  const adapters::TableSchema& schema_;
  const std::string& table_;
  const std::string& target_table_;
  Timestamp started_;
  int64_t total_ = 0;
  // The copy by pages: rows committed so far, and the number of the last
  // checkpoint.
  int64_t rows_ = 0;
  int64_t batch_id_ = 0;
  std::vector<adapters::Checkpoint> checkpoints_;  // scratch of recordPages
  // The widest row read from the table, shared by its readers.
  std::atomic<int64_t> width_{0};
};

}  // namespace tavrin::engine
