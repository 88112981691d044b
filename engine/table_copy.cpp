#include "engine/table_copy.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/first_error.h"
#include "core/thread.h"
#include "engine/internal.h"

namespace tavrin::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Times a table's pages may be written again after the target rolled back a
// group to change its way of writing (which it does at most once per table).
constexpr int kMaxGroupReplays = 3;

std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

}  // namespace

TableCopy::TableCopy(RunShared& run, const adapters::TableSchema& schema)
    : run_(run), schema_(schema), table_(schema.name), target_table_(run.TargetTable(schema.name)) {}

Result<> TableCopy::Run(const Context& ctx) {
  const auto& transfer = run_.transfer;
  if (transfer.segment_workers > 1) {
    if (!transfer.offset_fallback) {
      if (auto pk = internal::detectIntegerPK(schema_); !pk.empty()) return copyByKeyRanges(ctx, pk);
    }
    return copyByOffsets(ctx);
  }
  return copyByPages(ctx, transfer.async_pipeline ? kPipelineDepth : 0);
}

adapters::TableProgress TableCopy::progressRow(const char* status, int64_t rows) const {
  adapters::TableProgress tp;
  tp.table_name = table_;
  tp.status = status;
  tp.rows_total = total_;
  tp.rows_transferred = rows;
  tp.values_changed = run_.values.Changed(table_);
  return tp;
}

Result<> TableCopy::saveBatchProgress(const Context& ctx, std::span<const adapters::Checkpoint> cps,
                                      const adapters::TableProgress& tp) {
  const auto start = Clock::now();
  auto r = run_.db.SaveBatchProgress(ctx, cps, tp);
  run_.store_write_ns.fetch_add(since(start).count(), std::memory_order_relaxed);
  return r;
}

Result<> TableCopy::upsertProgress(const Context& ctx, const adapters::TableProgress& tp) {
  const auto start = Clock::now();
  auto r = run_.db.UpsertTableProgress(ctx, run_.migration_id, tp);
  run_.store_write_ns.fetch_add(since(start).count(), std::memory_order_relaxed);
  return r;
}

TableCopy::ResumePoint TableCopy::resumePoint(const Context& ctx) {
  ResumePoint rp;
  auto progress = run_.db.GetTableProgress(ctx, run_.migration_id);
  if (!progress) return rp;
  for (const auto& p : *progress) {
    if (p.table_name != table_) continue;
    rp.rows_done = p.rows_transferred;
    rp.values_changed = p.values_changed;
  }
  auto cp = run_.db.GetLastCheckpoint(ctx, run_.migration_id, table_);
  if (cp && *cp) rp.last_batch = (*cp)->batch_id;
  if (cp && *cp && !(*cp)->last_key.empty()) {
    rp.key = (*cp)->last_key;
    return rp;
  }
  rp.offset = rp.rows_done;
  return rp;
}

Result<bool> TableCopy::startedBefore(const Context& ctx) {
  if (!run_.resuming) return false;
  auto progress = run_.db.GetTableProgress(ctx, run_.migration_id);
  if (!progress) return Unexpected(std::move(progress.error()));
  for (const auto& p : *progress)
    if (p.table_name == table_) return true;
  return false;
}

Result<std::optional<int64_t>> TableCopy::recordedRowsBefore(const Context& ctx, bool started_before) {
  if (!started_before) return std::optional<int64_t>();
  return run_.db.GetTargetRowsBefore(ctx, run_.migration_id, table_);
}

Result<std::optional<int64_t>> TableCopy::recordRowsBefore(const Context& ctx) {
  auto* counter = run_.target_caps.row_counts;
  if (!counter) return std::optional<int64_t>();
  // Nothing of the table is written yet in this migration.
  auto rows = counter->CountRows(ctx, target_table_);
  if (!rows) return Wrap(std::move(rows.error()), "count target rows of {}", table_);
  if (auto r = run_.db.SetTargetRowsBefore(ctx, run_.migration_id, table_, *rows); !r)
    return Unexpected(std::move(r.error()));
  return std::optional<int64_t>(*rows);
}

