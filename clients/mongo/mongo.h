// A thin RAII layer over libmongoc/libbson: a pool of clients to one deployment,
// commands, collection listing, counts, and find/aggregate cursors whose
// documents are read in their stored key order.
//
// Every read uses the read preference secondary-preferred. A Pool is safe for
// use from several threads at once: each call pops its own client and pushes it
// back when done; a Cursor keeps its client until it is destroyed, so cursors
// are always released, on every way out. Errors carry the driver's or the
// server's message, never the connection string.
//
// The driver offers no way to interrupt a call in flight: a cancelled Context is
// honoured before each call and between the documents of a cursor.
//
// libmongoc is loaded when the first Pool is opened, not linked into the
// executable: the library initialises itself (and its shared-memory counters)
// as soon as it is loaded, and commands that never reach MongoDB should not pay
// for that or print its warnings. Only its types come from the header here.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tavrin::clients::mongo {

template <auto Free>
struct CFree {
  void operator()(auto* p) const noexcept { Free(p); }
};
using Bson = std::unique_ptr<bson_t, CFree<bson_destroy>>;

// An empty document owned by the caller.
inline Bson NewDocument() { return Bson(bson_new()); }
// A document from relaxed extended JSON; the error names the parser's complaint.
Result<Bson> FromJSON(std::string_view json);
// The relaxed extended JSON of a document (for messages and tests).
std::string ToJSON(const bson_t& doc);

// Loads and initialises the driver once per process; mongoc_cleanup runs at
// exit. Fails when the driver's shared library cannot be loaded.
Result<> Init();

// One entry of listCollections.
struct CollectionSpec {
  std::string name;
  std::string type;  // "collection", "view", "timeseries"; empty when the server leaves it out
};

class Pool;

// Gives a popped client back to its pool.
struct ClientReturn {
  mongoc_client_pool_t* pool = nullptr;
  void operator()(mongoc_client_t* c) const noexcept;
};
using Lease = std::unique_ptr<mongoc_client_t, ClientReturn>;

// Destroy the driver's objects through the loaded library.
struct DriverFree {
  void operator()(mongoc_collection_t* p) const noexcept;
  void operator()(mongoc_cursor_t* p) const noexcept;
  void operator()(mongoc_client_pool_t* p) const noexcept;
  void operator()(mongoc_read_prefs_t* p) const noexcept;
  void operator()(mongoc_uri_t* p) const noexcept;
  void operator()(mongoc_database_t* p) const noexcept;
};

// Documents of a find or aggregate. Move-only; destroying it kills the server
// cursor if it is still open and returns the client to the pool.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept = default;
  Cursor& operator=(Cursor&&) noexcept = default;
  ~Cursor();

  // The next document, valid until the next call; nullptr once the cursor is
  // exhausted. A failure of the cursor (or a cancelled context) is an error.
  Result<const bson_t*> Next(const Context& ctx);

 private:
  friend class Pool;
  Cursor() = default;
  // Destroyed in reverse order: cursor, collection, then the client goes back.
  Lease client_;
  std::unique_ptr<mongoc_collection_t, DriverFree> collection_;
  std::unique_ptr<mongoc_cursor_t, DriverFree> cursor_;
};

class Pool {
 public:
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Parses the connection string (every option it carries is kept) and makes the
  // pool. Does not contact the server: an unreachable server shows at the first
  // call, after the driver's server selection time-out.
  static Result<std::unique_ptr<Pool>> Open(const std::string& uri);

  // The database named in the connection string's path; empty when none.
  const std::string& database() const { return database_; }

  Result<> Ping(const Context& ctx);
  // Runs a command on a database and returns the server's reply.
  Result<Bson> Command(const Context& ctx, const std::string& db, const bson_t& command);
  // listCollections with an empty filter, in the server's order.
  Result<std::vector<CollectionSpec>> ListCollections(const Context& ctx, const std::string& db);
  // The count from collection metadata (no scan).
  Result<int64_t> EstimatedCount(const Context& ctx, const std::string& db, const std::string& coll);
  // An exact count of the documents matching the filter, bounded by max_time.
  Result<int64_t> CountDocuments(const Context& ctx, const std::string& db, const std::string& coll,
                                 const bson_t& filter, std::optional<std::chrono::milliseconds> max_time);
  // find with a filter and options (sort, limit, batchSize, ...); opts may be null.
  Result<Cursor> Find(const Context& ctx, const std::string& db, const std::string& coll, const bson_t& filter,
                      const bson_t* opts);
  // aggregate with a pipeline (an array document) and options; opts may be null.
  Result<Cursor> Aggregate(const Context& ctx, const std::string& db, const std::string& coll,
                           const bson_t& pipeline, const bson_t* opts);

  // Writes used by tests and benchmarks to build fixtures.
  Result<> InsertMany(const Context& ctx, const std::string& db, const std::string& coll,
                      const std::vector<const bson_t*>& docs);
  Result<> DropDatabase(const Context& ctx, const std::string& db);

 private:
  Pool() = default;
  Lease pop();

  std::unique_ptr<mongoc_client_pool_t, DriverFree> pool_;
  std::unique_ptr<mongoc_read_prefs_t, DriverFree> read_prefs_;
  std::string database_;
};

}  // namespace tavrin::clients::mongo
