#include "adapters/mongo/source.h"

#include <chrono>

#include "core/strings.h"

namespace tavrin::adapters::mongo {
namespace {

using clients::mongo::NewDocument;

constexpr const char* kPlanNotSet = "mongo source: schema plan not set \xE2\x80\x94 call SetPlan before using this adapter";
// A copied BSON value, freed with its holder.
class OwnedValue {
 public:
  OwnedValue() = default;
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  ~OwnedValue() { clear(); }
  void assign(const bson_value_t* v) {
    clear();
    bson_value_copy(v, &value_);
    set_ = true;
  }
  void clear() {
    if (set_) bson_value_destroy(&value_);
    set_ = false;
  }
  bool set() const { return set_; }
  const bson_value_t* get() const { return &value_; }

 private:
  bson_value_t value_{};
  bool set_ = false;
};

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

Result<> Source::Close() {
  {
    // The cursors hold clients of the pool: they go first.
    std::lock_guard lock(cursors_mu_);
    cursors_.clear();
  }
  pool_.reset();
  return {};
}

Result<> Source::Ping(const Context& ctx) {
  auto p = pool();
  if (!p) return Unexpected(std::move(p.error()));
  return (*p)->Ping(ctx);
}

Result<> Source::SetPlan(const std::vector<SchemaPlanRow>& plan) {
  std::map<std::string, std::vector<SchemaPlanRow>, std::less<>> grouped;
  for (const auto& row : plan) grouped[row.collection].push_back(row);
  std::map<std::string, std::unique_ptr<CollectionPlan>, std::less<>> plans;
  std::map<std::string, PlannedTable, std::less<>> tables;
  for (auto& [collection, rows] : grouped) {
    auto made = CollectionPlan::Make(collection, std::move(rows));
    if (!made) return Wrap(std::move(made.error()), "schema plan of {}", Quote(collection));
    plans.emplace(collection, std::move(*made));
  }
  for (const auto& [collection, p] : plans) {
    for (size_t i = 0; i < p->tables().size(); ++i) {
      const std::string& name = p->tables()[i].name;
      if (auto [it, fresh] = tables.emplace(name, PlannedTable{p.get(), i}); !fresh)
        return Fail(ErrorKind::kInvalid, "the child table {} of {} has the name of a table of {}", Quote(name),
                    Quote(collection), Quote(it->second.plan->collection()));
    }
  }
  plans_ = std::move(plans);
  tables_ = std::move(tables);
  planned_ = true;
  return {};
}

Result<Source::PlannedTable> Source::planned(const std::string& table) const {
  auto found = tables_.find(table);
  if (found == tables_.end())
    return Fail(ErrorKind::kNotFound, "no schema plan for collection {} \xE2\x80\x94 run 'project analyze' first",
                Quote(table));
  return found->second;
}

Result<std::vector<TableSchema>> Source::ListTables(const Context& ctx) {
  if (auto r = checkPlan(); !r) return Unexpected(std::move(r.error()));
  auto p = pool();
  if (!p) return Unexpected(std::move(p.error()));
  auto specs = (*p)->ListCollections(ctx, database_);
  if (!specs) return Wrap(std::move(specs.error()), "list collections");
  std::vector<TableSchema> out;
  std::vector<std::string> unplanned;
  for (const auto& spec : *specs) {
    if (ShouldSkipCollection(spec.name, spec.type)) continue;
    auto found = plans_.find(spec.name);
    // A collection made after the analysis has no plan: it is left out (and
    // named, UnplannedCollections) rather than holding up the others.
    if (found == plans_.end()) {
      unplanned.push_back(spec.name);
      continue;
    }
    // The collection, then its child tables.
    for (const auto& t : found->second->tables()) {
      auto schema = GetSchema(ctx, t.name);
      if (!schema) return Unexpected(std::move(schema.error()));
      out.push_back(std::move(*schema));
    }
  }
  std::lock_guard lock(unplanned_mu_);
  unplanned_ = std::move(unplanned);
  return out;
}

std::vector<std::string> Source::UnplannedCollections() const {
  std::lock_guard lock(unplanned_mu_);
  return unplanned_;
}

Result<TableSchema> Source::GetSchema(const Context& ctx, const std::string& table) {
  if (auto r = ctx.Check(); !r) return Unexpected(std::move(r.error()));
  if (auto r = checkPlan(); !r) return Unexpected(std::move(r.error()));
  auto found = planned(table);
  if (!found) return Unexpected(std::move(found.error()));
  const PlanTable& t = found->plan->tables()[found->index];
  return TableSchema{.name = t.name, .columns = t.columns, .foreign_keys = t.foreign_keys};
}

Result<int64_t> Source::GetRowCount(const Context& ctx, const std::string& table) {
  auto p = pool();
  if (!p) return Unexpected(std::move(p.error()));
  std::string collection = table;
  if (auto found = tables_.find(table); found != tables_.end() && found->second.index > 0) {
    const PlanTable& t = found->second.plan->tables()[found->second.index];
    if (accurate_counts_) {
      if (auto n = countElements(ctx, *found->second.plan, t)) return *n;
    }
    // Without an exact count, the collection's: at least one row per
    // document is the usual shape, and the count is only for progress.
    collection = found->second.plan->collection();
  }
  if (accurate_counts_) {
    auto empty = NewDocument();
    auto exact = (*p)->CountDocuments(ctx, database_, collection, *empty,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kExactCountTimeout));
    if (exact) return *exact;
    // A count that takes too long (or fails) falls back to the estimate.
  }
  return (*p)->EstimatedCount(ctx, database_, collection);
}

// The elements of a child table's arrays over the whole collection:
// [{$group: {_id: null, n: {$sum: {$cond: [{$isArray: "$a"}, {$size: "$a"}, 0]}}}}].
Result<int64_t> Source::countElements(const Context& ctx, const CollectionPlan& plan, const PlanTable& table) {
  if (!ProjectablePath(table.array_path)) return Fail("the path {} cannot be named in a query", table.array_path);
  const std::string field = "$" + DottedPath(table.array_path);
  auto pipeline = NewDocument();
  bson_t stages, stage, group, sum, cond, arms, is_array, size;
  BSON_APPEND_ARRAY_BEGIN(pipeline.get(), "pipeline", &stages);
  BSON_APPEND_DOCUMENT_BEGIN(&stages, "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$group", &group);
  BSON_APPEND_NULL(&group, "_id");
  BSON_APPEND_DOCUMENT_BEGIN(&group, "n", &sum);
  BSON_APPEND_DOCUMENT_BEGIN(&sum, "$sum", &cond);
  BSON_APPEND_ARRAY_BEGIN(&cond, "$cond", &arms);
  BSON_APPEND_DOCUMENT_BEGIN(&arms, "0", &is_array);
  BSON_APPEND_UTF8(&is_array, "$isArray", field.c_str());
  bson_append_document_end(&arms, &is_array);
  BSON_APPEND_DOCUMENT_BEGIN(&arms, "1", &size);
  BSON_APPEND_UTF8(&size, "$size", field.c_str());
  bson_append_document_end(&arms, &size);
  BSON_APPEND_INT32(&arms, "2", 0);
  bson_append_array_end(&cond, &arms);
  bson_append_document_end(&sum, &cond);
  bson_append_document_end(&group, &sum);
  bson_append_document_end(&stage, &group);
  bson_append_document_end(&stages, &stage);
  bson_append_array_end(pipeline.get(), &stages);
  auto p = pool();
  if (!p) return Unexpected(std::move(p.error()));
  auto cursor = (*p)->Aggregate(ctx, database_, plan.collection(), *pipeline, nullptr);
  if (!cursor) return Unexpected(std::move(cursor.error()));
  auto doc = cursor->Next(ctx);
  if (!doc) return Unexpected(std::move(doc.error()));
  if (!*doc) return 0;
  bson_iter_t it;
  if (!bson_iter_init_find(&it, *doc, "n") || !BSON_ITER_HOLDS_NUMBER(&it)) return Fail("count elements: no count");
  return bson_iter_as_int64(&it);
}

Result<std::pair<int64_t, int64_t>> Source::GetPKRange(const Context&, const std::string&, const std::string&) {
  return Fail(ErrorKind::kInvalid, "mongo: PK range splitting not supported; use sequential keyset mode");
}

std::unique_ptr<Source::OpenCursor> Source::takeCursor(const std::string& table, const std::string& after_key) {
  std::lock_guard lock(cursors_mu_);
  auto open = cursors_.find(table);
  if (open == cursors_.end()) return nullptr;
  std::unique_ptr<OpenCursor> taken = std::move(open->second);
  cursors_.erase(open);
  // A cursor that stopped elsewhere is of no use to any read: it is dropped.
  if (taken->after != after_key) return nullptr;
  return taken;
}

Result<std::unique_ptr<Source::OpenCursor>> Source::openCursor(const Context& ctx, const CollectionPlan& plan,
                                                               size_t index, const std::string& after_key,
                                                               int64_t limit) {
  auto p = pool();
  if (!p) return Unexpected(std::move(p.error()));
  clients::mongo::Bson filter = NewDocument();
  if (!after_key.empty()) {
    auto resume = ResumeFilter(after_key, plan.id_type());
    if (!resume) return Wrap(std::move(resume.error()), "decode resume key");
    filter = std::move(*resume);
  }
  auto opts = NewDocument();
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(opts.get(), &sort);
  // One round trip per page where the server allows it.
  if (limit > 0) BSON_APPEND_INT64(opts.get(), "batchSize", limit);
  const PlanTable& planned_table = plan.tables()[index];
  if (index > 0 && ProjectablePath(planned_table.array_path)) {
    bson_t projection;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
    BSON_APPEND_INT32(&projection, "_id", 1);
    BSON_APPEND_INT32(&projection, DottedPath(planned_table.array_path).c_str(), 1);
    bson_append_document_end(opts.get(), &projection);
  }
  auto cursor = (*p)->Find(ctx, database_, plan.collection(), *filter, opts.get());
  if (!cursor) return Wrap(std::move(cursor.error()), "find {}", plan.collection());
  return std::unique_ptr<OpenCursor>(new OpenCursor{std::move(*cursor), after_key});
}

Result<Batch> Source::ReadBatch(const Context& ctx, const std::string& table, const BatchOptions& options) {
  if (auto r = checkPlan(); !r) return Unexpected(std::move(r.error()));
  if (auto p = pool(); !p) return Unexpected(std::move(p.error()));
  auto found = planned(table);
  if (!found) return Unexpected(std::move(found.error()));
  const CollectionPlan& plan = *found->plan;
  const size_t index = found->index;
  const std::string after = options.after_key.value_or("");

  std::unique_ptr<OpenCursor> open = takeCursor(table, after);
  bool retry = open != nullptr;  // a kept cursor the server dropped is opened again, once
  if (!open) {
    auto opened = openCursor(ctx, plan, index, after, options.limit);
    if (!opened) return Unexpected(std::move(opened.error()));
    open = std::move(*opened);
  }

  // A page of the collection's own table holds `limit` documents; a child
  // table's page holds whole documents' elements, as many documents as it
  // takes to reach `limit` rows (a document may have none).
  Batch batch;
  batch.columns = plan.columns(index);
  if (options.limit > 0) batch.values.reserve(static_cast<size_t>(options.limit) * batch.columns.size());
  OwnedValue last_id;
  int64_t docs = 0;
  bool exhausted = false;
  while (options.limit <= 0 || (index == 0 ? docs : batch.rows) < options.limit) {
    auto doc = open->cursor.Next(ctx);
    if (!doc) {
      // A cursor kept from an earlier page may have been dropped by the
      // server meanwhile (idle too long): the page is read from its key by a
      // new one.
      if (retry && docs == 0 && !ctx.Done()) {
        retry = false;
        auto opened = openCursor(ctx, plan, index, after, options.limit);
        if (!opened) return Unexpected(std::move(opened.error()));
        open = std::move(*opened);
        continue;
      }
      return Wrap(std::move(doc.error()), "cursor");
    }
    if (!*doc) {
      exhausted = true;
      break;
    }
    ++docs;
    const int64_t before = batch.rows;
    Result<> converted;
    if (index == 0) {
      converted = plan.Convert(**doc, batch.AppendRow());
    } else {
      converted = plan.ConvertElements(index, **doc, batch);
    }
    if (!converted) return Wrap(std::move(converted.error()), "convert document {}", DocumentName(**doc));
    // A field the document lacks is written as NULL. It is sent as an explicit
    // null rather than an absent value: writers that take a batch's column list
    // from its first row would otherwise drop a column that row lacks.
    for (int64_t r = before; r < batch.rows; ++r)
      for (Value& v : batch.Row(r))
        if (v.is_absent()) v = Value::MakeNull();
    bson_iter_t id;
    if (bson_iter_init_find(&id, *doc, "_id")) last_id.assign(bson_iter_value(&id));
    else last_id.clear();
  }
  if (batch.rows == 0) return batch;
  if (!last_id.set()) return Fail("encode last key: document has no _id field");
  auto holder = NewDocument();
  BSON_APPEND_VALUE(holder.get(), "_id", last_id.get());
  bson_iter_t id;
  bson_iter_init_find(&id, holder.get(), "_id");
  auto key = EncodeResumeKey(id, plan.id_type());
  if (!key) return Wrap(std::move(key.error()), "encode last key");
  batch.last_key = std::move(*key);
  if (!exhausted) {
    open->after = batch.last_key;
    std::lock_guard lock(cursors_mu_);
    cursors_[table] = std::move(open);
  }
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
