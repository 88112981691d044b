#include "engine/page_reader.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "adapters/tuning.h"
#include "core/thread.h"

namespace tavrin::engine {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

int64_t PageReader::PageBytes(const adapters::TransferConfig& transfer) {
  const int64_t segments = std::max<int64_t>(1, transfer.segment_workers);
  const int64_t per_task =
      transfer.async_pipeline && transfer.segment_workers <= 1 ? static_cast<int64_t>(kPipelineDepth) + 2 : 1;
  const int64_t pages = transfer.EffectiveTableWorkers() * segments * per_task;
  return std::max(kMinPageBytes, adapters::kPageBytes / pages);
}

int64_t PageReader::PageRows(int64_t requested, int64_t max_bytes, int64_t width) {
  if (max_bytes <= 0 || width <= 0) return requested;
  return std::clamp<int64_t>(max_bytes / width, 1, std::max<int64_t>(requested, 1));
}

PageReader::PageReader(const Context& ctx, adapters::SourceAdapter& source, const adapters::SourceCapabilities& caps,
                       std::string table, PageCursor from, Options options, std::atomic<int64_t>* width)
    : scope_(Context::WithCancel(ctx)),
      source_(source),
      caps_(caps),
      table_(std::move(table)),
      options_(std::move(options)),
      reading_(std::move(from)),
      width_(width ? width : &own_width_) {}

PageReader::~PageReader() {
  scope_.second();
  if (task_.joinable()) task_.join();
}

adapters::BatchOptions PageReader::ask() const {
  if (!caps_.page_byte_limit) {
    adapters::BatchOptions options = reading_.Next(options_.batch_size);
    options.wire_encoding = options_.wire_encoding;
    return options;
  }
  const int64_t width = width_->load(std::memory_order_relaxed);
  adapters::BatchOptions options = reading_.Next(
      PageRows(options_.batch_size, options_.max_bytes > 0 ? options_.max_bytes : adapters::kPageBytes, width));
  options.wire_encoding = options_.wire_encoding;
  options.max_bytes = options_.max_bytes;
  options.row_bytes = width;
  return options;
}

Result<PageReader::Page> PageReader::readOne() {
  const std::string read_op = reading_.Describe("read", table_);
  Page page{.after = reading_, .write_op = reading_.Describe("write", table_)};
  const adapters::BatchOptions options = sent_ ? *std::exchange(sent_, std::nullopt) : ask();
  const auto start = Clock::now();
  auto batch = source_.ReadBatch(ctx_, table_, options);
  page.read_dur = Clock::now() - start;
  auto failed = [&](Error err) {
    return Unexpected(options_.name_errors ? std::move(err).Wrap(read_op) : std::move(err));
  };
  if (!batch) return failed(std::move(batch.error()));
  if (batch->Size() > 0) {
    if (auto r = reading_.Advance(*batch); !r) return failed(std::move(r.error()));
    int64_t seen = width_->load(std::memory_order_relaxed);
    while (batch->widest_row > seen && !width_->compare_exchange_weak(seen, batch->widest_row)) {
    }
    if (caps_.read_ahead && batch->Size() >= options.limit && !reading_.Done()) {
      sent_ = ask();
      caps_.read_ahead->SendAhead(ctx_, table_, *sent_);
    }
  }
  page.after = reading_;
  page.batch = std::move(*batch);
  return page;
}

Result<PageReader::Page> PageReader::Next() {
  if (options_.depth == 0) {
    if (reading_.Done()) return Page{.after = reading_};
    return readOne();
  }
  if (!queue_) {
    queue_.emplace(options_.depth);
    auto started = StartThread(fmt::format("reader of table {}", table_), [this] {
      struct CloseOnExit {
        Channel<Result<Page>>& q;
        ~CloseOnExit() { q.Close(); }
      } close_queue{*queue_};
      while (!reading_.Done() && !ctx_.Done()) {
        auto page = readOne();
        const bool last = !page || page->batch.Size() == 0;
        if (!queue_->Send(ctx_, std::move(page)) || last) return;
      }
    });
    if (!started) {
      queue_->Close();
      return Unexpected(std::move(started.error()));
    }
    task_ = std::move(*started);
  }
  // The task always closes the queue when it ends, so this wait ends too.
  auto page = queue_->Receive(Context::Background());
  if (page) return std::move(*page);
  // The task also ends when the context ends: then the reading is not
  // complete, whatever the rows so far.
  if (ctx_.Done()) return Unexpected(ctx_.Err());
  return Page{.after = reading_};
}

}  // namespace tavrin::engine
