/*
 * Reaches MongoDB through function pointers looked up in libmongoc at run time and turns the
 * driver's outcomes into Result values. Pool::Open calls Init, which runs load once to fill
 * g_driver, and later calls go through mc(). A Pool method checks its Context, borrows a client as
 * a Lease, makes the driver call and maps a driver failure with driverError. Find and Aggregate
 * move the client into the Cursor they return, where Next goes on using it; the other calls hand
 * it back on return. The bson_* functions are called directly, so building or printing documents
 * needs no Init.
 */
#include "clients/mongo/mongo.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace tavrin::clients::mongo {
namespace {

// Every driver function this file calls, resolved from the loaded library.
#define TAVRIN_MONGOC_FUNCTIONS(X)                                                                            \
  X(mongoc_init) X(mongoc_cleanup) X(mongoc_log_set_handler) X(mongoc_uri_new_with_error)                     \
  X(mongoc_uri_get_database) X(mongoc_uri_set_read_prefs_t) X(mongoc_uri_destroy) X(mongoc_read_prefs_new)   \
  X(mongoc_read_prefs_destroy) X(mongoc_client_pool_new_with_error) X(mongoc_client_pool_set_error_api)       \
  X(mongoc_client_pool_set_appname) X(mongoc_client_pool_pop) X(mongoc_client_pool_push)                      \
  X(mongoc_client_pool_destroy) X(mongoc_client_read_command_with_opts) X(mongoc_client_get_database)         \
  X(mongoc_client_get_collection) X(mongoc_database_find_collections_with_opts)                               \
  X(mongoc_database_drop_with_opts) X(mongoc_database_destroy) X(mongoc_collection_estimated_document_count) \
  X(mongoc_collection_count_documents) X(mongoc_collection_find_with_opts) X(mongoc_collection_aggregate)     \
  X(mongoc_collection_insert_many) X(mongoc_collection_destroy) X(mongoc_cursor_next) X(mongoc_cursor_error)  \
  X(mongoc_cursor_destroy)

// One pointer per name in the list above, typed from the header's declaration. decltype does not
// evaluate its operand, so naming a function here creates no link-time reference to it. The same
// list drives the lookup in load: a new driver call only needs its name added there.
struct Driver {
#define TAVRIN_MONGOC_POINTER(name) decltype(&::name) name = nullptr;
  TAVRIN_MONGOC_FUNCTIONS(TAVRIN_MONGOC_POINTER)
#undef TAVRIN_MONGOC_POINTER
};

// This and g_load_error are written only by load, which runs under call_once. Returning from
// call_once makes those writes visible to the calling thread, so both are read afterwards without
// a lock.
Driver g_driver;
std::string g_load_error;

// The driver; only called once Init has succeeded (every object of this file
// exists only after that).
const Driver& mc() { return g_driver; }

// Ends in one of two states: g_load_error is set and g_driver is still all null, or the error is
// empty and g_driver is complete and initialised. Init tells the two apart by the error text
// alone, so a new way to fail must set it.
void load() {
  // The library's initialiser places its statistics counters in a shared-memory
  // file named after the process id unless MONGOC_DISABLE_SHM is set. Nothing
  // reads those counters, a killed process leaves its file behind, and a later
  // process that gets the same id then prints a warning on standard error. So
  // the variable is set just for the load, unless the user set it already.
  const bool set_shm = std::getenv("MONGOC_DISABLE_SHM") == nullptr;
  if (set_shm) ::setenv("MONGOC_DISABLE_SHM", "1", 0);
  // RTLD_NOW makes a library with unresolved symbols fail here rather than at some later call, and
  // RTLD_LOCAL keeps its symbols from satisfying lookups by other libraries. The handle is not
  // closed, because the pointers in g_driver lead into this library until the process ends.
  void* lib = ::dlopen("libmongoc-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (set_shm) ::unsetenv("MONGOC_DISABLE_SHM");
  if (!lib) {
    // dlerror may return null, and formatting a null char pointer as a string is an error, hence
    // the fallback text.
    const char* why = ::dlerror();
    g_load_error = fmt::format("load the MongoDB driver (libmongoc-1.0.so.0): {}", why ? why : "unknown error");
    return;
  }
  // The pointers are collected in a local copy first, so a library that lacks a function never
  // leaves g_driver half filled.
  Driver d;
  bool complete = true;
#define TAVRIN_MONGOC_RESOLVE(name)                                      \
  d.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name));     \
  if (!d.name) {                                                         \
    complete = false;                                                    \
    g_load_error = "load the MongoDB driver: missing function " #name; \
  }
  // The lookup goes on after a missing name, so when two functions are absent the message names
  // the one that stands later in the list.
  TAVRIN_MONGOC_FUNCTIONS(TAVRIN_MONGOC_RESOLVE)
#undef TAVRIN_MONGOC_RESOLVE
  if (!complete) return;
  g_driver = d;
  // The driver's own log lines (connection attempts, monitoring) would land on
  // the service's standard error beside our structured log; failures reach
  // callers as error values instead.
  g_driver.mongoc_log_set_handler(nullptr, nullptr);
  // mongoc_init has to come before any other use of the driver apart from setting the log handler,
  // and its cleanup is registered only once it has run. The lambda captures nothing, as atexit
  // takes a plain function pointer.
  g_driver.mongoc_init();
  std::atexit([] { g_driver.mongoc_cleanup(); });
}

