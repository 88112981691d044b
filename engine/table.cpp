// The transfer strategies of one table: sequential, pipelined, and segmented by
// primary-key range or by row offset. All of them copy pages through one loop,
// copyPages, which reads either in line or ahead on a reader task.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "adapters/tuning.h"
#include "core/first_error.h"
#include "core/thread.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "engine/page_cursor.h"

namespace tavrin::engine {

namespace {

using Clock = std::chrono::steady_clock;
using adapters::Batch;
using adapters::BatchOptions;
using adapters::TableProgress;

// Pages the pipelined transfer reads ahead of its writes: the reader holds at
// most this many in the queue plus the one it is handing over.
constexpr size_t kPipelineDepth = 2;

// A write group is committed once it holds about this many bytes of values,
// or once it has been open this long, whichever comes first: few enough
// commits that the target's per-transaction cost stays small, and little
// enough that a resume writes at most a second's rows again.
constexpr size_t kGroupBytes = 8 << 20;
constexpr auto kGroupTime = std::chrono::seconds(1);
// Times a table's pages may be written again after the target rolled back a
// group to change its way of writing (which it does at most once per table).
constexpr int kMaxGroupReplays = 3;

// The smallest byte limit of a page, however many pages a run holds at once.
constexpr int64_t kMinPageBytes = int64_t{1} << 20;

// The byte limit of each page: the pages a run holds at once (those of every
// table worker, segment and read-ahead queue, and the one being written)
// share kPageBytes between them.
int64_t pageBytes(const adapters::TransferConfig& transfer) {
  const int64_t segments = std::max<int64_t>(1, transfer.segment_workers);
  const int64_t per_task =
      transfer.async_pipeline && transfer.segment_workers <= 1 ? static_cast<int64_t>(kPipelineDepth) + 2 : 1;
  const int64_t pages = transfer.EffectiveTableWorkers() * segments * per_task;
  return std::max(kMinPageBytes, adapters::kPageBytes / pages);
}

std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

TableProgress progressRow(const std::string& table, const char* status, int64_t total, int64_t rows,
                          int64_t values_changed) {
  TableProgress tp;
  tp.table_name = table;
  tp.status = status;
  tp.rows_total = total;
  tp.rows_transferred = rows;
  tp.values_changed = values_changed;
  return tp;
}

}  // namespace

Result<> Engine::transferTable(const Context& ctx, const adapters::TableSchema& schema) {
  const auto& transfer = project_.transfer_config;
  if (transfer.segment_workers > 1) {
    if (!transfer.offset_fallback) {
      if (auto pk = internal::detectIntegerPK(schema); !pk.empty())
        return transferTableParallelPK(ctx, pk, transfer.segment_workers, schema);
    }
    return transferTableParallelOffset(ctx, transfer.segment_workers, schema);
  }
  return transferTableByPages(ctx, schema, transfer.async_pipeline ? kPipelineDepth : 0);
}

Result<> Engine::saveBatchProgress(const Context& ctx, std::span<const adapters::Checkpoint> cps,
                                   const TableProgress& tp) {
  const auto start = Clock::now();
  auto r = db_->SaveBatchProgress(ctx, cps, tp);
  store_write_ns_.fetch_add(since(start).count(), std::memory_order_relaxed);
  return r;
}

Result<> Engine::upsertProgress(const Context& ctx, const TableProgress& tp) {
  const auto start = Clock::now();
  auto r = db_->UpsertTableProgress(ctx, migration_id_, tp);
  store_write_ns_.fetch_add(since(start).count(), std::memory_order_relaxed);
  return r;
}

Engine::ResumePoint Engine::resumeState(const Context& ctx, const std::string& table) {
  ResumePoint rp;
  auto progress = db_->GetTableProgress(ctx, migration_id_);
  if (!progress) return rp;
  for (const auto& p : *progress) {
    if (p.table_name != table) continue;
    rp.rows_done = p.rows_transferred;
    rp.values_changed = p.values_changed;
  }
  auto cp = db_->GetLastCheckpoint(ctx, migration_id_, table);
  if (cp && *cp) rp.last_batch = (*cp)->batch_id;
  if (cp && *cp && !(*cp)->last_key.empty()) {
    rp.key = (*cp)->last_key;
    return rp;
  }
  rp.offset = rp.rows_done;
  return rp;
}

Result<bool> Engine::startedBefore(const Context& ctx, const std::string& table) {
  if (!resuming_) return false;
  auto progress = db_->GetTableProgress(ctx, migration_id_);
  if (!progress) return Unexpected(std::move(progress.error()));
  for (const auto& p : *progress)
    if (p.table_name == table) return true;
  return false;
}

Result<std::optional<int64_t>> Engine::recordedRowsBefore(const Context& ctx, const std::string& table,
                                                          bool started_before) {
  if (!started_before) return std::optional<int64_t>();
  return db_->GetTargetRowsBefore(ctx, migration_id_, table);
}

Result<std::optional<int64_t>> Engine::recordRowsBefore(const Context& ctx, const std::string& table) {
  auto* counter = target_caps_.row_counts;
  if (!counter) return std::optional<int64_t>();
  // Nothing of the table is written yet in this migration.
  auto rows = counter->CountRows(ctx, targetTable(table));
  if (!rows) return Wrap(std::move(rows.error()), "count target rows of {}", table);
  if (auto r = db_->SetTargetRowsBefore(ctx, migration_id_, table, *rows); !r) return Unexpected(std::move(r.error()));
  return std::optional<int64_t>(*rows);
}

int64_t Engine::batchSize() const { return project_.transfer_config.EffectiveBatchSize(); }

Result<int64_t> Engine::countTable(const Context& ctx, const std::string& table, const Timestamp& started) {
  auto ev = event(kEventTableCounting, table);
  ev.timestamp = started;
  emit(std::move(ev));
  if (auto counted = counts_.find(table); counted != counts_.end()) return counted->second;
  auto total = source_->GetRowCount(ctx, table);
  if (!total) return Wrap(std::move(total.error()), "row count({})", table);
  return *total;
}

Result<> Engine::startTable(const Context& ctx, const std::string& table, const Timestamp& started, int64_t total,
                            int64_t rows) {
  auto tp = progressRow(table, adapters::kStatusInProgress, total, rows, valuesChanged(table));
  tp.started_at = started;
  if (auto r = upsertProgress(ctx, tp); !r) return r;
  auto ev = event(kEventTableStart, table);
  ev.rows_total = total;
  ev.rows_transferred = rows;
  emit(std::move(ev));
  return {};
}

Result<> Engine::finishTable(const Context& ctx, const std::string& table, int64_t total, int64_t rows) {
  const Timestamp done = Now();
  auto fin = progressRow(table, adapters::kStatusCompleted, total, rows, valuesChanged(table));
  fin.completed_at = done;
  if (auto r = upsertProgress(ctx, fin); !r) return r;
  auto ev = event(kEventTableDone, table);
  ev.timestamp = done;
  ev.rows_transferred = rows;
  ev.rows_total = total;
  ev.values_changed = fin.values_changed;
  emit(std::move(ev));
  return {};
}

Result<> Engine::recordBatches(const Context& ctx, const std::string& table, std::span<const BatchRecord> batches) {
  if (batches.empty()) return {};
  const Timestamp now = Now();
  std::vector<adapters::Checkpoint> cps;
  cps.reserve(batches.size());
  for (const BatchRecord& b : batches)
    cps.push_back({.migration_id = migration_id_,
                   .table_name = table,
                   .batch_id = b.batch_id,
                   .last_key = b.key,
                   .rows_in_batch = b.size,
                   .created_at = now});
  const BatchRecord& last = batches.back();
  if (auto r = saveBatchProgress(
          ctx, cps, progressRow(table, adapters::kStatusInProgress, last.total, last.rows, valuesChanged(table)));
      !r)
    return r;
  for (const BatchRecord& b : batches) emitBatch(table, b.rows, b.total, b.size, b.read_dur, b.write_dur);
  return {};
}

void Engine::emitBatch(const std::string& table, int64_t rows, int64_t total, int64_t size,
                       std::chrono::nanoseconds read_dur, std::chrono::nanoseconds write_dur) {
  auto ev = event(kEventBatch, table);
  ev.rows_transferred = rows;
  ev.rows_total = total;
  ev.batch_rows = size;
  ev.values_changed = valuesChanged(table);
  ev.read_duration = read_dur;
  ev.write_duration = write_dur;
  emit(std::move(ev));
}

namespace {

// One page handed from the read to the write: its rows, or the read's error.
struct Page {
  adapters::Batch batch;
  std::optional<Error> err;
  std::chrono::nanoseconds read_dur{0};
  std::string write_op;  // "write batch t", ... for the write's error text
  PageCursor after;      // the cursor once past this page
};

// How the pages of one pass are asked for: at most `batch_size` rows, and,
// from a source whose pages end at a byte limit, no more than `max_bytes`
// hold at the widest row seen so far; the rows in `wire_encoding` where that
// is not empty. After a full page the next one is sent ahead where the source
// can, and the read that follows asks for exactly that page.
struct PageAsk {
  int64_t batch_size = 0;
  int64_t max_bytes = 0;
  std::string wire_encoding;
  adapters::ReadAhead* ahead = nullptr;
  int64_t width = 0;
  std::optional<adapters::BatchOptions> sent;

