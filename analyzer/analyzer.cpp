/*
 * Builds the compatibility report between two databases and turns it into JSON. Analyze lists the
 * tables of both sides, stopping at the first listing that fails, and pairs each source table with
 * a target table by name. Compare or ComparePlanned finds the issues, Generate words them, and the
 * severities settle the status of the table and of the whole. The caller still has to fill in the
 * report's two type fields, which ToJSON writes as they stand.
 */
#include "analyzer/analyzer.h"

#include <map>

#include "adapters/table_names.h"

namespace tavrin::analyzer {

json::Json ToJSON(const Analysis& a) {
  // Starts as null, which the first push_back turns into an array, so an empty list stays null;
  // the two inner lists work the same way.
  json::Json tables = nullptr;
  for (const auto& t : a.Tables) {
    json::Json issues = nullptr;
    for (const auto& i : t.Issues)
      issues.push_back({{"Type", i.Type}, {"Column", i.Column}, {"SourceType", i.SourceType},
                        {"TargetType", i.TargetType}, {"Severity", i.Severity}, {"Suggestion", i.Suggestion}});
    json::Json suggestions = nullptr;
    for (const auto& s : t.Suggestions) suggestions.push_back(s);
    json::Json table = {{"Name", t.Name}, {"Status", t.Status}, {"Issues", std::move(issues)},
                        {"Suggestions", std::move(suggestions)}};
    if (!t.Definition.empty()) table["Definition"] = t.Definition;
    tables.push_back(std::move(table));
  }
  return {{"SourceType", a.SourceType}, {"TargetType", a.TargetType}, {"Compatible", a.Compatible},
          {"Tables", std::move(tables)}};
}

namespace {

// "name type[ NOT NULL][ PRIMARY KEY]" for each column of a planned table.
std::vector<std::string> definition(const adapters::TableSchema& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columns) {
    std::string line = c.name + " " + c.type;
    // A key column shows only PRIMARY KEY, even when it is also not nullable.
    if (!c.nullable && !c.primary_key) line += " NOT NULL";
    if (c.primary_key) line += " PRIMARY KEY";
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

Result<Analysis> Analyzer::Analyze(const Context& ctx, adapters::SourceAdapter& source,
                                   adapters::TargetAdapter& target, std::string_view source_type,
                                   std::string_view target_type) const {
  auto source_tables = source.ListTables(ctx);
  if (!source_tables) return Wrap(std::move(source_tables.error()), "list source tables");
  auto target_tables = target.ListTables(ctx);
  if (!target_tables) return Wrap(std::move(target_tables.error()), "list target tables");
  // Points into *target_tables, which therefore has to outlive the loop below.
  std::map<std::string, const adapters::TableSchema*, std::less<>> by_name;
  for (const auto& t : *target_tables) by_name.emplace(t.name, &t);

  Analysis out;
  // Both adapter types known: tables are compared as the migration plans them.
  const auto to = adapters::EngineOf(target_type);
  // The source type only has to be given, but the target's must be one EngineOf knows; otherwise
  // types compare as exact texts.
  const bool planning = !source_type.empty() && to.has_value();
  for (const auto& t : *source_tables) {
    TableAnalysis ta{.Name = t.name};
    if (planning) {
      std::vector<std::string> warnings;  // the migration's preflight reports them
      const adapters::TableSchema planned = adapters::PlannedTable(t, source_type, target_type, warnings);
      // Looked up under the planned name, while the report keeps the source's name.
      auto found = by_name.find(planned.name);
      const adapters::TableSchema* on_target = found == by_name.end() ? nullptr : found->second;
      ta.Issues = ComparePlanned(t, planned, on_target, *to);
      // The same condition gives missing_table in ComparePlanned, so a definition accompanies that
      // issue.
      if (!on_target || on_target->columns.empty()) ta.Definition = definition(planned);
    } else {
      auto found = by_name.find(t.name);
      ta.Issues = Compare(t, found == by_name.end() ? nullptr : found->second);
    }
    ta.Suggestions = Generate(ta.Issues);
    bool error = false;
    for (size_t i = 0; i < ta.Issues.size(); ++i) {
      ta.Issues[i].Suggestion = ta.Suggestions[i];
      // Only errors count: a table with nothing but type_mismatch warnings stays compatible.
      error = error || ta.Issues[i].Severity == "error";
    }
    ta.Status = error ? "incompatible" : "compatible";
    if (error) out.Compatible = false;
    out.Tables.push_back(std::move(ta));
  }
  return out;
}

}  // namespace tavrin::analyzer