using Collection = std::unique_ptr<mongoc_collection_t, DriverFree>;
using Database = std::unique_ptr<mongoc_database_t, DriverFree>;
using RawCursor = std::unique_ptr<mongoc_cursor_t, DriverFree>;

// Sorts by error domain, not by code. A refused connection ends as a server selection error and
// becomes kUnavailable; a command the server rejects has another domain and becomes kInternal.
// Call it only after the driver has reported a failure, since e is not filled otherwise.
Error driverError(const bson_error_t& e) {
  // Server selection failures mean the deployment could not be reached.
  const bool unreachable = e.domain == MONGOC_ERROR_SERVER_SELECTION || e.domain == MONGOC_ERROR_STREAM;
  return Error(unreachable ? ErrorKind::kUnavailable : ErrorKind::kInternal, e.message);
}

}  // namespace

Result<> Init() {
  static std::once_flag once;
  // load returns normally even when it fails, so call_once counts it as done: a failed load is not
  // tried again, and later calls report the same error for the life of the process.
  std::call_once(once, load);
  if (!g_load_error.empty()) return Fail(ErrorKind::kUnavailable, "{}", g_load_error);
  return {};
}

// The client goes back for reuse instead of being destroyed. The deleter holds a bare pointer to
// the driver's pool, so a Lease, or a Cursor that contains one, must be gone before its Pool is.
void ClientReturn::operator()(mongoc_client_t* c) const noexcept { mc().mongoc_client_pool_push(pool, c); }
// The pointer's type selects the overload, which lets one deleter type serve all these handles.
// unique_ptr does not call it for null, so an empty handle never reaches the driver.
void DriverFree::operator()(mongoc_collection_t* p) const noexcept { mc().mongoc_collection_destroy(p); }
void DriverFree::operator()(mongoc_cursor_t* p) const noexcept { mc().mongoc_cursor_destroy(p); }
void DriverFree::operator()(mongoc_client_pool_t* p) const noexcept { mc().mongoc_client_pool_destroy(p); }
void DriverFree::operator()(mongoc_read_prefs_t* p) const noexcept { mc().mongoc_read_prefs_destroy(p); }
void DriverFree::operator()(mongoc_uri_t* p) const noexcept { mc().mongoc_uri_destroy(p); }
void DriverFree::operator()(mongoc_database_t* p) const noexcept { mc().mongoc_database_destroy(p); }

Result<Bson> FromJSON(std::string_view json) {
  bson_error_t err;
  // The length is passed along because a string_view need not end in a zero byte. The returned
  // document is heap-allocated and belongs to the caller.
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err);
  if (!doc) return Fail(ErrorKind::kInvalid, "parse extended json: {}", err.message);
  return Bson(doc);
}

std::string ToJSON(const bson_t& doc) {
  size_t len = 0;
  // The text is allocated by libbson and must go back through bson_free, so it is copied into a
  // std::string first. A document that cannot be converted gives an empty string instead of an
  // error.
  char* text = bson_as_relaxed_extended_json(&doc, &len);
  if (!text) return "";
  std::string out(text, len);
  bson_free(text);
  return out;
}

// ---- Cursor -------------------------------------------------------------------

Cursor::~Cursor() = default;

Result<const bson_t*> Cursor::Next(const Context& ctx) {
  // This check comes before the driver call because that call may block on the network while it
  // fetches a further batch.
  if (auto r = ctx.Check(); !r) return Unexpected(std::move(r.error()));
  const bson_t* doc = nullptr;
  if (mc().mongoc_cursor_next(cursor_.get(), &doc)) return doc;
  bson_error_t err;
  // mongoc_cursor_next returns false both at the end and on failure, and only this query tells
  // them apart. Without it a broken connection would look like a complete, shorter result.
  if (mc().mongoc_cursor_error(cursor_.get(), &err)) return Unexpected(driverError(err));
  return nullptr;
}