Result<int64_t> TableCopy::count(const Context& ctx) {
  started_ = Now();
  auto ev = run_.events.Make(kEventTableCounting, table_);
  ev.timestamp = started_;
  run_.events.Emit(std::move(ev));
  if (auto counted = run_.counts.find(table_); counted != run_.counts.end()) return counted->second;
  auto total = run_.source.GetRowCount(ctx, table_);
  if (!total) return Wrap(std::move(total.error()), "row count({})", table_);
  return *total;
}

Result<> TableCopy::start(const Context& ctx, int64_t rows) {
  auto tp = progressRow(adapters::kStatusInProgress, rows);
  tp.started_at = started_;
  if (auto r = upsertProgress(ctx, tp); !r) return r;
  auto ev = run_.events.Make(kEventTableStart, table_);
  ev.rows_total = total_;
  ev.rows_transferred = rows;
  run_.events.Emit(std::move(ev));
  return {};
}

Result<> TableCopy::finish(const Context& ctx, int64_t rows) {
  const Timestamp done = Now();
  auto fin = progressRow(adapters::kStatusCompleted, rows);
  fin.completed_at = done;
  if (auto r = upsertProgress(ctx, fin); !r) return r;
  auto ev = run_.events.Make(kEventTableDone, table_);
  ev.timestamp = done;
  ev.rows_transferred = rows;
  ev.rows_total = total_;
  ev.values_changed = fin.values_changed;
  run_.events.Emit(std::move(ev));
  return {};
}

Result<> TableCopy::recordPages(const Context& ctx, std::span<const Writer::Written> pages) {
  if (pages.empty()) return {};
  const Timestamp now = Now();
  checkpoints_.clear();
  const int64_t rows_before = rows_;
  for (const Writer::Written& w : pages) {
    rows_ += w.mark.rows;
    checkpoints_.push_back({.migration_id = run_.migration_id,
                            .table_name = table_,
                            .batch_id = ++batch_id_,
                            .last_key = w.mark.after.key(),
                            .rows_in_batch = w.mark.rows,
                            .created_at = now});
  }
  if (auto r = saveBatchProgress(ctx, checkpoints_, progressRow(adapters::kStatusInProgress, rows_)); !r) return r;
  int64_t rows = rows_before;
  for (const Writer::Written& w : pages) {
    rows += w.mark.rows;
    emitBatch(rows, w.mark.rows, w.mark.read_dur, w.write_dur);
  }
  return {};
}

void TableCopy::emitBatch(int64_t rows, int64_t size, std::chrono::nanoseconds read_dur,
                          std::chrono::nanoseconds write_dur) {
  auto ev = run_.events.Make(kEventBatch, table_);
  ev.rows_transferred = rows;
  ev.rows_total = total_;
  ev.batch_rows = size;
  ev.values_changed = run_.values.Changed(table_);
  ev.read_duration = read_dur;
  ev.write_duration = write_dur;
  run_.events.Emit(std::move(ev));
}

Result<> TableCopy::copyPages(const Context& ctx, PageCursor cursor, size_t depth, const PagesCommitted& committed) {
  for (int replays = 0;; ++replays) {
    auto done = copyPagesFrom(ctx, cursor, depth, committed);
    if (!done) return Unexpected(std::move(done.error()));
    if (*done) return {};
    if (replays == kMaxGroupReplays)
      return Fail("write {}: the target rolled back its uncommitted batches {} times", table_, replays + 1);
  }
}

