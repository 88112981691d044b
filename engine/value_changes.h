// What a run does to the values of its tables on the way, and how many it
// changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/records.h"
#include "adapters/value.h"
#include "core/error.h"
#include "core/log.h"
#include "engine/value_rules.h"

namespace tavrin::engine {

// Each selected table's value rules (see value_rules.h) and the count of its
// values written other than as read. The tables are set once before the
// copies start; the counts are safe to change from any task afterwards.
class ValueChanges {
 public:
  explicit ValueChanges(const Logger& log) : log_(log) {}

  // The rules of each table for this pair of engines, and a count of 0 each.
  void Plan(std::string_view source_type, std::string_view target_type,
            const std::vector<adapters::TableSchema>& tables);

  // The table's rules; null when it has none.
  const TableValueRules* Rules(const std::string& table) const;
  // Applies the table's rules to a page before it is written: returns the
  // number of values it leaves other than as read, logs each column's first,
  // and fails on a value the target cannot take.
  Result<int64_t> Conform(const std::string& table, adapters::Batch& batch);
  // Counts `n` changes of a page written, or (negative) takes back those of
  // pages not written after all (a write group the target rolled back).
  void Count(const std::string& table, int64_t n);
  // Sets the table's count (a copy that starts again, or continues an earlier
  // run's).
  void Reset(const std::string& table, int64_t n);
  // The values of the table written other than as read, in this migration.
  int64_t Changed(const std::string& table) const;

 private:
  const Logger& log_;
  std::map<std::string, TableValueRules> rules_;        // written by Plan only
  std::map<std::string, std::atomic<int64_t>> counts_;  // entries made by Plan only
  std::mutex logged_mu_;
  std::set<std::pair<std::string, std::string>> logged_;  // (table, column); guarded by logged_mu_
};

}  // namespace tavrin::engine
