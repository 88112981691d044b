#include <map>

#include "analyzer/analyzer.h"

namespace tavrin::analyzer {

std::vector<Issue> Compare(const adapters::TableSchema& source, const adapters::TableSchema* target) {
  if (!target || target->columns.empty()) return {Issue{.Type = "missing_table", .Severity = "error"}};
  std::map<std::string, const adapters::ColumnDef*, std::less<>> by_name;
  for (const auto& c : target->columns) by_name.emplace(c.name, &c);
  std::vector<Issue> issues;
  for (const auto& c : source.columns) {
    auto found = by_name.find(c.name);
    if (found == by_name.end()) {
      issues.push_back({.Type = "missing_column", .Column = c.name, .SourceType = c.type, .Severity = "error"});
    } else if (found->second->type != c.type) {
      issues.push_back({.Type = "type_mismatch", .Column = c.name, .SourceType = c.type,
                        .TargetType = found->second->type, .Severity = "warning"});
    }
  }
  return issues;
}

}  // namespace tavrin::analyzer
