/*
 * Presents the collections of one MongoDB database as tables and pages through their documents.
 * Connect opens the client pool and settles the database name; SetPlan groups the plan rows by
 * collection into a map. Table shapes come from that map alone, while collection names, counts and
 * documents come from the server through the pool. Connect and SetPlan may run in either order,
 * but ListTables and ReadBatch need both, and GetSchema needs only the plan. ReadBatch keeps no
 * position between calls: the caller passes back the key of the previous batch. CheckPermissions
 * and GetInfo put server failures into their answer or leave fields unset.
 */
#include "adapters/mongo/source.h"

#include <chrono>

#include "core/strings.h"

namespace tavrin::adapters::mongo {
namespace {

using clients::mongo::NewDocument;

// The offline test compares this text in full, so a new wording must be made there too.
constexpr const char* kPlanNotSet = "mongo source: schema plan not set \xE2\x80\x94 call SetPlan before using this adapter";
// Exact counts scan the collection; past this the metadata estimate is used.
constexpr auto kExactCountTimeout = std::chrono::seconds(300);

}  // namespace

// ListTables and GetInfo both filter through this, which keeps the table count in step with the
// tables listed. Names are matched by prefix and suffix, so "fs.files" is skipped for its ending
// alone.
bool ShouldSkipCollection(std::string_view name, std::string_view type) {
  return name.starts_with("system.") || name.ends_with(".files") || name.ends_with(".chunks") || type == "view" ||
         type == "timeseries";
}

// With the scheme removed, "u:p@h1:1,h2:2/db?x=1" loses everything up to the at-sign, then
// everything from the slash, and "h1:1,h2:2" is left.
std::string ParseMongoHost(std::string_view dsn) {
  // 14 and 10 are the lengths of the two schemes. A scheme with nothing after it fails the size
  // test and gives the empty result.
  if (dsn.starts_with("mongodb+srv://") && dsn.size() > 14) dsn.remove_prefix(14);
  else if (dsn.starts_with("mongodb://") && dsn.size() > 10) dsn.remove_prefix(10);
  else return "";
  // Credentials end at the last at-sign before the options: a password holding an
  // unescaped "@" must not leave a piece of itself in the host text.
  if (auto at = dsn.substr(0, dsn.find('?')).rfind('@'); at != std::string_view::npos) dsn.remove_prefix(at + 1);
  return std::string(dsn.substr(0, dsn.find_first_of("/?")));
}

std::unique_ptr<Source> NewSource() { return std::make_unique<Source>(); }

// The pointer is borrowed: the source keeps ownership, and Close or another Connect ends its
// validity.
Result<clients::mongo::Pool*> Source::pool() const {
  if (!pool_) return Fail("not connected");
  return pool_.get();
}

// Tests the flag rather than the map, so an empty plan passes here and a lookup then fails for the
// single collection.
Result<> Source::checkPlan() const {
  if (!planned_) return Fail(ErrorKind::kInvalid, "{}", kPlanNotSet);
  return {};
}

Result<> Source::Connect(const Context& ctx, const ConnectionConfig& config) {
  if (auto r = ctx.Check(); !r) return r;
  if (config.dsn.empty()) return Fail(ErrorKind::kInvalid, "mongo source: DSN is required (full mongodb:// URI)");
  // Success does not prove that a server answers: the unreachable test below connects to a dead
  // port without an error. The members are assigned only after this succeeds, so a failed second
  // Connect leaves the earlier connection in place.
  auto pool = clients::mongo::Pool::Open(config.dsn);
  if (!pool) return Wrap(std::move(pool.error()), "mongo connect");
  pool_ = std::move(*pool);
  config_ = config;
  // A record that names no database (a service client may send the connection
  // string alone) reads the database of the string's path, as the analysis does;
  // an empty name would list no collections and migrate nothing.
  database_ = config.database.empty() ? pool_->database() : config.database;
  return {};
}

// The plan, the config and the database name stay, so GetInfo can still name the host afterwards.
// A second call finds a null pointer and does nothing.
Result<> Source::Close() {
  pool_.reset();
  return {};
}

Result<> Source::Ping(const Context& ctx) {
  auto p = pool();
  if (!p) return Unexpected(std::move(p.error()));
  return (*p)->Ping(ctx);
}

// Replaces the whole earlier plan. Rows keep their given order within a collection, and that order
// becomes the column order in GetSchema.
Result<> Source::SetPlan(const std::vector<SchemaPlanRow>& plan) {
  std::map<std::string, std::vector<SchemaPlanRow>, std::less<>> grouped;
  for (const auto& row : plan) grouped[row.collection].push_back(row);
  plans_.clear();
  for (auto& [collection, rows] : grouped) {
    // The name must be worked out before the rows are moved away on the next line. A plan that
    // already uses "_extra" gets "_extra_2", as the schema test shows.
    std::string extra = ExtraColumnName(rows);
    plans_.emplace(collection, std::make_unique<CollectionPlan>(std::move(rows), std::move(extra)));
  }
  planned_ = true;
  return {};
}

Result<std::vector<TableSchema>> Source::ListTables(const Context& ctx) {
  if (auto r = checkPlan(); !r) return Unexpected(std::move(r.error()));
  auto p = pool();
  if (!p) return Unexpected(std::move(p.error()));
  auto specs = (*p)->ListCollections(ctx, database_);
  if (!specs) return Wrap(std::move(specs.error()), "list collections");
  std::vector<TableSchema> out;
  for (const auto& spec : *specs) {
    if (ShouldSkipCollection(spec.name, spec.type)) continue;
    auto schema = GetSchema(ctx, spec.name);
    // One collection without plan rows fails the whole listing rather than being left out
    // silently.
    if (!schema) return Unexpected(std::move(schema.error()));
    out.push_back(std::move(*schema));
  }
  return out;
}

Result<TableSchema> Source::GetSchema(const Context& ctx, const std::string& table) {
  if (auto r = ctx.Check(); !r) return Unexpected(std::move(r.error()));
  if (auto r = checkPlan(); !r) return Unexpected(std::move(r.error()));
  auto found = plans_.find(table);
  if (found == plans_.end())
    return Fail(ErrorKind::kNotFound, "no schema plan for collection {} \xE2\x80\x94 run 'project analyze' first",
                Quote(table));
  const CollectionPlan& plan = *found->second;
  TableSchema schema;
  schema.name = table;
  for (const auto& row : plan.rows()) {
    // These rows give no column of their own. A flattened "addr" is represented by the rows of its
    // parts, such as "addr.city" with the column "addr_city".
    if (row.strategy == "skip" || row.strategy == "flatten") continue;
    schema.columns.push_back(
        ColumnDef{.name = row.pg_column, .type = row.pg_type, .nullable = row.nullable, .primary_key = row.is_pk});
  }
  schema.columns.push_back(ColumnDef{.name = plan.extra_column(), .type = "jsonb", .nullable = true});
  return schema;
}

// Needs a connection but no plan. The exact count runs only after CountExactly, and its error is
// dropped in favour of the estimate.
Result<int64_t> Source::GetRowCount(const Context& ctx, const std::string& table) {
  auto p = pool();
  if (!p) return Unexpected(std::move(p.error()));
  if (accurate_counts_) {
    auto empty = NewDocument();
    auto exact = (*p)->CountDocuments(ctx, database_, table, *empty,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kExactCountTimeout));
    if (exact) return *exact;
    // A count that takes too long (or fails) falls back to the estimate.
  }
  return (*p)->EstimatedCount(ctx, database_, table);
}

