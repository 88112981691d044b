// The MySQL source: reads the current database's catalog, counts rows, and pages
// through rows with the text protocol. Tables with a primary key are read in key
// order and every batch carries the encoded key of its last row, so a read
// continues exactly after it; tables without one are read by offset. A page
// can be sent ahead of its read (ReadAhead, adapters/pages_ahead.h). Safe for
// concurrent use: each call takes its own pooled connection, and the key
// columns of each table are cached under a reader/writer lock.
//
// While a snapshot is open (OpenSnapshot, see snapshot.h) every read of the
// source goes through the snapshot's connections, which read the database as
// of one instant; a read finds one of them free or waits for one.
#pragma once

#include <atomic>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/mysql/mysql.h"
#include "adapters/pages_ahead.h"
#include "adapters/tuning.h"

namespace tavrin::adapters::mysql {

class Source : public SourceAdapter,
               public ViewLister,
               public SchemaObjectLister,
               public ReadAhead,
               public SnapshotSource {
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
  Result<std::vector<ViewDef>> ListViews(const Context& ctx) override { return listViews(ctx, db_); }
  Result<std::vector<SchemaObjectDef>> ListSchemaObjects(const Context& ctx) override {
    return listSchemaObjects(ctx, db_);
  }
  // Runs the page's statement, whose rows then wait on its connection until
  // the page is read; a page of a table without a key is not sent (the
  // table's one statement waits already).
  void SendAhead(const Context& ctx, const std::string& table, const BatchOptions& options) override;
  // Readers started at one instant under the global read lock, as many as
  // asked for up to kMaxSnapshotReaders; one reader when the account may not
  // take the lock.
  Result<std::unique_ptr<SourceSnapshot>> OpenSnapshot(const Context& ctx, const SnapshotOptions& options) override;
  Result<RunSnapshot> PlanSnapshot(const Context& ctx) override;
  SourceCapabilities Capabilities() override {
    return {.views = this, .schema_objects = this, .read_ahead = this, .snapshot = this, .page_byte_limit = true};
  }

 private:
  // The primary key's columns in key order (empty without a key).
  Result<std::vector<std::string>> keyColumns(const Context& ctx, const std::string& table);

  // Reads the page's rows from `rows` into `batch` (its columns and values, and
  // its widest row): up to `limit` rows and `max_bytes` of values when
  // positive.
  Result<> readPage(my::StmtRows& rows, int64_t limit, int64_t max_bytes, Batch& batch);
  // Whether the page is read from its table's one statement: a table without
  // a key, read by offset.
  static bool streamed(const PageQuery& query, const BatchOptions& options);
  // That statement, from `offset` on, up to `end` (0: the table's end).
  static std::string streamSql(const std::string& table, int64_t offset, int64_t end);
  // The statement that reads the page.
  Result<PageQuery> pageQuery(const Context& ctx, const std::string& table, const BatchOptions& options);

  Server db_;
  ConnectionConfig config_;
  std::shared_mutex mu_;
  std::map<std::string, std::vector<std::string>> keys_;  // guarded by mu_
  // A page's statement run ahead: its rows, on its connection (the rows are
  // let go of first). A table without a key is read by one statement from
  // its first page on (paging by OFFSET would read the table again up to
  // each page): that statement's rows wait here between pages, and when given
  // up before their end, their connection is cut rather than read to the end.
  struct Running {
    Running(my::Lease l, my::StmtRows r, bool s) : lease(std::move(l)), rows(std::move(r)), stream(s) {}
    Running(Running&&) = default;
    Running& operator=(Running&&) = default;
    ~Running() {
      if (stream) rows.Abandon();
    }
    my::Lease lease;
    my::StmtRows rows;
    bool stream = false;
  };
  PagesAhead<Running, PageQuery> ahead_;
  // Where the one statement of each table without a key, read to the table's
  // end, ended: a read from there finds no rows without asking again (rows
  // added since are not of this reading).
  std::map<std::string, int64_t> stream_ends_;  // guarded by mu_
};

}  // namespace tavrin::adapters::mysql