Result<bool> TableCopy::copyPagesFrom(const Context& ctx, PageCursor& cursor, size_t depth,
                                      const PagesCommitted& committed) {
  PageReader::Options read{.batch_size = run_.transfer.EffectiveBatchSize(),
                           .max_bytes = PageReader::PageBytes(run_.transfer),
                           .depth = depth};
  // Rows whose values the run leaves as they are may travel in the target's
  // own encoding, where the source reads that encoding.
  const auto& wire = run_.target_caps.wire_encoding;
  if (!wire.empty() && wire == run_.source_caps.wire_encoding && !run_.values.Rules(table_))
    read.wire_encoding = std::string(wire);
  PageReader reader(ctx, run_.source, run_.source_caps, table_, cursor, std::move(read), &width_);

  // A page counts as written once the target took it, and no longer when the
  // group it went into was rolled back; its checkpoint is recorded only once
  // its group commits, so that no checkpoint is ever ahead of what the target
  // holds.
  Writer writer(run_.target, run_.target_caps.groups, target_table_,
                {.written =
                     [&](const PageMark& page) {
                       run_.rows_written.fetch_add(page.rows, std::memory_order_relaxed);
                       run_.values.Count(table_, page.values_changed);
                     },
                 .committed =
                     [&](std::span<const Writer::Written> pages) {
                       cursor = pages.back().mark.after;
                       return committed(pages);
                     },
                 .dropped =
                     [&](std::span<const Writer::Written> pages) {
                       for (const Writer::Written& w : pages) {
                         run_.rows_written.fetch_sub(w.mark.rows, std::memory_order_relaxed);
                         run_.values.Count(table_, -w.mark.values_changed);
                       }
                     }});
  // Set when the target rolled the group back.
  bool replay = false;
  auto commit = [&]() -> Result<> {
    auto r = writer.Commit(ctx);
    if (!r) return Unexpected(std::move(r.error()));
    replay = *r == Writer::Outcome::kReplay;
    return {};
  };

  for (;;) {
    if (run_.holds) {
      if (auto r = run_.holds->BeforePage(ctx, table_, commit); !r) return Unexpected(std::move(r.error()));
    }
    // A pause commits the open group first: a paused run holds no transaction.
    if (auto r = run_.pause.Check(ctx, commit); !r) return Unexpected(std::move(r.error()));
    if (replay) return false;
    auto page = reader.Next();
    if (!page) return Unexpected(std::move(page.error()));
    if (page->batch.Size() == 0) {
      if (auto r = commit(); !r) return Unexpected(std::move(r.error()));
      return !replay;
    }
    const auto write_start = Clock::now();
    auto changed = run_.values.Conform(table_, page->batch);
    if (!changed) return Unexpected(std::move(changed.error()));
    PageMark mark{.rows = page->batch.Size(), .after = page->after, .read_dur = page->read_dur,
                  .values_changed = *changed};
    auto wrote = writer.Write(ctx, page->batch, std::move(mark), page->write_op, write_start);
    if (!wrote) return Unexpected(std::move(wrote.error()));
    if (*wrote == Writer::Outcome::kReplay) return false;
  }
}

Result<> TableCopy::copyByPages(const Context& ctx, size_t depth) {
  auto total = count(ctx);
  if (!total) return Unexpected(std::move(total.error()));
  total_ = *total;
  auto started_before = startedBefore(ctx);
  if (!started_before) return Unexpected(std::move(started_before.error()));
  auto [offset, rows, key, last_batch, values_changed] = resumePoint(ctx);
  run_.values.Reset(table_, values_changed);
  auto before = recordedRowsBefore(ctx, *started_before);
  if (!before) return Unexpected(std::move(before.error()));
  auto* counter = run_.target_caps.row_counts;
  if (*started_before && schema_.PrimaryKey().empty() && *before && counter) {
    // A table without a key cannot take a batch twice, and its checkpoint may
    // lag one batch behind the target's commits. The target's own count says
    // exactly how many rows of this migration it holds: the table continues
    // after that many rows of the source (read by offset once, in the same
    // stable order as every page; later pages continue by the source's key
    // again, a rowid or a row address, where it has one).
    auto now = counter->CountRows(ctx, target_table_);
    if (!now) return Wrap(std::move(now.error()), "count target rows of {}", table_);
    if (*now < **before)
      return Fail("resume table {}: the target holds {} rows, fewer than the {} it held before this migration wrote "
                  "to it",
                  table_, *now, **before);
    offset = rows = *now - **before;
    key.clear();
  }
  if (auto r = start(ctx, rows); !r) return r;
  // Only a table without a key resumes by the target's count (above); one with
  // a key continues after its last checkpoint's key, and skips the count and
  // its synced record, a round trip to each side for every table.
  if (!*before && schema_.PrimaryKey().empty()) {
    if (auto r = recordRowsBefore(ctx); !r) return Unexpected(std::move(r.error()));
  }

  // Numbered on from the last checkpoint, so that the newest checkpoint is
  // always the table's last one, also after several resumes by key.
  rows_ = rows;
  batch_id_ = std::max(offset / run_.transfer.EffectiveBatchSize(), last_batch);
  auto r = copyPages(ctx, PageCursor::Continuing(offset, key), depth,
                     [&](std::span<const Writer::Written> pages) { return recordPages(ctx, pages); });
  if (!r) return r;
  return finish(ctx, rows_);
}

