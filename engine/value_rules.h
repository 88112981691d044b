// What happens to a value on its way to a target that cannot take it as read.
//
// Most values go through unchanged: each target writes them by its own
// column's type. A few have no equal on the other engine: MySQL's zero dates,
// PostgreSQL's infinite times, text that PostgreSQL's text types refuse (a NUL
// character, bytes that are not UTF-8). Each has one rule here: written
// another way that keeps what it means, or NULL where the column allows it,
// or the run stops naming the table, the column and the row's key. Nothing is
// replaced by a made-up value, and every value written other than as read is
// counted, so that the table's progress says how many there were.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapters/records.h"
#include "adapters/types.h"
#include "adapters/value.h"
#include "core/error.h"

namespace tavrin::engine {

enum class ValueRule {
  // PostgreSQL array literals into a MySQL json column: rewritten as JSON
  // arrays (a translation of every value, not counted).
  kArrayAsJson,
  // A MySQL date with a zero year, month or day into an engine that has none:
  // NULL where the column allows it, otherwise the run fails.
  kZeroDate,
  // PostgreSQL's infinite dates and times into SQLite: kept as their text
  // ("infinity"), counted.
  kInfinityAsText,
  // The same into MySQL, which has no value to hold them: the run fails.
  kNoInfinity,
  // Text into PostgreSQL: a NUL character (also as a JSON escape in a json
  // column) or bytes that are not UTF-8 fail the run.
  kPostgresText,
  // Text into MySQL's utf8mb4 columns: bytes that are not UTF-8 fail the run.
  kUtf8Text,
  // A MySQL TIME into PostgreSQL's time, which holds a time of day: a
  // negative span or one past 24:00:00 fails the run.
  kTimeOfDay,
  // An unsigned 64-bit integer into SQLite, whose integers are signed: a value
  // above the signed range fails the run (SQLite would keep 15 digits of it).
  kSignedRange,
  // A decimal into SQLite, which keeps a number as a 64-bit integer or a
  // double: a whole number within 64 bits is written as an integer; a value
  // the nearest double does not read back as fails the run.
  kSqliteDecimal,
  // A number in a SQLite date column, into MySQL: MySQL would read 20240102
  // as a date and 0 as its zero date, so the run fails instead.
  kNumberAsDate,
  // A PostgreSQL numeric into a MySQL decimal, which holds 65 digits, 30 of
  // them after the point: a value with more (an unconstrained numeric's
  // 0.1234…), or NaN or Infinity, fails the run, where MySQL would round it
  // or refuse it.
  kDecimalDigits,
  // A PostgreSQL float into MySQL, which has no NaN or infinite float: such a
  // value fails the run, naming its row.
  kFiniteFloat,
  // A NaN float into SQLite, which would store NULL for it: written as the
  // text "NaN", counted.
  kNaNAsText,
  // A MySQL bit(n) value (its bytes, most significant first) into SQLite's
  // INTEGER column: written as the number (a translation, not counted); one
  // above the signed 64-bit range fails the run.
  kBitsAsInteger,
  // A MySQL geometry (its SRID and well-known binary) into an engine without
  // MySQL's spatial types: written as its well-known text, "SRID=n;" in front
  // when the SRID is not 0 (a translation, not counted).
  kSpatialAsWkt,
  // A MongoDB document's value into the column its plan typed: BSON values
  // carry their own kinds, which need not be the column's. One that the
  // column's type holds is written as that type (a whole double 3.0 into an
  // integer column as 3, digits in a text into a number column as that
  // number, a 16-byte binary into a uuid column as its text); an integer past
  // 2^53 into a float column as the nearest double, counted; anything else
  // (the text "one" in an integer column, 2.5 in an integer column, a number
  // in a date column) fails the run on every target, as PostgreSQL would,
  // where SQLite would keep it as it came.
  kPlannedType,
  // A MongoDB date into MySQL's DATETIME, which holds no zone: written as its
  // UTC time whatever the zone of the service or the session (a translation,
  // not counted); a year outside 1-9999 fails the run.
  kUtcDateTime,
  // For verification, on the target's side: such a DATETIME as MySQL reads it
  // back (an instant in the session's zone), as the wall-clock text it was
  // written as, so that it compares with the source's.
  kWallClockText,
};

struct ColumnValueRule {
  std::string column;
  ValueRule rule;
  bool nullable = true;
  bool numbers = false;  // kArrayAsJson: the elements are numbers
  bool json = false;     // kPostgresText: a json column
  int whole_digits = 0;  // kDecimalDigits: digits the target holds before the point
  int scale = 0;         // kDecimalDigits: and after it
  adapters::TypeFamily family = adapters::TypeFamily::kUnknown;  // kPlannedType: the column's
  std::string type;      // kPlannedType: the column's type as the plan declares it
};

// The rules of one table's columns; empty for most tables.
struct TableValueRules {
  std::vector<ColumnValueRule> columns;
  std::vector<std::string> key;  // the key's columns, to name a row in a failure
  bool empty() const { return columns.empty(); }
};

// The rules for a table copied from a source of adapter type `source_type`
// ("mysql", "mongodb", ...; a MongoDB source describes its collections in
// PostgreSQL types) into a target of `target_type`. None between databases of
// one engine.
TableValueRules ValueRulesFor(std::string_view source_type, std::string_view target_type,
                              const adapters::TableSchema& table);

// The rules a verification applies to the target's rows of such a table
// before comparing them: where a copy wrote a value that the target reads
// back otherwise (kWallClockText). `table` is the target's reading of it.
TableValueRules VerifyTargetRulesFor(std::string_view source_type, std::string_view target_type,
                                     const adapters::TableSchema& table);

// A table may hold several rules for one column; they apply in order.
// Applies the rules to a page bound for `table`. Returns how many values of
// each rule's column were written other than as read (in the order of
// `rules.columns`), or the failure naming the table, the column and the row.
Result<std::vector<int64_t>> ApplyValueRules(const TableValueRules& rules, const std::string& table,
                                             adapters::Batch& batch);

// What a rule did to the values it counted, for the log and the summary:
// "zero dates written as NULL".
std::string_view ChangedValuesText(ValueRule rule);

}  // namespace tavrin::engine
