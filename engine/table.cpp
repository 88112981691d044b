// The transfer strategies of one table: sequential, pipelined, and segmented by
// primary-key range or by row offset.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/first_error.h"
#include "core/task_thread.h"
#include "engine/engine.h"
#include "engine/internal.h"

namespace tavrin::engine {

namespace {

using Clock = std::chrono::steady_clock;
using adapters::Batch;
using adapters::BatchOptions;
using adapters::TableProgress;

// Room in the pipelined transfer's queue: the reader runs at most this many
// batches (plus the one it is handing over) ahead of the writer.
constexpr size_t kPipelineDepth = 2;

// A sequential transfer reads the next page ahead only after pages whose text
// and byte values stay under this size, so that two pages of large values are
// not held at once.
constexpr size_t kMaxReadAheadBytes = 16 << 20;

std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

TableProgress progressRow(const std::string& table, const char* status, int64_t total, int64_t rows) {
  TableProgress tp;
  tp.table_name = table;
  tp.status = status;
  tp.rows_total = total;
  tp.rows_transferred = rows;
  return tp;
}

// One item handed from the pipelined reader to the writer: a batch, or the
// read's error.
struct PipelineItem {
  Batch batch;
  std::chrono::nanoseconds read_dur{0};
  std::string last_key;
  int64_t offset = 0;
  int64_t batch_id = 0;
  std::optional<Error> read_err;
};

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
  if (transfer.async_pipeline) return transferTablePipelined(ctx, schema);
  return transferTableSequential(ctx, schema);
}

Result<> Engine::saveBatchProgress(const Context& ctx, const adapters::Checkpoint& cp, const TableProgress& tp) {
  const auto start = Clock::now();
  auto r = db_->SaveBatchProgress(ctx, cp, tp);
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
  for (const auto& p : *progress)
    if (p.table_name == table) rp.rows_done = p.rows_transferred;
  auto cp = db_->GetLastCheckpoint(ctx, migration_id_, table);
  if (cp && *cp && !(*cp)->last_pk.empty()) {
    rp.key = (*cp)->last_pk;
    return rp;
  }
  rp.offset = rp.rows_done;
  return rp;
}

int64_t Engine::batchSize() const { return project_.transfer_config.EffectiveBatchSize(); }

Result<int64_t> Engine::countTable(const Context& ctx, const std::string& table, const Timestamp& started) {
  auto ev = event(kEventTableCounting, table);
  ev.timestamp = started;
  emit(std::move(ev));
  auto total = source_->GetRowCount(ctx, table);
  if (!total) return Wrap(std::move(total.error()), "row count({})", table);
  return *total;
}

Result<> Engine::startTable(const Context& ctx, const std::string& table, const Timestamp& started, int64_t total,
                            int64_t rows) {
  auto tp = progressRow(table, adapters::kStatusInProgress, total, rows);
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
  auto fin = progressRow(table, adapters::kStatusCompleted, total, rows);
  fin.completed_at = done;
  if (auto r = upsertProgress(ctx, fin); !r) return r;
  auto ev = event(kEventTableDone, table);
  ev.timestamp = done;
  ev.rows_transferred = rows;
  ev.rows_total = total;
  emit(std::move(ev));
  return {};
}

Result<> Engine::recordBatch(const Context& ctx, const std::string& table, const BatchRecord& b) {
  adapters::Checkpoint cp{.migration_id = migration_id_,
                          .table_name = table,
                          .batch_id = b.batch_id,
                          .last_pk = b.key,
                          .rows_in_batch = b.size,
                          .created_at = Now()};
  if (auto r = saveBatchProgress(ctx, cp, progressRow(table, adapters::kStatusInProgress, b.total, b.rows)); !r)
    return r;
  emitBatch(table, b.rows, b.total, b.size, b.read_dur, b.write_dur);
  return {};
}

void Engine::emitBatch(const std::string& table, int64_t rows, int64_t total, int64_t size,
                       std::chrono::nanoseconds read_dur, std::chrono::nanoseconds write_dur) {
  auto ev = event(kEventBatch, table);
  ev.rows_transferred = rows;
  ev.rows_total = total;
  ev.batch_rows = size;
  ev.read_duration = read_dur;
  ev.write_duration = write_dur;
  emit(std::move(ev));
}

namespace {
// Options of a sequential read: by continuation key once one is known, else by offset.
BatchOptions pageOptions(int64_t limit, int64_t offset, const std::string& key) {
  BatchOptions opts;
  opts.limit = limit;
  if (!key.empty()) {
    opts.last_pk = key;
  } else {
    opts.offset = offset;
  }
  return opts;
}
}  // namespace

namespace {
// A page read on its own thread, with the time the read itself took.
struct TimedRead {
  Result<Batch> batch;
  std::chrono::nanoseconds took{0};
};

TimedRead timedRead(adapters::SourceAdapter& source, const Context& ctx, const std::string& table,
                    const BatchOptions& opts) {
  auto start = Clock::now();
  auto batch = source.ReadBatch(ctx, table, opts);
  return {std::move(batch), since(start)};
}
}  // namespace

Result<> Engine::transferTableSequential(const Context& ctx, const adapters::TableSchema& schema) {
  const std::string& table = schema.name;
  const Timestamp started = Now();
  auto total = countTable(ctx, table, started);
  if (!total) return Unexpected(std::move(total.error()));
  auto [offset, rows, key] = resumeState(ctx, table);
  if (auto r = startTable(ctx, table, started, *total, rows); !r) return r;

  const int64_t batch_size = batchSize();
  int64_t batch_id = offset / batch_size;
  // After a full page (not one of large values), the next one is read while
  // this one is written, so the source and the target work at the same time.
  // A written batch's checkpoint is saved while the next batch is written; the
  // next checkpoint waits for it, so checkpoints and batch events stay in order
  // and each still follows its own batch's write. Either task ends before this
  // function returns (each helper thread finishes its tasks when destroyed).
  // Both helpers are started once, on first need, rather than a thread per
  // batch; without a thread to spare the work is done in line.
  std::future<TimedRead> ahead;
  std::future<Result<>> recording;
  std::optional<TaskThread> reader, recorder;
  auto helper = [](std::optional<TaskThread>& t) -> TaskThread* {
    if (!t) {
      try {
        t.emplace();
      } catch (const std::system_error&) {
        return nullptr;
      }
    }
    return &*t;
  };
  auto recorded = [&]() -> Result<> { return recording.valid() ? recording.get() : Result<>{}; };
  for (;;) {
    if (auto r = checkPause(ctx); !r) return r;

    TimedRead read = ahead.valid() ? ahead.get() : timedRead(*source_, ctx, table, pageOptions(batch_size, offset, key));
    auto& batch = read.batch;
    if (!batch) return Wrap(std::move(batch.error()), "read batch {}", table);
    if (batch->Size() == 0) {
      if (auto r = recorded(); !r) return r;
      return finishTable(ctx, table, *total, rows);
    }

    const int64_t size = batch->Size();
    const std::string next_key = batch->last_key.empty() ? key : batch->last_key;
    const int64_t next_offset = batch->last_key.empty() ? offset + size : offset;
    if (size >= batch_size && batch->EstimatedPayloadBytes() <= kMaxReadAheadBytes) {
      if (auto* t = helper(reader))
        ahead = t->Submit([this, &ctx, &table, opts = pageOptions(batch_size, next_offset, next_key)] {
          return timedRead(*source_, ctx, table, opts);
        });
    }

    auto write_start = Clock::now();
    if (auto r = target_->WriteBatch(ctx, table, *batch); !r)
      return Wrap(std::move(r.error()), "write batch {}", table);
    auto write_dur = since(write_start);

    key = next_key;
    offset = next_offset;
    rows += size;
    if (auto r = recorded(); !r) return r;
    const BatchRecord record{++batch_id, key, size, *total, rows, read.took, write_dur};
    if (auto* t = helper(recorder)) {
      recording = t->Submit([this, &ctx, &table, record] { return recordBatch(ctx, table, record); });
    } else if (auto r = recordBatch(ctx, table, record); !r) {
      return r;
    }
  }
}

Result<> Engine::transferTablePipelined(const Context& ctx, const adapters::TableSchema& schema) {
  const std::string& table = schema.name;
  const Timestamp started = Now();
  auto total = countTable(ctx, table, started);
  if (!total) return Unexpected(std::move(total.error()));
  // The writer's holders; the reader copies them once when it starts.
  auto [offset, rows, key] = resumeState(ctx, table);
  if (auto r = startTable(ctx, table, started, *total, rows); !r) return r;

  const int64_t batch_size = batchSize();
  Channel<PipelineItem> queue(kPipelineDepth);
  auto [pipe_ctx, cancel_pipe] = Context::WithCancel(ctx);

  std::jthread reader([&, o = offset, k = key, n = offset / batch_size]() mutable {
    struct CloseOnExit {
      Channel<PipelineItem>& q;
      ~CloseOnExit() { q.Close(); }
    } close_queue{queue};
    for (;;) {
      if (pipe_ctx.Done()) return;
      auto read_start = Clock::now();
      auto batch = source_->ReadBatch(pipe_ctx, table, pageOptions(batch_size, o, k));
      auto read_dur = since(read_start);
      if (!batch) {
        PipelineItem failed;
        failed.read_err = std::move(batch.error());
        queue.Send(pipe_ctx, std::move(failed));
        return;
      }
      if (batch->Size() == 0) return;
      PipelineItem item;
      item.read_dur = read_dur;
      item.batch_id = ++n;
      item.offset = o;
      if (!batch->last_key.empty()) {
        k = batch->last_key;
        item.last_key = k;
      } else {
        o += batch->Size();
      }
      item.batch = std::move(*batch);
      if (!queue.Send(pipe_ctx, std::move(item))) return;
    }
  });

  auto loop = [&]() -> Result<> {
    // The reader always closes the queue when it ends, so this wait ends too.
    while (auto item = queue.Receive(Context::Background())) {
      if (item->read_err) return Wrap(std::move(*item->read_err), "read batch {}", table);
      if (auto r = checkPause(ctx); !r) return r;

      const Batch& batch = item->batch;
      auto write_start = Clock::now();
      if (auto r = target_->WriteBatch(ctx, table, batch); !r)
        return Wrap(std::move(r.error()), "write batch {}", table);
      auto write_dur = since(write_start);

      const int64_t size = batch.Size();
      if (!item->last_key.empty()) {
        key = item->last_key;
      } else {
        offset = item->offset + size;
      }
      rows += size;
      if (auto r = recordBatch(ctx, table, {item->batch_id, key, size, *total, rows, item->read_dur, write_dur}); !r)
        return r;
    }
    // The reader also ends when the run is cancelled: then the table is not
    // complete, whatever the store would accept.
    if (ctx.Done()) return Unexpected(ctx.Err());
    return {};
  };
  auto result = loop();
  cancel_pipe();
  reader.join();
  if (!result) return result;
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

  const int64_t batch_size = batchSize();
  auto segments = internal::splitKeyRange(range->first, range->second, workers);
  return runSegments(ctx, table, started, *total, segments.size(),
                     [&](const Context& seg_ctx, size_t i, std::atomic<int64_t>& rows_written) {
                       return transferSegmentPK(seg_ctx, table, pk_column, segments[i].from, segments[i].to, *total,
                                                rows_written, batch_size);
                     });
}

Result<> Engine::transferTableParallelOffset(const Context& ctx, int64_t workers,
                                             const adapters::TableSchema& schema) {
  const std::string& table = schema.name;
  const Timestamp started = Now();
  auto total = countTable(ctx, table, started);
  if (!total) return Unexpected(std::move(total.error()));

  const int64_t batch_size = batchSize();
  auto segments = internal::splitOffsets(*total, workers);
  return runSegments(ctx, table, started, *total, segments.size(),
                     [&](const Context& seg_ctx, size_t i, std::atomic<int64_t>& rows_written) {
                       return transferSegmentOffset(seg_ctx, table, segments[i].offset, segments[i].max_rows, *total,
                                                    rows_written, batch_size);
                     });
}

Result<> Engine::runSegments(const Context& ctx, const std::string& table, const Timestamp& started, int64_t total,
                             size_t count, const SegmentBody& body) {
  // Segmented transfers write the table's progress only at its start and end, and
  // a failure of those writes does not fail the table.
  noteUnrecorded(startTable(ctx, table, started, total, 0), "table progress", table);

  auto [seg_ctx, cancel_segments] = Context::WithCancel(ctx);
  std::atomic<int64_t> rows_written{0};
  FirstError first;
  {
    std::vector<std::jthread> segments;
    for (size_t i = 0; i < count; ++i) {
      segments.emplace_back([&, i] {
        auto r = body(seg_ctx, i, rows_written);
        if (!r && first.Record(std::move(r.error()))) cancel_segments();
      });
    }
  }
  cancel_segments();
  if (auto err = first.Take()) return Unexpected(std::move(*err));
  if (ctx.Done()) return Unexpected(ctx.Err());
  noteUnrecorded(finishTable(ctx, table, total, rows_written.load()), "table progress", table);
  return {};
}

Result<> Engine::transferSegmentPK(const Context& ctx, const std::string& table, const std::string& pk_column,
                                   int64_t from, int64_t to, int64_t total, std::atomic<int64_t>& rows_written,
                                   int64_t batch_size) {
  while (from <= to) {
    if (auto r = checkPause(ctx); !r) return r;
    BatchOptions opts;
    opts.limit = batch_size;
    opts.pk_col = pk_column;
    opts.pk_min = from;
    opts.pk_max = to;
    opts.pk_max_incl = true;
    auto read_start = Clock::now();
    auto batch = source_->ReadBatch(ctx, table, opts);
    auto read_dur = since(read_start);
    if (!batch) return Wrap(std::move(batch.error()), "read pk-segment {} [{}, {}]", table, from, to);
    if (batch->Size() == 0) return {};

    auto write_start = Clock::now();
    if (auto r = target_->WriteBatch(ctx, table, *batch); !r)
      return Wrap(std::move(r.error()), "write pk-segment {} [{}, {}]", table, from, to);
    auto write_dur = since(write_start);

    const int64_t size = batch->Size();
    emitBatch(table, rows_written.fetch_add(size) + size, total, size, read_dur, write_dur);

    // A key that does not advance would read the same rows again forever.
    if (batch->last_pk < from)
      return Fail("read pk-segment {} [{}, {}]: source returned key {} below the range", table, from, to,
                  batch->last_pk);
    if (batch->last_pk >= to) return {};
    from = batch->last_pk + 1;
  }
  return {};
}

Result<> Engine::transferSegmentOffset(const Context& ctx, const std::string& table, int64_t start_offset,
                                       int64_t max_rows, int64_t total, std::atomic<int64_t>& rows_written,
                                       int64_t batch_size) {
  int64_t rows_read = 0;
  int64_t offset = start_offset;
  while (rows_read < max_rows) {
    if (auto r = checkPause(ctx); !r) return r;
    BatchOptions opts;
    opts.offset = offset;
    opts.limit = std::min(max_rows - rows_read, batch_size);
    auto read_start = Clock::now();
    auto batch = source_->ReadBatch(ctx, table, opts);
    auto read_dur = since(read_start);
    if (!batch) return Wrap(std::move(batch.error()), "read offset-segment {} offset {}", table, offset);
    if (batch->Size() == 0) return {};

    auto write_start = Clock::now();
    if (auto r = target_->WriteBatch(ctx, table, *batch); !r)
      return Wrap(std::move(r.error()), "write offset-segment {} offset {}", table, offset);
    auto write_dur = since(write_start);

    const int64_t size = batch->Size();
    emitBatch(table, rows_written.fetch_add(size) + size, total, size, read_dur, write_dur);

    rows_read += size;
    offset += size;
  }
  return {};
}

}  // namespace tavrin::engine
