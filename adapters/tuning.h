// Optional capabilities through which a run tunes how an adapter pages and
// builds, and the byte measure of a page they share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "adapters/value.h"

namespace tavrin::adapters {

// Bytes of values after which a page ends unless the run sets another limit:
// rows of large values stop a page early, so that memory follows the bytes in
// flight, not the row count.
inline constexpr int64_t kPageBytes = int64_t{64} << 20;

// What a value takes in a batch: the value itself and its text or byte payload.
inline size_t ValueBytes(const Value& v) {
  const size_t payload =
      v.kind() == ValueKind::kText || v.kind() == ValueKind::kBytes ? v.as_string_like().size() : 0;
  return sizeof(Value) + payload;
}

// The rows a page asks for once its table's rows are known to be `width`
// bytes wide (0: not known yet): no more than the byte limit holds at that
// width, at least one, and never more than requested.
inline int64_t PageRows(int64_t requested, int64_t max_bytes, int64_t width) {
  if (max_bytes <= 0 || width <= 0) return requested;
  return std::clamp<int64_t>(max_bytes / width, 1, std::max<int64_t>(requested, 1));
}

// Optional capability of a source whose pages end at a byte limit as well as
// at their row limit: a page ends with the first row that brings its values
// (ValueBytes) to the limit, so it always holds at least one row, however
// large. Pages that end early continue like any other. Safe to call from any
// thread at any time; reads started later use the new limit.
class PageByteLimit {
 public:
  virtual ~PageByteLimit() = default;
  virtual void SetPageBytes(int64_t bytes) = 0;
};

// Optional capability of a target whose server builds the indexes and
// constraints of different tables at once, each call on a connection of its
// own: the run then creates them on at least this many workers.
class ConcurrentSchemaBuilds {
 public:
  virtual ~ConcurrentSchemaBuilds() = default;
  virtual int64_t SchemaBuildWorkers() const = 0;
};

}  // namespace tavrin::adapters
