// The byte measure of a page, shared by the sources that end pages at a byte
// limit and the engine that sets the limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapters/value.h"

namespace tavrin::adapters {

// Bytes of values after which a page ends unless the read sets another limit:
// rows of large values stop a page early, so that memory follows the bytes in
// flight, not the row count.
inline constexpr int64_t kPageBytes = int64_t{64} << 20;

// The byte limit a read asks for (BatchOptions::max_bytes), its default filled in.
inline int64_t PageByteCap(const BatchOptions& options) {
  return options.max_bytes > 0 ? options.max_bytes : kPageBytes;
}

// What a value takes in a batch: the value itself and its text or byte payload.
inline size_t ValueBytes(const Value& v) {
  const size_t payload =
      v.kind() == ValueKind::kText || v.kind() == ValueKind::kBytes ? v.as_string_like().size() : 0;
  return sizeof(Value) + payload;
}

}  // namespace tavrin::adapters
