// The PostgreSQL source: reads the `public` schema's catalog, counts rows, and
// pages through rows. Tables with a primary key are read in key order and every
// batch carries the encoded key of its last row, so a read continues exactly
// after it; tables without one are read by offset on connections that turn
// synchronized sequential scans off, so every scan starts at the table's start.
// Safe for concurrent use: each call takes its own pooled connection, and the
// key columns of each table are cached under a reader/writer lock.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/postgres/postgres.h"

namespace tavrin::adapters::postgres {

class Source : public SourceAdapter {
 public:
  ~Source() override;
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

 private:
  struct KeyColumn {
    std::string name;
    bool bytea = false;
  };
  struct Page;

  Result<std::vector<KeyColumn>> keyColumns(const Context& ctx, const std::string& table);
  Result<Page> pageFor(const Context& ctx, const std::string& table, const BatchOptions& options);
  Result<Batch> fetch(const Context& ctx, const Page& page, int64_t limit);

  std::unique_ptr<pg::Pool> db_;
  ConnectionConfig config_;
  std::shared_mutex mu_;
  std::map<std::string, std::vector<KeyColumn>> keys_;  // guarded by mu_
};

}  // namespace tavrin::adapters::postgres
