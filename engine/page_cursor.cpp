#include "engine/page_cursor.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tavrin::engine {

PageCursor PageCursor::Continuing(int64_t offset, std::string key) {
  PageCursor c(Mode::kContinuing);
  c.offset_ = offset;
  c.key_ = std::move(key);
  return c;
}

PageCursor PageCursor::KeyRange(std::string column, int64_t from, int64_t to) {
  PageCursor c(Mode::kKeyRange);
  c.column_ = std::move(column);
  c.from_ = from;
  c.to_ = to;
  return c;
}

PageCursor PageCursor::Rows(int64_t offset, int64_t max_rows) {
  PageCursor c(Mode::kRows);
  c.offset_ = offset;
  c.rows_left_ = max_rows;
  return c;
}

bool PageCursor::Done() const {
  switch (mode_) {
    case Mode::kContinuing: return false;
    // The flag is needed because from_ stays put when a page reaches to_; the comparison covers a
    // range that is empty from the start.
    case Mode::kKeyRange: return range_read_ || from_ > to_;
    case Mode::kRows: return rows_left_ <= 0;
  }
  return true;
}

adapters::BatchOptions PageCursor::Next(int64_t batch_size) const {
  adapters::BatchOptions opts;
  opts.limit = batch_size;
  switch (mode_) {
    case Mode::kContinuing:
      if (!key_.empty()) opts.after_key = key_;
      else opts.offset = offset_;
      break;
    case Mode::kKeyRange:
      opts.pk_col = column_;
      opts.pk_min = from_;
      opts.pk_max = to_;
      opts.pk_max_incl = true;
      break;
    case Mode::kRows:
      opts.offset = offset_;
      opts.limit = std::min(rows_left_, batch_size);
      opts.offset_end = offset_ + rows_left_;
      break;
  }
  return opts;
}

Result<> PageCursor::Advance(const adapters::Batch& page) {
  const int64_t size = page.Size();
  switch (mode_) {
    case Mode::kContinuing:
      if (!page.last_key.empty()) key_ = page.last_key;
      else offset_ += size;
      break;
    case Mode::kKeyRange:
      if (page.last_int_key < from_) return Fail("source returned key {} below the range", page.last_int_key);
      // Checked before adding one: the range may end at the largest key.
      if (page.last_int_key >= to_) range_read_ = true;
      else from_ = page.last_int_key + 1;
      break;
    case Mode::kRows:
      offset_ += size;
      rows_left_ -= size;
      break;
  }
  return {};
}

std::string PageCursor::Describe(std::string_view verb, std::string_view table) const {
  switch (mode_) {
    case Mode::kContinuing: return fmt::format("{} batch {}", verb, table);
    case Mode::kKeyRange: return fmt::format("{} pk-segment {} [{}, {}]", verb, table, from_, to_);
    case Mode::kRows: return fmt::format("{} offset-segment {} offset {}", verb, table, offset_);
  }
  return {};
}

}  // namespace tavrin::engine
