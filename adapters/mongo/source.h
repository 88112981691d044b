// The MongoDB source: reads a database's collections as tables whose columns
// come from the project's stored schema plan, not from the database.
//
// Documents are read in `_id` order and converted by CollectionPlan. Each
// table is read through one cursor that stays open from one ReadBatch to the
// next: a read that continues after the key the previous page of that table
// ended at takes the next documents of that cursor. Any other read (the first,
// one that resumes an interrupted run, one whose cursor the server dropped)
// opens a cursor on `_id` greater than its key, so the position always travels
// in the batch's resume key. A collection's plan may make child tables (an
// array of each document as rows of their own, plan.h): they are listed after
// their collection, and reading one reads the collection's documents again,
// in the same order, each page ending at a document's last element.
// ListTables, GetSchema and ReadBatch need the plan: SetPlan must come first
// (an empty plan counts as given). The plan is written only by SetPlan, before
// reading starts; afterwards the adapter is used by several table workers at
// once, which share the client pool and the open cursors (a table's cursor is
// taken out of the map for the length of one read).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/mongo/convert.h"
#include "clients/mongo/mongo.h"

namespace tavrin::adapters::mongo {

// Collections that are never analysed or migrated: system collections, the
// file-storage pair (*.files, *.chunks), views and time-series collections.
bool ShouldSkipCollection(std::string_view name, std::string_view type);

// The host list of a mongodb:// or mongodb+srv:// string, without credentials,
// path or options ("h1:1,h2:2"); empty for any other text.
std::string ParseMongoHost(std::string_view dsn);

class Source final : public SourceAdapter, public PlanAcceptor, public CountEstimator {
 public:
  Result<PermissionCheck> CheckPermissions(const Context& ctx) override;
  Result<> Close() override;
  Result<> Connect(const Context& ctx, const ConnectionConfig& config) override;
  Result<DatabaseInfo> GetInfo(const Context& ctx) override;
  Result<std::pair<int64_t, int64_t>> GetPKRange(const Context& ctx, const std::string& table,
                                                  const std::string& pk_column) override;
  Result<int64_t> GetRowCount(const Context& ctx, const std::string& table) override;
  Result<TableSchema> GetSchema(const Context& ctx, const std::string& table) override;
  Result<std::vector<TableSchema>> ListTables(const Context& ctx) override;
  Result<> Ping(const Context& ctx) override;
  Result<Batch> ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& options) override;

  Result<> SetPlan(const std::vector<SchemaPlanRow>& plan) override;
  std::vector<std::string> UnplannedCollections() const override;
  void CountExactly() override { accurate_counts_ = true; }
  SourceCapabilities Capabilities() override { return {.plan = this, .count_estimates = this}; }

 private:
  // A table of the plan: its collection's plan and its index there.
  struct PlannedTable {
    const CollectionPlan* plan;
    size_t index;
  };
  Result<> checkPlan() const;
  Result<clients::mongo::Pool*> pool() const;
  Result<PlannedTable> planned(const std::string& table) const;
  Result<int64_t> countElements(const Context& ctx, const CollectionPlan& plan, const PlanTable& table);
  // A table's open cursor and the resume key of the last document it gave.
  struct OpenCursor {
    clients::mongo::Cursor cursor;
    std::string after;
  };
  // The table's open cursor when it stopped at `after_key` (taken out of the
  // map), else null.
  std::unique_ptr<OpenCursor> takeCursor(const std::string& table, const std::string& after_key);
  // A new cursor on the documents of the plan's table `index` whose `_id` is
  // greater than `after_key` (all of them when it is empty), in `_id` order.
  Result<std::unique_ptr<OpenCursor>> openCursor(const Context& ctx, const CollectionPlan& plan, size_t index,
                                                 const std::string& after_key, int64_t limit);

  std::unique_ptr<clients::mongo::Pool> pool_;
  ConnectionConfig config_;
  std::string database_;
  bool planned_ = false;
  std::map<std::string, std::unique_ptr<CollectionPlan>, std::less<>> plans_;
  std::map<std::string, PlannedTable, std::less<>> tables_;  // every table of every plan, by name
  bool accurate_counts_ = false;
  mutable std::mutex unplanned_mu_;
  std::vector<std::string> unplanned_;  // guarded by unplanned_mu_
  std::mutex cursors_mu_;
  std::map<std::string, std::unique_ptr<OpenCursor>> cursors_;  // guarded by cursors_mu_; by table
};

std::unique_ptr<Source> NewSource();

}  // namespace tavrin::adapters::mongo
