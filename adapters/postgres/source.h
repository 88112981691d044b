// The PostgreSQL source: reads the `public` schema's catalog, counts rows, and
// pages through rows. Tables with a primary key are read in key order and every
// batch carries the encoded key of its last row, so a read continues exactly
// after it; tables without one are read by offset on connections that turn
// synchronized sequential scans off, so every scan starts at the table's start;
// a read that asks for the offset where the previous one ended continues after
// that page's last row position (its ctid) instead of counting past the rows
// before it, so a sequential read of such a table is linear, not quadratic.
// A page that one plain query reads can be sent ahead of its read (ReadAhead,
// adapters/pages_ahead.h). A page read in binary comes as
// those binary rows (Batch::wire) when the read asks for them, for a
// PostgreSQL target to write without decoding them.
// While a snapshot is open (OpenSnapshot, JoinSnapshot) every connection the
// source reads with joins it (see snapshot.h), so that the catalog, the counts
// and every page read, sent ahead or not, are of one instant.
// Safe for concurrent use: each call takes its own pooled connection, and the
// key columns of each table are cached under a reader/writer lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/pages_ahead.h"
#include "adapters/postgres/postgres.h"
#include "adapters/postgres/snapshot.h"
#include "adapters/tuning.h"

namespace tavrin::adapters::postgres {

class Source : public SourceAdapter,
               public SequenceLister,
               public ViewLister,
               public SchemaObjectLister,
               public TableCounter,
               public ReadAhead,
               public SnapshotSource {
 public:
  ~Source() override;
  Result<PermissionCheck> CheckPermissions(const Context& ctx) override;
  Result<> Close() override;
  Result<> Connect(const Context& ctx, const ConnectionConfig& config) override;
  Result<DatabaseInfo> GetInfo(const Context& ctx) override;
  Result<std::pair<int64_t, int64_t>> GetPKRange(const Context& ctx, const std::string& table,
                                                  const std::string& pk_column) override;
  Result<int64_t> GetRowCount(const Context& ctx, const std::string& table) override;
  // COUNT(*) of up to 100 tables per statement; a statement that fails (a
  // table without the right to read it) leaves its tables out.
  std::map<std::string, int64_t> CountTables(const Context& ctx, const std::vector<std::string>& tables) override;
  Result<TableSchema> GetSchema(const Context& ctx, const std::string& table) override;
  Result<std::vector<TableSchema>> ListTables(const Context& ctx) override;
  Result<> Ping(const Context& ctx) override;
  Result<Batch> ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& options) override;
  // The sequences of every user schema that have given a value.
  Result<std::vector<SequenceValue>> ListSequences(const Context& ctx) override;
  // The views of every user schema, in the order they were created; those an
  // extension brings are left to the extension.
  Result<std::vector<ViewDef>> ListViews(const Context& ctx) override;
  Result<std::vector<SchemaObjectDef>> ListSchemaObjects(const Context& ctx) override {
    return listSchemaObjects(ctx, db_);
  }
  // Sends the page's query when one plain query reads it.
  void SendAhead(const Context& ctx, const std::string& table, const BatchOptions& options) override;
  // Exports a snapshot on a session of its own and makes every reader join it
  // until the snapshot returned ends.
  Result<std::unique_ptr<SourceSnapshot>> OpenSnapshot(const Context& ctx, const SnapshotOptions& options) override;
  Result<RunSnapshot> PlanSnapshot(const Context& ctx) override;
  // The same for a snapshot exported elsewhere (by a replication slot): every
  // reader joins `exporter`'s snapshot until the snapshot returned, which
  // owns the exporter, ends. One snapshot at a time.
  Result<std::unique_ptr<SourceSnapshot>> JoinSnapshot(const Context& ctx, std::unique_ptr<SnapshotExporter> exporter);
  // The PostgreSQL tools reach the source by the configuration Connect was
  // given.
  SourceCapabilities Capabilities() override {
    return {.table_counts = this,
            .sequences = this,
            .views = this,
            .schema_objects = this,
            .read_ahead = this,
            .snapshot = this,
            .page_byte_limit = true,
            .wire_encoding = kPostgresBinary,
            .native_connection = &config_};
  }

 private:
  struct KeyColumn {
    std::string name;
    bool bytea = false;
  };
  // A page query with its parameters in text form.
  struct Page {
    PageQuery query;
    std::vector<std::string> texts;
    std::vector<bool> nulls;
    // The query selects each row's ctid after the table's columns.
    bool with_ctid = false;

    std::vector<const char*> params() const {
      std::vector<const char*> out(texts.size());
      for (size_t i = 0; i < texts.size(); ++i) out[i] = nulls[i] ? nullptr : texts[i].c_str();
      return out;
    }
  };
  // Where the last page of a table read by offset ended: the offset after it and
  // the position of its last row.
  struct OffsetEnd {
    int64_t next_offset = 0;
    std::string ctid;
  };

  // How a table is paged: its primary key's columns, and whether it is a plain
  // table (whose rows have positions a read can continue after; a view or a
  // partitioned table has none that order its rows).
  struct Paging {
    std::vector<KeyColumn> keys;
    bool plain = false;
  };
  Result<Paging> paging(const Context& ctx, const std::string& table);
  Result<Page> pageFor(const Context& ctx, const std::string& table, const BatchOptions& options);
  // Reads a page, in the binary result format when `binary`; for a page that
  // selects row positions, `last_ctid` receives the position of its last row.
  // `readable` tells whether every column of the result can be read in binary;
  // a binary read of a result where one cannot fails, with `readable` false.
  // The page ends at `max_bytes` of values (0: no byte limit). `width` is the
  // widest row of the table seen so far (0: none seen), and the batch's
  // widest_row that of this page, both in ValueBytes.
  // With `last_row` given, a binary page comes as wire rows (Batch::wire), its
  // last row decoded into `last_row`; a page read as text comes as values.
  // `sent`, when given, is the connection the page's query was sent on ahead of
  // time: its result is collected instead of running the query.
  Result<Batch> fetch(const Context& ctx, const Page& page, int64_t limit, int64_t max_bytes, int64_t width,
                      bool binary, std::string* last_ctid, bool* readable, std::vector<Value>* last_row,
                      std::optional<pg::Lease> sent = std::nullopt);
  // Whether pages of the table are read in binary: once a page read as text
  // showed that all its columns can be (see binaryReadable).
  bool readsBinary(const std::string& table);

  Server db_{"postgres"};
  ConnectionConfig config_;
  std::shared_mutex mu_;
  std::map<std::string, Paging> paging_;          // guarded by mu_
  std::map<std::string, OffsetEnd> offset_ends_;  // guarded by mu_
  std::map<std::string, bool> binary_;            // guarded by mu_
  PagesAhead<pg::Lease, Page> ahead_;
  // The session's time zone is UTC, so timestamps with time zone read alike in
  // both result formats.
  bool utc_session_ = false;
};

}  // namespace tavrin::adapters::postgres
