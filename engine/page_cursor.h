// Where the next page of a table starts, and how a page read moves it on. One
// type for every way the engine pages through a table: continuing after the
// last page's key (or at the next row offset while pages carry no key), the
// rows of an inclusive integer key range, or a bounded run of row positions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/value.h"
#include "core/error.h"

namespace tavrin::engine {

class PageCursor {
 public:
  // Continues after `key` when it is not empty, else at row `offset`. Once a
  // page carries a continuation key the cursor follows keys; a later page
  // without one leaves the key in force. Reading ends at the first empty page.
  static PageCursor Continuing(int64_t offset, std::string key);
  // The rows whose integer key `column` lies in [from, to], in key order.
  static PageCursor KeyRange(std::string column, int64_t from, int64_t to);
  // At most `max_rows` rows from row position `offset`.
  static PageCursor Rows(int64_t offset, int64_t max_rows);

  // True once the cursor's range is read; a continuing cursor never is (its
  // reading ends at an empty page).
  bool Done() const;
  // The read options of the next page of at most `batch_size` rows.
  adapters::BatchOptions Next(int64_t batch_size) const;
  // Moves past a page of rows read from Next. Fails when a key range's page
  // does not move forward, which would read the same rows again forever.
  Result<> Advance(const adapters::Batch& page);

  // The operation on the next page, for error texts: "read batch t",
  // "write pk-segment t [1, 250]", "read offset-segment t offset 300".
  std::string Describe(std::string_view verb, std::string_view table) const;

  // The continuation key; empty while paging by offset.
  const std::string& key() const { return key_; }
  int64_t offset() const { return offset_; }

 private:
  enum class Mode { kContinuing, kKeyRange, kRows };
  explicit PageCursor(Mode mode) : mode_(mode) {}

  Mode mode_;
  int64_t offset_ = 0;       // kContinuing without a key, kRows: next row position
  std::string key_;          // kContinuing: the last page's key
  std::string column_;       // kKeyRange: the key column
  int64_t from_ = 0, to_ = 0;  // kKeyRange: keys still to read, inclusive
  bool range_read_ = false;    // kKeyRange: a page reached `to_`
  int64_t rows_left_ = 0;    // kRows: rows still to read
};

}  // namespace tavrin::engine
