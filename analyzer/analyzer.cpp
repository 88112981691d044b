#include "analyzer/analyzer.h"

#include <map>

namespace tavrin::analyzer {

json::Json ToJSON(const Analysis& a) {
  json::Json tables = nullptr;
  for (const auto& t : a.Tables) {
    json::Json issues = nullptr;
    for (const auto& i : t.Issues)
      issues.push_back({{"Type", i.Type}, {"Column", i.Column}, {"SourceType", i.SourceType},
                        {"TargetType", i.TargetType}, {"Severity", i.Severity}, {"Suggestion", i.Suggestion}});
    json::Json suggestions = nullptr;
    for (const auto& s : t.Suggestions) suggestions.push_back(s);
    tables.push_back({{"Name", t.Name}, {"Status", t.Status}, {"Issues", std::move(issues)},
                      {"Suggestions", std::move(suggestions)}});
  }
  return {{"SourceType", a.SourceType}, {"TargetType", a.TargetType}, {"Compatible", a.Compatible},
          {"Tables", std::move(tables)}};
}

Result<Analysis> Analyzer::Analyze(const Context& ctx, adapters::SourceAdapter& source,
                                   adapters::TargetAdapter& target) const {
  auto source_tables = source.ListTables(ctx);
  if (!source_tables) return Wrap(std::move(source_tables.error()), "list source tables");
  auto target_tables = target.ListTables(ctx);
  if (!target_tables) return Wrap(std::move(target_tables.error()), "list target tables");
  std::map<std::string, const adapters::TableSchema*, std::less<>> by_name;
  for (const auto& t : *target_tables) by_name.emplace(t.name, &t);

  Analysis out;
  for (const auto& t : *source_tables) {
    auto found = by_name.find(t.name);
    TableAnalysis ta{.Name = t.name};
    ta.Issues = Compare(t, found == by_name.end() ? nullptr : found->second);
    ta.Suggestions = Generate(ta.Issues);
    bool error = false;
    for (size_t i = 0; i < ta.Issues.size(); ++i) {
      ta.Issues[i].Suggestion = ta.Suggestions[i];
      error = error || ta.Issues[i].Severity == "error";
    }
    ta.Status = error ? "incompatible" : "compatible";
    if (error) out.Compatible = false;
    out.Tables.push_back(std::move(ta));
  }
  return out;
}

}  // namespace tavrin::analyzer