Result<> TableCopy::copyByKeyRanges(const Context& ctx, const std::string& pk_column) {
  auto total = count(ctx);
  if (!total) return Unexpected(std::move(total.error()));
  total_ = *total;

  // An unreadable key range (an empty table, for one) falls back to the offset
  // split, which starts over with its own counting.
  auto range = run_.source.GetPKRange(ctx, table_, pk_column);
  if (!range) return copyByOffsets(ctx);

  std::vector<PageCursor> segments;
  for (const auto& s : internal::splitKeyRange(range->first, range->second, run_.transfer.segment_workers))
    segments.push_back(PageCursor::KeyRange(pk_column, s.from, s.to));
  return copySegments(ctx, std::move(segments));
}

Result<> TableCopy::copyByOffsets(const Context& ctx) {
  auto total = count(ctx);
  if (!total) return Unexpected(std::move(total.error()));
  total_ = *total;

  std::vector<PageCursor> segments;
  for (const auto& s : internal::splitOffsets(total_, run_.transfer.segment_workers))
    segments.push_back(PageCursor::Rows(s.offset, s.max_rows));
  return copySegments(ctx, std::move(segments));
}

Result<> TableCopy::copySegments(const Context& ctx, std::vector<PageCursor> segments) {
  auto started_before = startedBefore(ctx);
  if (!started_before) return Unexpected(std::move(started_before.error()));
  auto before = recordedRowsBefore(ctx, *started_before);
  if (!before) return Unexpected(std::move(before.error()));
  // Every segment starts again from its beginning: so does the count.
  run_.values.Reset(table_, 0);
  // Segmented copies write the table's progress only at its start and end, and
  // a failure of those writes does not fail the table (a resume then treats
  // the table as one whose earlier rows it cannot count).
  NoteUnrecorded(run_.log, start(ctx, 0), "table progress", table_);
  if (!*before) {
    auto recorded = recordRowsBefore(ctx);
    if (recorded) *before = *recorded;
    else NoteUnrecorded(run_.log, Unexpected(recorded.error()), "target rows before", table_);
  }
  if (*started_before) {
    // Segments keep no checkpoints: a table an earlier run started is copied
    // again from its beginning. Rows it wrote then are removed first when the
    // table held nothing else; otherwise only a key makes writing them again
    // harmless (the target updates rows it has), and without one the rows of
    // this migration cannot be told from the others.
    if (*before && **before == 0) {
      if (auto r = run_.target.TruncateTable(ctx, target_table_); !r)
        return Wrap(std::move(r.error()), "truncate table {}", table_);
    } else if (schema_.PrimaryKey().empty()) {
      return Fail("resume table {}: its segments keep no checkpoints, and the rows this migration wrote to it "
                  "cannot be told from those the target held before; empty the table and run the migration again",
                  table_);
    }
  }

  auto [seg_ctx, cancel_segments] = Context::WithCancel(ctx);
  std::atomic<int64_t> rows_written{0};
  FirstError first;
  auto segment = [&](const PageCursor& cursor) {
    auto r = copyPages(seg_ctx, cursor, 0, [&](std::span<const Writer::Written> pages) -> Result<> {
      for (const Writer::Written& w : pages)
        emitBatch(rows_written.fetch_add(w.mark.rows) + w.mark.rows, w.mark.rows, w.mark.read_dur, w.write_dur);
      return {};
    });
    if (!r && first.Record(std::move(r.error()))) cancel_segments();
  };
  {
    std::vector<std::jthread> tasks;
    for (const auto& cursor : segments) {
      auto started_task =
          StartThread(fmt::format("segment worker of table {}", table_), [&segment, &cursor] { segment(cursor); });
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
  NoteUnrecorded(run_.log, finish(ctx, rows_written.load()), "table progress", table_);
  return {};
}

}  // namespace tavrin::engine
