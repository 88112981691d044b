// Values between PostgreSQL's text forms and record values, and the mapping of
// other engines' column types to PostgreSQL types.
//
// Reading: each column is decoded by its type (see ColumnCodec). Writing: every
// value goes as text and the server types it from its target column; bytea
// columns take the \x hex form. COPY rows use the same forms with the text
// format's escapes.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "adapters/value.h"
#include "core/error.h"

namespace tavrin::adapters::postgres {

// The value of a hex digit of either case, or -1.
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How a result column is decoded, chosen once per column from its type OID.
enum class ColumnCodec {
  kBool,       // boolean: true when the text begins with "t"
  kBytea,      // byte string from the \x hex (or escape) form
  kText,       // "char", text, character, character varying
  kInt,        // smallint, integer, bigint
  kFloat,      // real, double precision
  kTimestamp,  // date, timestamp: offset 0; timestamp with time zone: the server's offset
  kTime,       // time, time with time zone: the time of day on year 0, January 1
  kRaw,        // anything else: the server's text form, as text
};
ColumnCodec codecFor(Oid type);

// Decodes one non-NULL value. A timestamp the record cannot hold (infinity,
// -infinity, out-of-range years) becomes text: the server's text form.
Value decodeValue(ColumnCodec codec, std::string_view text);

// Columns of these types can be read in COPY's binary result format, each into
// exactly the value decodeValue makes of its text. Timestamps with time zone
// only when the session's time zone is UTC (their text carries the session's
// offset, which the binary form does not).
bool binaryReadable(Oid type, bool utc_session);

// Decodes one non-NULL binary value of a binaryReadable column.
Value decodeBinaryValue(Oid type, std::string_view bytes);

// The text form of a binary tid, "(block,offset)".
std::string tidText(std::string_view bytes);

// Timestamp text as both write paths send it: "2024-01-02 03:04:05.5Z",
// "...+05:30", "...+00:00:30" for offsets with seconds, and " BC" appended for
// years before 1.
std::string formatTimestamp(const Timestamp& t);

// Appends the text form of a non-null value for a column (bytea columns take the
// hex form of text and byte strings). A text or byte value bound for another
// column is appended as it is.
void appendText(std::string& out, const Value& v, bool bytea_column);

// Appends one COPY text-format field: \N for null or absent, otherwise the text
// form above with backslash, tab, newline and carriage return escaped.
void appendCopyField(std::string& out, const Value& v, bool bytea_column);

// The PostgreSQL type for a source column type (MySQL and SQLite spellings are
// translated; anything unknown passes unchanged).
std::string mapTypeToPostgres(std::string_view source_type);

// True when the column type, translated, is bytea.
bool isByteaType(std::string_view source_type);

}  // namespace tavrin::adapters::postgres