// ---- Pool ---------------------------------------------------------------------

Pool::~Pool() = default;

Result<std::unique_ptr<Pool>> Pool::Open(const std::string& uri_text) {
  if (auto r = Init(); !r) return Unexpected(std::move(r.error()));
  bson_error_t err;
  std::unique_ptr<mongoc_uri_t, DriverFree> uri(mc().mongoc_uri_new_with_error(uri_text.c_str(), &err));
  if (!uri) return Fail(ErrorKind::kInvalid, "{}", err.message);
  // The constructor is private, so make_unique cannot reach it. From here on an early return frees
  // whatever the pool already holds.
  std::unique_ptr<Pool> pool(new Pool());
  // The driver returns null when the connection string names no database, and database_ then stays
  // empty.
  if (const char* db = mc().mongoc_uri_get_database(uri.get())) pool->database_ = db;
  pool->read_prefs_.reset(mc().mongoc_read_prefs_new(MONGOC_READ_SECONDARY_PREFERRED));
  // This must precede creating the pool, which takes its own copy of the URI. The same preferences
  // stay in read_prefs_ because the read calls below also pass them explicitly.
  mc().mongoc_uri_set_read_prefs_t(uri.get(), pool->read_prefs_.get());
  pool->pool_.reset(mc().mongoc_client_pool_new_with_error(uri.get(), &err));
  if (!pool->pool_) return Fail(ErrorKind::kInvalid, "{}", err.message);
  // Version 2 puts server errors in a domain of their own, so their codes cannot be mistaken for
  // driver codes. This setting and the application name must be in place before the first client
  // is popped.
  mc().mongoc_client_pool_set_error_api(pool->pool_.get(), MONGOC_ERROR_API_VERSION_2);
  mc().mongoc_client_pool_set_appname(pool->pool_.get(), "tavrin");
  return pool;
}

Lease Pool::pop() {
  // The driver's pop waits while as many clients are out as the pool allows. Cursors count as
  // borrowers, so a thread that holds many of them open can wait for a client that it keeps
  // itself.
  return Lease(mc().mongoc_client_pool_pop(pool_.get()), ClientReturn{pool_.get()});
}

Result<> Pool::Ping(const Context& ctx) {
  // Only success matters here, so the reply is dropped. Being a real command, it makes the driver
  // select a server, which is where an unreachable deployment shows.
  auto ping = NewDocument();
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  auto reply = Command(ctx, "admin", *ping);
  if (!reply) return Unexpected(std::move(reply.error()));
  return {};
}

Result<Bson> Pool::Command(const Context& ctx, const std::string& db, const bson_t& command) {
  if (auto r = ctx.Check(); !r) return Unexpected(std::move(r.error()));
  auto client = pop();
  bson_t reply;
  bson_error_t err;
  const bool ok =
      mc().mongoc_client_read_command_with_opts(client.get(), db.c_str(), &command, read_prefs_.get(), nullptr, &reply, &err);
  // The driver initialises reply on failure too, so it is copied and destroyed before ok is looked
  // at. The copy is needed because reply lives on the stack, while a Bson must own a heap
  // document.
  Bson owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return Unexpected(driverError(err));
  return owned;
}

Result<std::vector<CollectionSpec>> Pool::ListCollections(const Context& ctx, const std::string& db) {
  if (auto r = ctx.Check(); !r) return Unexpected(std::move(r.error()));
  auto client = pop();
  Database database(mc().mongoc_client_get_database(client.get(), db.c_str()));
  // Declared after the client and the database so that it is destroyed before them, on the error
  // returns as well.
  RawCursor cursor(mc().mongoc_database_find_collections_with_opts(database.get(), nullptr));
  std::vector<CollectionSpec> out;
  const bson_t* doc = nullptr;
  while (mc().mongoc_cursor_next(cursor.get(), &doc)) {
    CollectionSpec spec;
    bson_iter_t it;
    // The type check guards bson_iter_utf8, which is meant for string values. A field that is
    // absent or of another type leaves the member empty. The text belongs to the cursor's current
    // document, so it is copied before the next step.
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) spec.name = bson_iter_utf8(&it, nullptr);
    if (bson_iter_init_find(&it, doc, "type") && BSON_ITER_HOLDS_UTF8(&it)) spec.type = bson_iter_utf8(&it, nullptr);
    out.push_back(std::move(spec));
  }
  bson_error_t err;
  // Entries gathered before a failure are discarded, so a caller never takes part of the listing
  // for the whole.
  if (mc().mongoc_cursor_error(cursor.get(), &err)) return Unexpected(driverError(err));
  return out;
}