Result<std::pair<int64_t, int64_t>> Source::GetPKRange(const Context&, const std::string&, const std::string&) {
  return Fail(ErrorKind::kInvalid, "mongo: PK range splitting not supported; use sequential keyset mode");
}

Result<Batch> Source::ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& options) {
  if (auto r = checkPlan(); !r) return Unexpected(std::move(r.error()));
  auto p = pool();
  if (!p) return Unexpected(std::move(p.error()));
  auto found = plans_.find(table);
  if (found == plans_.end())
    return Fail(ErrorKind::kNotFound, "no schema plan for collection {} \xE2\x80\x94 run 'project analyze' first",
                Quote(table));
  const CollectionPlan& plan = *found->second;

  clients::mongo::Bson filter = NewDocument();
  // A missing key and an empty one both read from the start. A batch without rows carries an empty
  // key, so a caller must stop there: passing it back would begin the collection again.
  if (options.after_key && !options.after_key->empty()) {
    auto resume = ResumeFilter(*options.after_key, plan.id_type());
    if (!resume) return Wrap(std::move(resume.error()), "decode resume key");
    filter = std::move(*resume);
  }
  auto opts = NewDocument();
  bson_t sort;
  // The child document writes into the buffer of its parent, so nothing may be appended to opts
  // until the matching end call. Ascending `_id` order is what makes the last document's key a
  // valid place to resume.
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(opts.get(), &sort);
  // A limit of zero or less sets neither option, and the call reads all the remaining documents
  // into one batch.
  if (options.limit > 0) {
    BSON_APPEND_INT64(opts.get(), "limit", options.limit);
    // One round trip per batch where the server allows it.
    BSON_APPEND_INT64(opts.get(), "batchSize", options.limit);
  }
  auto cursor = (*p)->Find(ctx, database_, table, *filter, opts.get());
  if (!cursor) return Wrap(std::move(cursor.error()), "find {}", table);

  Batch batch;
  batch.columns = plan.columns();
  if (options.limit > 0) batch.values.reserve(static_cast<size_t>(options.limit) * batch.columns.size());
  // Holds a deep copy, because a document from the cursor lasts only until the next one is
  // fetched. While has_last is true the copy owns memory, so every exit has to destroy it.
  bson_value_t last_id{};
  bool has_last = false, last_without_id = false;
  while (true) {
    auto doc = cursor->Next(ctx);
    if (!doc) {
      if (has_last) bson_value_destroy(&last_id);
      return Wrap(std::move(doc.error()), "cursor");
    }
    if (!*doc) break;
    auto row = batch.AppendRow();
    if (auto r = plan.Convert(**doc, row); !r) {
      if (has_last) bson_value_destroy(&last_id);
      return Wrap(std::move(r.error()), "convert document");
    }
    // A field the document lacks is written as NULL. It is sent as an explicit
    // null rather than an absent value: writers that take a batch's column list
    // from its first row would otherwise drop a column that row lacks.
    for (Value& v : row)
      if (v.is_absent()) v = Value::MakeNull();
    if (has_last) bson_value_destroy(&last_id);
    bson_iter_t id;
    // Describes the latest document only. If that one has no `_id`, nothing is held, and the error
    // return after the loop has nothing to free.
    has_last = bson_iter_init_find(&id, *doc, "_id");
    last_without_id = !has_last;
    if (has_last) bson_value_copy(bson_iter_value(&id), &last_id);
  }
  if (batch.rows == 0) return batch;
  if (last_without_id) return Fail("encode last key: document has no _id field");
  // EncodeResumeKey takes an iterator, so the value is wrapped in a document with one field.
  // Appending copies it, which is why last_id can be destroyed before the key is encoded.
  auto holder = NewDocument();
  BSON_APPEND_VALUE(holder.get(), "_id", &last_id);
  bson_value_destroy(&last_id);
  bson_iter_t id;
  bson_iter_init_find(&id, holder.get(), "_id");
  auto key = EncodeResumeKey(id, plan.id_type());
  if (!key) return Wrap(std::move(key.error()), "encode last key");
  batch.last_key = std::move(*key);
  return batch;
}

