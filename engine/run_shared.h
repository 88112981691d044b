// What the tasks of one run share with its table copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "adapters/adapter.h"
#include "core/log.h"
#include "engine/events.h"
#include "engine/page_holds.h"
#include "engine/pause.h"
#include "engine/value_changes.h"
#include "state/metadb.h"

namespace tavrin::engine {

// Set up by the run before its table copies start. Everything here is either
// read-only from then on or safe for concurrent use (the adapters, the store,
// the events, the pause gate, the value counts, the counters).
struct RunShared {
  const std::string& migration_id;
  const adapters::TransferConfig& transfer;
  state::MetaDB& db;
  adapters::SourceAdapter& source;
  adapters::TargetAdapter& target;
  const adapters::SourceCapabilities& source_caps;
  const adapters::TargetCapabilities& target_caps;
  EventSink& events;
  PauseGate& pause;
  ValueChanges& values;
  // Row counts of the selected tables taken before the start event.
  const std::map<std::string, int64_t>& counts;
  // The selected tables that take another name on the target, by source name.
  const std::map<std::string, std::string>& target_names;
  // Rows written to the target so far, over all tables.
  std::atomic<int64_t>& rows_written;
  // Wall time spent in the table copies' store writes, summed over them.
  std::atomic<int64_t>& store_write_ns;
  // The run continues an earlier run of the same migration.
  bool resuming;
  // For tests: the pages the copies hold at; null for every real run.
  PageHolds* holds;
  const Logger& log;

  // The target's name of a source table (see adapters::TargetTableName).
  const std::string& TargetTable(const std::string& table) const {
    auto it = target_names.find(table);
    return it == target_names.end() ? table : it->second;
  }
};

}  // namespace tavrin::engine