Result<int64_t> Pool::EstimatedCount(const Context& ctx, const std::string& db, const std::string& coll) {
  if (auto r = ctx.Check(); !r) return Unexpected(std::move(r.error()));
  auto client = pop();
  Collection collection(mc().mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  bson_error_t err;
  const int64_t n = mc().mongoc_collection_estimated_document_count(collection.get(), nullptr, read_prefs_.get(), nullptr, &err);
  // The driver signals failure with -1, while 0 is a valid count, so only negative values are
  // errors.
  if (n < 0) return Unexpected(driverError(err));
  return n;
}

Result<int64_t> Pool::CountDocuments(const Context& ctx, const std::string& db, const std::string& coll,
                                     const bson_t& filter, std::optional<std::chrono::milliseconds> max_time) {
  if (auto r = ctx.Check(); !r) return Unexpected(std::move(r.error()));
  auto client = pop();
  Collection collection(mc().mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  auto opts = NewDocument();
  // Without max_time the option is left out and no time limit is sent. A value of 10 s arrives
  // here as 10000.
  if (max_time) BSON_APPEND_INT64(opts.get(), "maxTimeMS", max_time->count());
  bson_error_t err;
  const int64_t n = mc().mongoc_collection_count_documents(collection.get(), &filter, opts.get(), read_prefs_.get(), nullptr, &err);
  if (n < 0) return Unexpected(driverError(err));
  return n;
}

Result<Cursor> Pool::Find(const Context& ctx, const std::string& db, const std::string& coll, const bson_t& filter,
                          const bson_t* opts) {
  if (auto r = ctx.Check(); !r) return Unexpected(std::move(r.error()));
  Cursor c;
  // The client is taken first and kept in the cursor, as the collection and the driver's cursor
  // both depend on it. If a later step fails, destroying c releases all three.
  c.client_ = pop();
  c.collection_.reset(mc().mongoc_client_get_collection(c.client_.get(), db.c_str(), coll.c_str()));
  c.cursor_.reset(mc().mongoc_collection_find_with_opts(c.collection_.get(), &filter, opts, read_prefs_.get()));
  // Argument errors (a bad option) are known at once; server errors show at the first Next.
  bson_error_t err;
  if (mc().mongoc_cursor_error(c.cursor_.get(), &err)) return Unexpected(driverError(err));
  return c;
}

Result<Cursor> Pool::Aggregate(const Context& ctx, const std::string& db, const std::string& coll,
                               const bson_t& pipeline, const bson_t* opts) {
  if (auto r = ctx.Check(); !r) return Unexpected(std::move(r.error()));
  Cursor c;
  c.client_ = pop();
  c.collection_.reset(mc().mongoc_client_get_collection(c.client_.get(), db.c_str(), coll.c_str()));
  c.cursor_.reset(
      mc().mongoc_collection_aggregate(c.collection_.get(), MONGOC_QUERY_NONE, &pipeline, opts, read_prefs_.get()));
  bson_error_t err;
  // As in Find, a cursor object comes back even for bad arguments, and the problem is recorded
  // inside it.
  if (mc().mongoc_cursor_error(c.cursor_.get(), &err)) return Unexpected(driverError(err));
  return c;
}

Result<> Pool::InsertMany(const Context& ctx, const std::string& db, const std::string& coll,
                          const std::vector<const bson_t*>& docs) {
  if (auto r = ctx.Check(); !r) return Unexpected(std::move(r.error()));
  // An empty list is a success with no round trip, since the driver treats an insert of no
  // documents as an error. A cancelled context is still reported, because it is checked first.
  if (docs.empty()) return {};
  auto client = pop();
  Collection collection(mc().mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  bson_error_t err;
  // The driver wants a pointer to non-const elements, which a const vector cannot give. Only the
  // pointers are copied, not the documents.
  std::vector<const bson_t*> list = docs;
  if (!mc().mongoc_collection_insert_many(collection.get(), list.data(), list.size(), nullptr, nullptr, &err))
    return Unexpected(driverError(err));
  return {};
}

Result<> Pool::DropDatabase(const Context& ctx, const std::string& db) {
  if (auto r = ctx.Check(); !r) return Unexpected(std::move(r.error()));
  auto client = pop();
  Database database(mc().mongoc_client_get_database(client.get(), db.c_str()));
  bson_error_t err;
  if (!mc().mongoc_database_drop_with_opts(database.get(), nullptr, &err)) return Unexpected(driverError(err));
  return {};
}

}  // namespace tavrin::clients::mongo
