/*
 * Finds the differences between one source table and its target, by two rules. Compare matches
 * type texts exactly; ComparePlanned parses the planned and the target's column types and asks
 * holds whether the second can take the first. Both walk the source's columns in order and ignore
 * extra target columns. A missing table or column is an error, a type difference a warning.
 */
#include <map>

#include "analyzer/analyzer.h"

namespace tavrin::analyzer {

std::vector<Issue> Compare(const adapters::TableSchema& source, const adapters::TableSchema* target) {
  // A target without columns counts as missing, and this one issue replaces the column checks.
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

namespace {

// Whether a column of type `have` holds every value of one of type `want`
// alike: the same family, at least as wide, as long and as precise.
bool holds(const adapters::ColumnType& want, const adapters::ColumnType& have) {
  using adapters::TypeFamily;
  if (want.family != have.family) return false;
  switch (want.family) {
    case TypeFamily::kInteger:
      if (have.is_unsigned == want.is_unsigned) return have.bytes >= want.bytes;
      // Signedness differs: an unsigned type needs a wider signed one, so unsigned 4 bytes fit
      // signed 8 but not signed 4, and a signed type never fits an unsigned column.
      return !have.is_unsigned && have.bytes > want.bytes;
    case TypeFamily::kFloat: return have.bytes >= want.bytes;
    case TypeFamily::kDecimal:
      // Digits before and after the point are compared apart. A wanted (10,2) has 8 and 2: (12,3)
      // has 9 and 3 and holds it, while (12,5) has only 7 before the point. Without a precision
      // `have` counts as unbounded, and an unbounded `want` fits only that.
      return !have.precision || (want.precision && *have.precision - have.scale.value_or(0) >=
                                                        *want.precision - want.scale.value_or(0) &&
                                 have.scale.value_or(0) >= want.scale.value_or(0));
    case TypeFamily::kText:
    case TypeFamily::kBytes:
      // No length means unbounded, so a bounded `have` never holds an unbounded `want`.
      return have.fixed == want.fixed && (!have.length || (want.length && *have.length >= *want.length));
    case TypeFamily::kEnum: return have.labels == want.labels;
    case TypeFamily::kArray: return have.element == want.element;
    default: return true;
  }
}

}  // namespace

std::vector<Issue> ComparePlanned(const adapters::TableSchema& source, const adapters::TableSchema& planned,
                                  const adapters::TableSchema* target, adapters::SqlEngine to) {
  if (!target || target->columns.empty()) return {Issue{.Type = "missing_table", .Severity = "error"}};
  std::map<std::string, const adapters::ColumnDef*, std::less<>> by_name, planned_by_name;
  for (const auto& c : target->columns) by_name.emplace(c.name, &c);
  for (const auto& c : planned.columns) planned_by_name.emplace(c.name, &c);
  std::vector<Issue> issues;
  for (const auto& c : source.columns) {
    auto found = by_name.find(c.name);
    if (found == by_name.end()) {
      issues.push_back({.Type = "missing_column", .Column = c.name, .SourceType = c.type, .Severity = "error"});
      continue;
    }
    auto plan = planned_by_name.find(c.name);
    // A column the plan doesn't list under this name is compared by its source type, parsed as one
    // of engine `to`.
    const adapters::ColumnDef& want = plan == planned_by_name.end() ? c : *plan->second;
    if (!holds(adapters::ParseColumnType(to, want), adapters::ParseColumnType(to, *found->second)))
      issues.push_back({.Type = "type_mismatch", .Column = c.name, .SourceType = c.type,
                        .TargetType = found->second->type, .Severity = "warning"});
  }
  return issues;
}

}  // namespace tavrin::analyzer
