// Progress events of a running migration and process resource samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/records.h"
#include "core/error.h"
#include "core/time.h"

namespace tavrin::engine {

// Event kinds (EventKind).
inline constexpr const char* kEventMigrationStart = "migration_start";
inline constexpr const char* kEventSchemaPhase = "schema_phase";
inline constexpr const char* kEventTableCounting = "table_counting";
inline constexpr const char* kEventTableStart = "table_start";
inline constexpr const char* kEventBatch = "batch";
inline constexpr const char* kEventTableDone = "table_done";
inline constexpr const char* kEventTableFailed = "table_failed";
inline constexpr const char* kEventPostSchemaPhase = "post_schema_phase";
inline constexpr const char* kEventPostSchemaItem = "post_schema_item";
inline constexpr const char* kEventVerifyPhase = "verify_phase";
inline constexpr const char* kEventTableVerified = "table_verified";  // post_schema_msg holds the outcome
inline constexpr const char* kEventPaused = "paused";
inline constexpr const char* kEventResumed = "resumed";
inline constexpr const char* kEventComplete = "complete";
inline constexpr const char* kEventError = "error";
inline constexpr const char* kEventResourceSample = "resource_sample";

// A sample of the service process.
struct ResourceSample {
  int64_t tasks = 1;         // threads of the process
  double mem_alloc_mb = 0;   // heap bytes in use / 1048576
  double mem_sys_mb = 0;     // bytes obtained from the system / 1048576
  uint32_t gc_num = 0;       // no garbage collector: always 0
  double cpu_percent = 0;    // busy CPU since the previous sample, % of wall time
};

struct ProgressEvent {
  std::string migration_id;
  std::string kind;
  std::string table_name;
  std::vector<std::string> table_names;                // migration_start
  std::map<std::string, int64_t> table_counts;         // migration_start
  std::vector<adapters::TableSchema> table_schemas;    // migration_start
  int64_t rows_transferred = 0;
  int64_t rows_total = 0;
  Timestamp timestamp;
  std::optional<Error> err;  // error, table_failed
  int64_t batch_rows = 0;
  int64_t values_changed = 0;  // batch, table_done: the table's values written other than as read
  std::chrono::nanoseconds read_duration{0};
  std::chrono::nanoseconds write_duration{0};
  std::string post_schema_msg;
  std::optional<ResourceSample> resource;
};

// Samples this process: thread count from /proc, heap in use and memory from the
// system through the allocator's statistics and /proc, CPU time through
// getrusage. The previous sample (for the CPU percentage) is one per process,
// shared under a lock by every caller.
ResourceSample SampleResource();

}  // namespace tavrin::engine