  adapters::BatchOptions next(const PageCursor& cursor) const {
    if (sent) return *sent;
    adapters::BatchOptions options = cursor.Next(adapters::PageRows(batch_size, max_bytes, width));
    options.wire_encoding = wire_encoding;
    options.max_bytes = max_bytes;
    options.row_bytes = width;
    return options;
  }
};

// Reads the page at `cursor` and moves the cursor past it.
Page readPage(adapters::SourceAdapter& source, const Context& ctx, const std::string& table, PageCursor& cursor,
              PageAsk& ask) {
  const std::string read_op = cursor.Describe("read", table);
  Page page{.write_op = cursor.Describe("write", table), .after = cursor};
  const auto start = Clock::now();
  const adapters::BatchOptions options = ask.next(cursor);
  ask.sent.reset();
  auto batch = source.ReadBatch(ctx, table, options);
  page.read_dur = since(start);
  if (!batch) {
    page.err = std::move(batch.error()).Wrap(read_op);
    return page;
  }
  if (batch->Size() > 0) {
    if (auto r = cursor.Advance(*batch); !r) {
      page.err = std::move(r.error()).Wrap(read_op);
      return page;
    }
    ask.width = std::max(ask.width, batch->widest_row);
    if (ask.ahead && batch->Size() >= options.limit && !cursor.Done()) {
      ask.sent = ask.next(cursor);
      ask.ahead->SendAhead(ctx, table, *ask.sent);
    }
  }
  page.after = cursor;
  page.batch = std::move(*batch);
  return page;
}

// A page ends the reading when it failed or holds no rows.
bool lastPage(const Page& p) { return p.err || p.batch.Size() == 0; }

}  // namespace

Result<> Engine::copyPages(const Context& ctx, const std::string& table, PageCursor cursor, size_t read_ahead,
                           const PageWritten& written) {
  for (int replays = 0;; ++replays) {
    auto done = copyPagesFrom(ctx, table, cursor, read_ahead, written);
    if (!done) return Unexpected(std::move(done.error()));
    if (*done) return {};
    if (replays == kMaxGroupReplays)
      return Fail("write {}: the target rolled back its uncommitted batches {} times", table, replays + 1);
  }
}

Result<bool> Engine::copyPagesFrom(const Context& ctx, const std::string& table, PageCursor& cursor,
                                   size_t read_ahead, const PageWritten& written) {
  PageAsk ask{.batch_size = batchSize(), .ahead = source_caps_.read_ahead};
  // The same limit for every table of the run.
  if (source_caps_.page_byte_limit) ask.max_bytes = pageBytes(project_.transfer_config);
  // Rows whose values the run leaves as they are may travel in the target's
  // own encoding, where the source reads that encoding.
  if (!target_caps_.wire_encoding.empty() && target_caps_.wire_encoding == source_caps_.wire_encoding &&
      !value_rules_.contains(table))
    ask.wire_encoding = target_caps_.wire_encoding;
  // With a read-ahead depth, a reader task fills a queue of that many pages
  // (and holds one more it is handing over) while the loop writes; without
  // one, each page is read in line just before it is written.
  PageCursor reading = cursor;
  std::optional<Channel<Page>> queue;
  auto [reader_ctx, stop_reader] = Context::WithCancel(ctx);
  std::jthread reader;
  if (read_ahead > 0) {
    queue.emplace(read_ahead);
    auto started = StartThread(fmt::format("reader of table {}", table), [&, reading, ask]() mutable {
      struct CloseOnExit {
        Channel<Page>& q;
        ~CloseOnExit() { q.Close(); }
      } close_queue{*queue};
      while (!reading.Done() && !reader_ctx.Done()) {
        Page page = readPage(*source_, reader_ctx, table, reading, ask);
        const bool last = lastPage(page);
        if (!queue->Send(reader_ctx, std::move(page)) || last) return;
      }
    });
    if (!started) return Unexpected(std::move(started.error()));
    reader = std::move(*started);
  }
  // The reader is stopped and joined on every way out, before the queue goes.
  struct StopReader {
    CancelFunc& stop;
    std::jthread& reader;
    ~StopReader() {
      stop();
      if (reader.joinable()) reader.join();
    }
  } stop_on_exit{stop_reader, reader};

  // The open write group, and the pages written into it: they are handed to
  // `written` (which records their checkpoints) only once the group commits,
  // so no checkpoint is ever ahead of what the target holds.
  auto* grouping = target_caps_.groups;
  std::unique_ptr<adapters::WriteGroup> group;
  std::vector<WrittenPage> held;
  size_t group_bytes = 0;
  Clock::time_point group_began;
  // The pages of a group the target rolled back are no longer written, nor
  // are the values the rules changed in them.
  auto drop_held = [&] {
    for (const WrittenPage& w : held) {
      rows_written_.fetch_sub(w.size, std::memory_order_relaxed);
      uncountChanges(table, w.values_changed);
    }
    held.clear();
  };
  // Set when the target rolled the group back at its commit.
  bool replay = false;
  auto commit = [&]() -> Result<> {
    if (!group) return {};
    auto committed = group->Commit(ctx);
    group.reset();
    if (!committed) return Wrap(std::move(committed.error()), "commit batches of {}", table);
    if (!*committed) {
      drop_held();
      replay = true;
      return {};
    }
    // All the group's checkpoints at once: a stop between the commit and
    // them makes a resume write the group again, so that moment is short.
    if (!held.empty()) {
      cursor = held.back().after;
      if (auto r = written(held); !r) return r;
    }
    held.clear();
    group_bytes = 0;
    return {};
  };

  for (;;) {
    if (holds_) {
      if (auto r = holds_->BeforePage(ctx, table, commit); !r) return Unexpected(std::move(r.error()));
    }
    if (auto r = checkPause(ctx, commit); !r) return Unexpected(std::move(r.error()));
    if (replay) return false;
    std::optional<Page> page;
    if (queue) {
      // The reader always closes the queue when it ends, so this wait ends too.
      page = queue->Receive(Context::Background());
      // The reader also ends when the run is cancelled: then the table is not
      // complete, whatever the store would accept.
      if (!page) {
        if (ctx.Done()) return Unexpected(ctx.Err());
        if (auto r = commit(); !r) return Unexpected(std::move(r.error()));
        return !replay;
      }
    } else {
      if (reading.Done()) {
        if (auto r = commit(); !r) return Unexpected(std::move(r.error()));
        return !replay;
      }
      page = readPage(*source_, ctx, table, reading, ask);
    }
    if (page->err) return Unexpected(std::move(*page->err));
    if (page->batch.Size() == 0) {
      if (auto r = commit(); !r) return Unexpected(std::move(r.error()));
      return !replay;
    }

    const auto write_start = Clock::now();
    auto changed = conformValues(table, page->batch);
    if (!changed) return Unexpected(std::move(changed.error()));
    const int64_t rows = page->batch.Size();
    if (!grouping) {
      if (auto r = target_->WriteBatch(ctx, targetTable(table), page->batch); !r)
        return Wrap(std::move(r.error()), "{}", page->write_op);
      rows_written_.fetch_add(rows, std::memory_order_relaxed);
      const WrittenPage one{rows, page->after, page->read_dur, since(write_start), *changed};
      if (auto r = written(std::span(&one, 1)); !r) return Unexpected(std::move(r.error()));
      cursor = page->after;
      continue;
    }
    if (!group) {
      auto begun = grouping->BeginGroup(ctx, targetTable(table));
      if (!begun) return Wrap(std::move(begun.error()), "{}", page->write_op);
      group = std::move(*begun);
      group_began = write_start;
    }
    auto kept = group->Write(ctx, page->batch);
    if (!kept) return Wrap(std::move(kept.error()), "{}", page->write_op);
    if (!*kept) {
      drop_held();
      uncountChanges(table, *changed);
      return false;
    }
    rows_written_.fetch_add(rows, std::memory_order_relaxed);
    held.push_back({rows, page->after, page->read_dur, since(write_start), *changed});
    group_bytes += page->batch.EstimatedPayloadBytes() + page->batch.values.size() * sizeof(adapters::Value);
    if (group_bytes >= kGroupBytes || since(group_began) >= kGroupTime) {
      if (auto r = commit(); !r) return Unexpected(std::move(r.error()));
      if (replay) return false;
    }
  }
}

Result<> Engine::transferTableByPages(const Context& ctx, const adapters::TableSchema& schema, size_t read_ahead) {
  const std::string& table = schema.name;
  const Timestamp started = Now();
  auto total = countTable(ctx, table, started);
  if (!total) return Unexpected(std::move(total.error()));
  auto started_before = startedBefore(ctx, table);
  if (!started_before) return Unexpected(std::move(started_before.error()));
  auto [offset, rows, key, last_batch, values_changed] = resumeState(ctx, table);
  if (auto it = values_changed_.find(table); it != values_changed_.end()) it->second.store(values_changed);
  auto before = recordedRowsBefore(ctx, table, *started_before);
  if (!before) return Unexpected(std::move(before.error()));
  auto* counter = target_caps_.row_counts;
  if (*started_before && schema.PrimaryKey().empty() && *before && counter) {
    // A table without a key cannot take a batch twice, and its checkpoint may
    // lag one batch behind the target's commits. The target's own count says
    // exactly how many rows of this migration it holds: the table continues
    // after that many rows of the source (read by offset once, in the same
    // stable order as every page; later pages continue by the source's key
    // again, a rowid or a row address, where it has one).
    auto now = counter->CountRows(ctx, targetTable(table));
    if (!now) return Wrap(std::move(now.error()), "count target rows of {}", table);
    if (*now < **before)
      return Fail("resume table {}: the target holds {} rows, fewer than the {} it held before this migration wrote "
                  "to it",
                  table, *now, **before);
    offset = rows = *now - **before;
    key.clear();
  }
  if (auto r = startTable(ctx, table, started, *total, rows); !r) return r;
  // Only a table without a key resumes by the target's count (above); one with
  // a key continues after its last checkpoint's key, and skips the count and
  // its synced record, a round trip to each side for every table.
  if (!*before && schema.PrimaryKey().empty()) {
    if (auto r = recordRowsBefore(ctx, table); !r) return Unexpected(std::move(r.error()));
  }

  // Numbered on from the last checkpoint, so that the newest checkpoint is
  // always the table's last one, also after several resumes by key.
  int64_t batch_id = std::max(offset / batchSize(), last_batch);
  std::vector<BatchRecord> records;
  auto r = copyPages(ctx, table, PageCursor::Continuing(offset, key), read_ahead,
                     [&](std::span<const WrittenPage> pages) {
                       records.clear();
                       for (const WrittenPage& w : pages) {
                         rows += w.size;
                         records.push_back(
                             {++batch_id, w.after.key(), w.size, *total, rows, w.read_dur, w.write_dur});
                       }
                       return recordBatches(ctx, table, records);
                     });
  if (!r) return r;
  return finishTable(ctx, table, *total, rows);
}

Result<> Engine::transferTableParallelPK(const Context& ctx, const std::string& pk_column, int64_t workers,
                                         const adapters::TableSchema& schema) {
  const std::string& table = schema.name;
  const Timestamp started = Now();
  auto total = countTable(ctx, table, started);
  if (!total) return Unexpected(std::move(total.error()));

  // An unreadable key range (an empty table, for one) falls back to the offset
  // split, which starts over with its own counting.
  auto range = source_->GetPKRange(ctx, table, pk_column);
  if (!range) return transferTableParallelOffset(ctx, workers, schema);

  std::vector<PageCursor> segments;
  for (const auto& s : internal::splitKeyRange(range->first, range->second, workers))
    segments.push_back(PageCursor::KeyRange(pk_column, s.from, s.to));
  return runSegments(ctx, schema, started, *total, std::move(segments));
}

Result<> Engine::transferTableParallelOffset(const Context& ctx, int64_t workers,
                                             const adapters::TableSchema& schema) {
  const std::string& table = schema.name;
  const Timestamp started = Now();
  auto total = countTable(ctx, table, started);
  if (!total) return Unexpected(std::move(total.error()));

  std::vector<PageCursor> segments;
  for (const auto& s : internal::splitOffsets(*total, workers)) segments.push_back(PageCursor::Rows(s.offset, s.max_rows));
  return runSegments(ctx, schema, started, *total, std::move(segments));
}

Result<> Engine::runSegments(const Context& ctx, const adapters::TableSchema& schema, const Timestamp& started,
                             int64_t total, std::vector<PageCursor> segments) {
  const std::string& table = schema.name;
  auto started_before = startedBefore(ctx, table);
  if (!started_before) return Unexpected(std::move(started_before.error()));
  auto before = recordedRowsBefore(ctx, table, *started_before);
  if (!before) return Unexpected(std::move(before.error()));
  // Every segment starts again from its beginning: so does the count.
  if (auto it = values_changed_.find(table); it != values_changed_.end()) it->second.store(0);
  // Segmented transfers write the table's progress only at its start and end, and
  // a failure of those writes does not fail the table (a resume then treats
  // the table as one whose earlier rows it cannot count).
  noteUnrecorded(startTable(ctx, table, started, total, 0), "table progress", table);
  if (!*before) {
    auto recorded = recordRowsBefore(ctx, table);
    if (recorded) *before = *recorded;
    else noteUnrecorded(Unexpected(recorded.error()), "target rows before", table);
  }
  if (*started_before) {
    // Segments keep no checkpoints: a table an earlier run started is copied
    // again from its beginning. Rows it wrote then are removed first when the
    // table held nothing else; otherwise only a key makes writing them again
    // harmless (the target updates rows it has), and without one the rows of
    // this migration cannot be told from the others.
    if (*before && **before == 0) {
      if (auto r = target_->TruncateTable(ctx, targetTable(table)); !r) return Wrap(std::move(r.error()), "truncate table {}", table);
    } else if (schema.PrimaryKey().empty()) {
      return Fail("resume table {}: its segments keep no checkpoints, and the rows this migration wrote to it "
                  "cannot be told from those the target held before; empty the table and run the migration again",
                  table);
    }
  }

  auto [seg_ctx, cancel_segments] = Context::WithCancel(ctx);
  std::atomic<int64_t> rows_written{0};
  FirstError first;
  auto segment = [&](const PageCursor& cursor) {
    auto r = copyPages(seg_ctx, table, cursor, 0, [&](std::span<const WrittenPage> pages) -> Result<> {
      for (const WrittenPage& w : pages)
        emitBatch(table, rows_written.fetch_add(w.size) + w.size, total, w.size, w.read_dur, w.write_dur);
      return {};
    });
    if (!r && first.Record(std::move(r.error()))) cancel_segments();
  };
  {
    std::vector<std::jthread> tasks;
    for (const auto& cursor : segments) {
      auto started_task = StartThread(fmt::format("segment worker of table {}", table), [&segment, &cursor] { segment(cursor); });
      if (!started_task) {
        if (first.Record(std::move(started_task.error()))) cancel_segments();
        break;
      }
      tasks.push_back(std::move(*started_task));
    }
  }  // joined here
  cancel_segments();
  if (auto err = first.Take()) return Unexpected(std::move(*err));
  if (ctx.Done()) return Unexpected(ctx.Err());
  noteUnrecorded(finishTable(ctx, table, total, rows_written.load()), "table progress", table);
  return {};
}

}  // namespace tavrin::engine
