#include "engine/value_changes.h"

namespace tavrin::engine {

void ValueChanges::Plan(std::string_view source_type, std::string_view target_type,
                        const std::vector<adapters::TableSchema>& tables) {
  for (const auto& t : tables) {
    auto rules = ValueRulesFor(source_type, target_type, t);
    if (!rules.empty()) rules_.emplace(t.name, std::move(rules));
    counts_.try_emplace(t.name, 0);
  }
}

const TableValueRules* ValueChanges::Rules(const std::string& table) const {
  auto it = rules_.find(table);
  return it == rules_.end() ? nullptr : &it->second;
}

Result<int64_t> ValueChanges::Conform(const std::string& table, adapters::Batch& batch) {
  auto it = rules_.find(table);
  if (it == rules_.end()) return 0;
  auto changed = ApplyValueRules(it->second, table, batch);
  if (!changed) return Unexpected(std::move(changed.error()));
  int64_t total = 0;
  for (size_t k = 0; k < changed->size(); ++k) {
    if ((*changed)[k] == 0) continue;
    total += (*changed)[k];
    const ColumnValueRule& rule = it->second.columns[k];
    bool first = false;
    {
      std::lock_guard lock(logged_mu_);
      first = logged_.emplace(table, rule.column).second;
    }
    if (first)
      log_.Warn("values.changed",
                {{"table", table}, {"column", rule.column}, {"change", std::string(ChangedValuesText(rule.rule))}});
  }
  return total;
}

void ValueChanges::Count(const std::string& table, int64_t n) {
  if (auto it = counts_.find(table); it != counts_.end() && n != 0) it->second.fetch_add(n, std::memory_order_relaxed);
}

void ValueChanges::Reset(const std::string& table, int64_t n) {
  if (auto it = counts_.find(table); it != counts_.end()) it->second.store(n, std::memory_order_relaxed);
}

int64_t ValueChanges::Changed(const std::string& table) const {
  auto it = counts_.find(table);
  return it == counts_.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

}  // namespace tavrin::engine
