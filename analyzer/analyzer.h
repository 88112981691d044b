// Relational compatibility analysis: for every source table, whether the target
// can receive it as it is (missing tables, missing columns, column types that
// differ), each with a suggestion for the user. Only table definitions are
// read, through the adapters' ListTables.
//
// Given both sides' adapter types, a source table is compared as the migration
// would create it on the target: under its target name, each column's type
// translated into the target's spelling and compared with the target column's
// by type family (so "NVARCHAR(20)" from SQLite matches PostgreSQL's
// "character varying(20)"), and a table the target lacks shows the definition
// the migration will create. Without them, type texts compare exactly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/types.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tavrin::analyzer {

struct Issue {
  std::string Type;  // "missing_table", "missing_column" or "type_mismatch"
  std::string Column;
  std::string SourceType;
  std::string TargetType;
  std::string Severity;  // "error" or "warning"
  std::string Suggestion;
};

struct TableAnalysis {
  std::string Name;
  std::string Status;  // "compatible" or "incompatible"
  std::vector<Issue> Issues;
  std::vector<std::string> Suggestions;
  // When the target lacks the table and both adapter types are known: its
  // columns as the migration will create them, "name type[ NOT NULL][ PRIMARY
  // KEY]", in order (JSON key written only when there are some).
  std::vector<std::string> Definition;
};

struct Analysis {
  std::string SourceType;  // filled in by the caller
  std::string TargetType;
  bool Compatible = true;
  std::vector<TableAnalysis> Tables;
};

// JSON keys are the field names; empty lists are written as null.
json::Json ToJSON(const Analysis& a);

// The issues of one source table against the target's table of the same name
// (none: the target lacks it). Column names and type texts compare exactly.
std::vector<Issue> Compare(const adapters::TableSchema& source, const adapters::TableSchema* target);
// The same for a source table as the migration plans it for a target of
// engine `to` (adapters::PlannedTable): `planned` is `source` translated and
// renamed; issues name the source's own type texts, and a type is a mismatch
// only when the target's column cannot hold what the planned one holds.
std::vector<Issue> ComparePlanned(const adapters::TableSchema& source, const adapters::TableSchema& planned,
                                  const adapters::TableSchema* target, adapters::SqlEngine to);
// One suggestion text per issue, in order.
std::vector<std::string> Generate(const std::vector<Issue>& issues);

// Holds no state; one object may serve any number of analyses at once.
class Analyzer {
 public:
  // `source_type` and `target_type` are the adapters' types ("sqlite", ...);
  // empty ones compare type texts exactly.
  Result<Analysis> Analyze(const Context& ctx, adapters::SourceAdapter& source, adapters::TargetAdapter& target,
                           std::string_view source_type = {}, std::string_view target_type = {}) const;
};

}  // namespace tavrin::analyzer
