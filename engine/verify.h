// Verification of a copy: every table compared on both sides by row count and
// by a checksum over a canonical form of each row.
//
// The canonical form is the same whichever engine a value was read from: it is
// chosen by the family of the target column (what the value became) and applied
// to the value read on each side. Decimals lose trailing zeros, floats are
// written by their shortest round-trip text at the width they were read in,
// date-times are shown in UTC, dates as YYYY-MM-DD, bytes as they are, JSON with its
// keys sorted, booleans as 1 or 0, and fixed-width text without its padding.
//
// A table's rows are summed into an order-free 128-bit digest, so the two sides
// may return rows in their own order (text keys sort differently from engine to
// engine). A table with a single integer key is compared in key ranges, each
// read on both sides, so that a difference is narrowed to the first range that
// differs; memory stays at one page of rows on each side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/adapter.h"
#include "adapters/types.h"
#include "adapters/value.h"
#include "core/context.h"
#include "core/error.h"
#include "engine/value_rules.h"

namespace tavrin::engine {

// The canonical text of one value, read by `type`: the target column's type,
// whichever side the value was read from. NULL (and an absent value) has a form
// of its own that no text takes.
std::string CanonicalValue(const adapters::Value& v, const adapters::ColumnType& type);
void AppendCanonicalValue(std::string& out, const adapters::Value& v, const adapters::ColumnType& type);

// An order-free digest of rows: the sum of two independent 64-bit hashes of
// each row's canonical text, and the number of rows.
struct RowDigest {
  uint64_t a = 0;
  uint64_t b = 0;
  int64_t rows = 0;

  void Add(std::string_view canonical_row);
  bool operator==(const RowDigest&) const = default;
};

// Statuses of adapters::TableVerification.
inline constexpr std::string_view kVerifyMatched = "matched";
inline constexpr std::string_view kVerifyMismatch = "mismatch";
inline constexpr std::string_view kVerifyFailed = "failed";
inline constexpr std::string_view kVerifySkipped = "skipped";

struct VerifyOptions {
  int64_t page_rows = 5000;     // rows per read on each side
  int64_t range_rows = 100000;  // rows per compared key range (integer keys)
  // The value rules the copy applied to the table's rows (a zero date written
  // as NULL, ...): applied to the source's rows before they are compared.
  const TableValueRules* source_rules = nullptr;
  // Applied to the target's rows: values it reads back otherwise than they
  // were written (see VerifyTargetRulesFor).
  const TableValueRules* target_rules = nullptr;
  // The byte limit of a page (0: each side's default).
  int64_t page_bytes = 0;
  // What each side's adapter can do (null: nothing beyond reading).
  const adapters::SourceCapabilities* source_caps = nullptr;
  const adapters::SourceCapabilities* target_caps = nullptr;
};

// Compares one table. `target` is a source adapter connected to the target
// database; `source_schema` and `target_schema` are each side's own reading of
// the table. A difference is a value (status kVerifyMismatch), not an error;
// errors are failures to read either side. A source read by a schema plan
// (MongoDB) is compared whole, its documents converted as the copy converted
// them, and the rows each side gave are its counts (the source's own counts
// are estimates).
Result<adapters::TableVerification> VerifyTable(const Context& ctx, adapters::SourceAdapter& source,
                                      adapters::SourceAdapter& target, const adapters::TableSchema& source_schema,
                                      adapters::SqlEngine source_engine, const adapters::TableSchema& target_schema,
                                      adapters::SqlEngine target_engine, const VerifyOptions& options = {});

}  // namespace tavrin::engine
