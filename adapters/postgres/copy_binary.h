// COPY's binary format for writing batches. The server then skips parsing every
// field's text (numbers, timestamps, hex bytes, the row and field escapes),
// which is most of what a text COPY costs it.
//
// A value is written in binary only where that stores exactly what its text form
// would: the column's type is one of the built-in types below, and the value's
// kind is one whose text form those types read in a way reproduced here. A batch
// with any other value is written in the text format instead.
#pragma once

#include <libpq-fe.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/value.h"

namespace tavrin::adapters::postgres {

// How a target column takes binary values, chosen from its type OID.
enum class BinaryCodec {
  kNone,  // not written in binary: the table's batches go as text
  kBool,
  kInt2,
  kInt4,
  kInt8,
  kFloat4,
  kFloat8,
  kNumeric,
  kText,   // text, varchar, bpchar, json: the bytes of the text form
  kJsonb,  // a version byte, then the text form
  kBytea,
  kDate,
  kTimestamp,
  kTimestamptz,
  kUuid,
};
BinaryCodec binaryCodecFor(Oid type);

// Whether `v` (not null) can go to a column of the codec in binary with the same
// stored result as its text form.
bool binaryEncodable(BinaryCodec codec, const Value& v);

// Appends one field of a binary COPY row: its length and bytes, or -1 for null
// and absent values. `v` must be null, absent or binaryEncodable.
void appendBinaryField(std::string& out, BinaryCodec codec, const Value& v);

// Appends one field of a binary COPY row as it came in a binary result: its
// length and `bytes`, or -1 for null.
void appendBinaryBytes(std::string& out, std::string_view bytes);
void appendBinaryNull(std::string& out);

// Decodes `rows` rows of a binary COPY stream (without header and trailer), in
// blocks of whole rows, whose columns have the type OIDs `types`, appending
// their values to `out` as a binary read of the same rows gives them; false
// when the blocks do not hold exactly that many rows of that many fields.
bool decodeBinaryRows(std::span<const std::string> blocks, std::span<const uint32_t> types, int64_t rows,
                      std::vector<Value>& out);

// The stream's header and the row prefix and trailer.
void appendBinaryHeader(std::string& out);
void appendBinaryRowStart(std::string& out, size_t fields);
void appendBinaryTrailer(std::string& out);

// Appends the binary field (length and bytes) of numeric for a plain decimal
// ("-12.50", "7", ".5"); false, appending nothing, for anything else (exponents,
// NaN, white space), which the text form handles.
bool appendNumericBinary(std::string& out, std::string_view decimal);

}  // namespace tavrin::adapters::postgres
