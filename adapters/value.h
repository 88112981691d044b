// Row values and batches: how rows travel from a source to a target.
//
// A Value is a small variant over the kinds a database row can hold. A Batch keeps
// its column names once and its rows as consecutive runs of Values, one per
// column in column order; a row that lacks a column (a document without that
// field) holds an absent Value there. Only text and byte payloads allocate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/time.h"

namespace tavrin::adapters {

enum class ValueKind { kAbsent, kNull, kInt, kUint, kFloat32, kFloat64, kBool, kBytes, kText, kTimestamp };

class Value {
 public:
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
  };

  Value() = default;  // absent
  static Value MakeNull() { return Value(Data(std::in_place_type<Null>)); }
  static Value Int(int64_t v) { return Value(Data(std::in_place_type<int64_t>, v)); }
  static Value Uint(uint64_t v) { return Value(Data(std::in_place_type<uint64_t>, v)); }
  static Value Float32(float v) { return Value(Data(std::in_place_type<float>, v)); }
  static Value Float64(double v) { return Value(Data(std::in_place_type<double>, v)); }
  static Value Bool(bool v) { return Value(Data(std::in_place_type<bool>, v)); }
  static Value MakeBytes(std::string v) { return Value(Data(std::in_place_type<Bytes>, Bytes{std::move(v)})); }
  static Value Text(std::string v) { return Value(Data(std::in_place_type<std::string>, std::move(v))); }
  static Value Time(Timestamp v) { return Value(Data(std::in_place_type<Timestamp>, v)); }

  ValueKind kind() const { return static_cast<ValueKind>(data_.index()); }
  bool is_absent() const { return kind() == ValueKind::kAbsent; }
  bool is_null() const { return kind() == ValueKind::kNull; }
  // Null or absent: written as SQL NULL.
  bool is_nullish() const { return is_absent() || is_null(); }

  int64_t as_int() const { return std::get<int64_t>(data_); }
  uint64_t as_uint() const { return std::get<uint64_t>(data_); }
  float as_float32() const { return std::get<float>(data_); }
  double as_float64() const { return std::get<double>(data_); }
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& as_bytes() const { return std::get<Bytes>(data_).data; }
  const std::string& as_text() const { return std::get<std::string>(data_); }
  const Timestamp& as_time() const { return std::get<Timestamp>(data_); }
  // The payload of a text or byte-string value.
  const std::string& as_string_like() const {
    return kind() == ValueKind::kText ? as_text() : as_bytes();
  }

  bool operator==(const Value& o) const = default;

 private:
  using Data = std::variant<Absent, Null, int64_t, uint64_t, float, double, bool, Bytes, std::string, Timestamp>;
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_;
};

// A batch's rows in a source's own wire encoding, for a target of the same
// engine to write unchanged.
struct WireRows {
  // kPostgresBinary: the rows of a binary COPY stream, without its header and
  // trailer; `types` holds each column's type OID.
  // kSqliteRows: no rows at all, but where they are: the rows of `table` in the
  // database file `file` that `where` selects (a WHERE clause and its ORDER BY,
  // its "?" placeholders taking `params` in order); a target of the same engine
  // reads them there itself.
  std::string encoding;
  std::vector<uint32_t> types;
  // The rows in order, in blocks of whole rows (one per chunk the source read),
  // each allocated at its size.
  std::vector<std::string> blocks;
  std::string file, table, where;
  std::vector<Value> params;

  size_t Bytes() const {
    size_t n = 0;
    for (const auto& b : blocks) n += b.size();
    return n;
  }
};
inline constexpr std::string_view kPostgresBinary = "postgres-binary";
inline constexpr std::string_view kSqliteRows = "sqlite-rows";

// Rows read from a source in one call.
struct Batch {
  std::vector<std::string> columns;  // names, in the source's column order
  std::vector<Value> values;         // rows one after another, columns.size() values each
  int64_t rows = 0;                  // number of rows; 0 means the source has no more rows
  // For primary-key range reads: the key of the last row; 0 otherwise.
  int64_t last_int_key = 0;
  // Continuation key of the last row for keyset paging; empty for offset paging.
  std::string last_key;
  // Set when the read asked for the rows in an encoding of the source's own
  // and the source gave them so: `values` is then empty, and only the
  // target the encoding was asked for reads the rows, decoding them where it
  // cannot write them unchanged.
  std::shared_ptr<const WireRows> wire;
  // The largest row of the page in ValueBytes (adapters/tuning.h), from a
  // source whose pages end at a byte limit; 0 where the source does not
  // measure it.
  int64_t widest_row = 0;

  int64_t Size() const { return rows; }
  size_t width() const { return columns.size(); }
  std::span<const Value> Row(int64_t i) const {
    return {values.data() + static_cast<size_t>(i) * width(), width()};
  }
  std::span<Value> Row(int64_t i) { return {values.data() + static_cast<size_t>(i) * width(), width()}; }
  // Appends a row of absent values and returns it for filling.
  std::span<Value> AppendRow() {
    values.resize(values.size() + width());
    ++rows;
    return Row(rows - 1);
  }
  // Bytes held by the batch's text and byte-string values, estimated from about
  // 64 rows spread over the batch: enough to tell pages of large values apart
  // without walking every value of a large batch.
  size_t EstimatedPayloadBytes() const {
    if (wire) return wire->Bytes();
    if (rows <= 0) return 0;
    const int64_t step = std::max<int64_t>(1, rows / 64);
    size_t sampled = 0;
    int64_t seen = 0;
    for (int64_t r = 0; r < rows; r += step, ++seen)
      for (const Value& v : Row(r))
        if (v.kind() == ValueKind::kText || v.kind() == ValueKind::kBytes) sampled += v.as_string_like().size();
    return sampled / static_cast<size_t>(seen) * static_cast<size_t>(rows);
  }
  // Position of a column, or -1.
  int ColumnIndex(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i)
      if (columns[i] == name) return static_cast<int>(i);
    return -1;
  }
};

// How one ReadBatch call pages.
struct BatchOptions {
  int64_t offset = 0;  // rows to skip (offset paging)
  int64_t limit = 0;   // maximum rows to return
  // Offset paging: the row position where the caller's reading ends (0: at
  // the table's end), so that a source that reads the rest of a table in one
  // statement reads no further.
  int64_t offset_end = 0;
  // The previous batch's last_key; when present and not empty, keyset sources
  // continue after it and ignore `offset`.
  std::optional<std::string> after_key;
  std::string pk_col;  // when not empty: primary-key range read on this integer column
  int64_t pk_min = 0;  // inclusive lower bound
  int64_t pk_max = 0;  // upper bound
  bool pk_max_incl = false;
  // When not empty: the rows may come in this wire encoding (Batch::wire)
  // instead of as values, where the source has it.
  std::string wire_encoding;
  // Sources whose pages end at a byte limit (SourceCapabilities::page_byte_limit):
  // the page ends with the first row that brings its values (ValueBytes) to
  // `max_bytes` (0: kPageBytes), so it always holds at least one row however
  // large; `row_bytes` is the widest row of the table the caller has seen (0:
  // none yet), from which the source may choose how to fetch the page.
  int64_t max_bytes = 0;
  int64_t row_bytes = 0;
};

}  // namespace tavrin::adapters
