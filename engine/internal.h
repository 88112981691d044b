// Pure helpers of the engine, shared by the run and its table copies and exposed
// here so that their arithmetic and matching rules can be tested on their own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/records.h"
#include "core/error.h"

namespace tavrin::engine::internal {

// The tables of `tables` (kept in their order) selected by the user's filter
// texts: a filter matches the table of exactly its name, case-insensitively;
// "s.x" for one of the source's `default_schemas` s (whose tables are named
// without it: public on PostgreSQL, main on SQLite, the database on MySQL)
// also matches x. With "public": orders, ORDERS and public.Orders select
// orders; sales.orders selects only the table orders of the schema sales,
// named sales.orders.
std::vector<adapters::TableSchema> filterTables(const std::vector<adapters::TableSchema>& tables,
                                                const std::vector<std::string>& filters,
                                                const std::vector<std::string>& default_schemas);

// The schemas whose tables a source of `source` names without them (public on
// PostgreSQL, main on SQLite, the database on MySQL); none for other engines.
std::vector<std::string> defaultSchemas(const adapters::ConnectionConfig& source);

// `names` ordered children first: a table before every table (among `names`)
// that its foreign keys reference; cycles keep their listing order.
std::vector<std::string> childrenFirst(const std::vector<adapters::TableSchema>& tables,
                                       const std::vector<std::string>& names);

// The requested texts, unchanged and in request order, that match none of the
// found tables by the same rule as filterTables.
std::vector<std::string> missingRequestedTables(const std::vector<adapters::TableSchema>& found,
                                                const std::vector<std::string>& requested,
                                                const std::vector<std::string>& default_schemas);

// The target name (adapters::TargetTableName) of each table that changes name
// on the way, or the error
// naming two tables that would land on one name (compared ignoring case when
// the target is not PostgreSQL).
Result<std::map<std::string, std::string>> targetTableNames(const std::vector<adapters::TableSchema>& tables,
                                                            bool from_postgres, bool to_postgres);

// True for the integer column types a key-range split can use: int, int2, int4,
// int8, integer, tinyint, smallint, mediumint, bigint, serial, smallserial,
// bigserial, ignoring case, a "(...)" suffix and anything after the first blank.
bool isIntegerColType(std::string_view column_type);

// The name of the table's only primary-key column when it is of integer type;
// empty for no key, a composite key or a non-integer key.
std::string detectIntegerPK(const adapters::TableSchema& schema);

// One inclusive key range [from, to] of a key-range split.
struct KeyRange {
  int64_t from = 0;
  int64_t to = 0;
  bool operator==(const KeyRange&) const = default;
};

// Splits the keys min..max into at most `workers` consecutive ranges of
// ceil((max - min + 1) / workers) keys; a narrow range gives fewer segments and
// max < min gives none. Computed without overflow over the whole int64 range.
std::vector<KeyRange> splitKeyRange(int64_t min, int64_t max, int64_t workers);

// One part of an offset split: `max_rows` rows from row position `offset`.
struct OffsetRange {
  int64_t offset = 0;
  int64_t max_rows = 0;
  bool operator==(const OffsetRange&) const = default;
};

// Splits row positions 0..total-1 into at most `workers` chunks of
// ceil(total / workers) rows; total 0 gives none.
std::vector<OffsetRange> splitOffsets(int64_t total, int64_t workers);

}  // namespace tavrin::engine::internal
