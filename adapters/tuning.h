// Optional capabilities through which a run tunes how an adapter pages and
// builds, and the byte measure of a page they share.
#pragma once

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
