// The interfaces every database adapter implements.
//
// Contract shared by all operations:
// - A freshly made adapter is unconnected; every operation but Connect, Close
//   and Capabilities requires a successful Connect first and fails (kInternal, "not connected")
//   without one. Whoever connects an adapter closes it, once, on every way out;
//   Close's error is informational only.
// - The Context comes first; a cancelled context makes the call fail with a
//   kCancelled (or kDeadline) error, interrupting work in flight where the client
//   library allows it.
// - Failures are returned as values whose text is the adapter's own; callers wrap
//   them with their context.
// - Adapters are safe for concurrent use: the engine's table workers, segment
//   workers and pipeline readers call ReadBatch/WriteBatch and friends on one
//   adapter at once (relational adapters hand each call its own pooled
//   connection; caches are guarded by a reader/writer lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters/capabilities.h"
#include "adapters/records.h"
#include "adapters/value.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrin::adapters {

class SourceAdapter {
 public:
  virtual ~SourceAdapter() = default;

  // Probes read, create-table and write rights; problems are reported inside the
  // result, which is never absent on success.
  virtual Result<PermissionCheck> CheckPermissions(const Context& ctx) = 0;
  virtual Result<> Close() = 0;
  virtual Result<> Connect(const Context& ctx, const ConnectionConfig& config) = 0;
  virtual Result<DatabaseInfo> GetInfo(const Context& ctx) = 0;
  // Minimum and maximum of an integer primary-key column: kNotFound "table t is
  // empty" when it has no rows, kInvalid "pk range(t.k): ..." when a bound is
  // not a signed 64-bit integer.
  virtual Result<std::pair<int64_t, int64_t>> GetPKRange(const Context& ctx, const std::string& table,
                                                          const std::string& pk_column) = 0;
  // Number of rows; may be an estimate where the adapter says so. Failures read
  // "count(t): ...".
  virtual Result<int64_t> GetRowCount(const Context& ctx, const std::string& table) = 0;
  virtual Result<TableSchema> GetSchema(const Context& ctx, const std::string& table) = 0;
  // All user tables, each complete; the order is kept by the engine.
  virtual Result<std::vector<TableSchema>> ListTables(const Context& ctx) = 0;
  virtual Result<> Ping(const Context& ctx) = 0;
  // One page of rows. Offset paging: offset and limit. Keyset continuation:
  // after_key set to the previous batch's last_key. Key range: pk_col, pk_min,
  // pk_max, pk_max_incl and limit, rows in ascending key order with last_int_key set.
  // A batch of size 0 ends the reading. Failures read "read batch from t: ...".
  virtual Result<Batch> ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& options) = 0;
  // What it can do beyond these operations (see capabilities.h).
  virtual SourceCapabilities Capabilities() { return {}; }
};

class TargetAdapter {
 public:
  virtual ~TargetAdapter() = default;

  virtual Result<> AlterTable(const Context& ctx, const std::string& table,
                              const std::vector<SchemaChange>& changes) = 0;
  virtual Result<PermissionCheck> CheckPermissions(const Context& ctx) = 0;
  virtual Result<> Close() = 0;
  virtual Result<> Connect(const Context& ctx, const ConnectionConfig& config) = 0;
  virtual Result<> CreateConstraints(const Context& ctx, const std::string& table,
                                     const std::vector<ForeignKey>& foreign_keys,
                                     const std::vector<CheckConstraint>& checks) = 0;
  virtual Result<> CreateIndexes(const Context& ctx, const std::string& table,
                                 const std::vector<IndexDef>& indexes) = 0;
  virtual Result<> CreateTable(const Context& ctx, const TableSchema& schema) = 0;
  virtual Result<> DropTable(const Context& ctx, const std::string& table) = 0;
  virtual Result<DatabaseInfo> GetInfo(const Context& ctx) = 0;
  virtual Result<TableSchema> GetSchema(const Context& ctx, const std::string& table) = 0;
  virtual Result<std::vector<TableSchema>> ListTables(const Context& ctx) = 0;
  virtual Result<> Ping(const Context& ctx) = 0;
  virtual Result<> TruncateTable(const Context& ctx, const std::string& table) = 0;
  // Writes every row of the batch, or none of them. The target keeps no
  // reference to the batch afterwards.
  virtual Result<> WriteBatch(const Context& ctx, const std::string& table, const Batch& batch) = 0;
  // What it can do beyond these operations (see capabilities.h).
  virtual TargetCapabilities Capabilities() { return {}; }
};

}  // namespace tavrin::adapters