// The Result itself succeeds in each case; failures are text in check.errors. can_write is not
// touched here.
Result<PermissionCheck> Source::CheckPermissions(const Context& ctx) {
  PermissionCheck check;
  auto p = pool();
  if (!p) {
    check.errors.push_back("cannot list collections: " + p.error().message());
    return check;
  }
  auto specs = (*p)->ListCollections(ctx, database_);
  if (!specs) {
    check.errors.push_back("cannot list collections: " + specs.error().message());
    return check;
  }
  check.can_read = true;
  // An empty database passes on the listing alone. Otherwise one document is requested from the
  // first collection listed, and finding none there still counts as readable.
  if (!specs->empty()) {
    const std::string& first = specs->front().name;
    auto empty = NewDocument();
    auto opts = NewDocument();
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    auto cursor = (*p)->Find(ctx, database_, first, *empty, opts.get());
    Result<const bson_t*> doc = cursor ? cursor->Next(ctx) : Result<const bson_t*>(Unexpected(cursor.error()));
    if (!doc) {
      check.can_read = false;
      check.errors.push_back("cannot read from " + Quote(first) + ": " + doc.error().message());
    }
  }
  return check;
}

Result<DatabaseInfo> Source::GetInfo(const Context& ctx) {
  DatabaseInfo info;
  info.type = "MongoDB";
  info.database = database_;
  // A host in the config wins over the one in the DSN, and port 0 stands for MongoDB's default.
  if (!config_.host.empty())
    info.host = config_.host + ":" + std::to_string(config_.port == 0 ? 27017 : config_.port);
  else if (!config_.dsn.empty())
    info.host = ParseMongoHost(config_.dsn);
  auto p = pool();
  if (!p) return info;

  auto build = NewDocument();
  BSON_APPEND_INT32(build.get(), "buildInfo", 1);
  if (auto reply = (*p)->Command(ctx, "admin", *build)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, reply->get(), "version") && BSON_ITER_HOLDS_UTF8(&it))
      info.version = bson_iter_utf8(&it, nullptr);
  }
  if (auto specs = (*p)->ListCollections(ctx, database_)) {
    for (const auto& spec : *specs)
      if (!ShouldSkipCollection(spec.name, spec.type)) ++info.tables;
  }
  auto stats = NewDocument();
  BSON_APPEND_INT32(stats.get(), "dbStats", 1);
  if (auto reply = (*p)->Command(ctx, database_, *stats)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, reply->get(), "dataSize")) {
      // The number may come as any of three BSON types, so each is tested before it is read.
      if (BSON_ITER_HOLDS_INT64(&it)) info.size_bytes = bson_iter_int64(&it);
      else if (BSON_ITER_HOLDS_DOUBLE(&it)) info.size_bytes = static_cast<int64_t>(bson_iter_double(&it));
      else if (BSON_ITER_HOLDS_INT32(&it)) info.size_bytes = bson_iter_int32(&it);
      info.size_human = HumanSize(info.size_bytes);
    }
  }
  return info;
}

}  // namespace tavrin::adapters::mongo
