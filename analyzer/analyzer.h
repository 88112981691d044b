// Relational compatibility analysis: for every source table, whether the target
// can receive it as it is (missing tables, missing columns, column types whose
// declared texts differ), each with a suggestion for the user. Only table
// definitions are read, through the adapters' ListTables.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/adapter.h"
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
// One suggestion text per issue, in order.
std::vector<std::string> Generate(const std::vector<Issue>& issues);

// Holds no state; one object may serve any number of analyses at once.
class Analyzer {
 public:
  Result<Analysis> Analyze(const Context& ctx, adapters::SourceAdapter& source, adapters::TargetAdapter& target) const;
};

}  // namespace tavrin::analyzer
