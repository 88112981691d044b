#include "analyzer/mongo/sampler.h"

#include <algorithm>
#include <cmath>

#include "adapters/mongo/plan.h"
#include "adapters/mongo/source.h"
#include "core/strings.h"

namespace tavrin::analyzer::mongo {
namespace {

using clients::mongo::NewDocument;

// Documents per cursor batch, and between progress calls.
constexpr int64_t kCursorBatch = 10000;
constexpr int64_t kProgressEvery = 10000;

}  // namespace

// Zero or a negative value means "not set", so a caller can't switch a limit off by passing 0.
// SamplePct is a percentage: 1.0 is one document in a hundred.
SamplerOptions WithDefaults(SamplerOptions o) {
  if (o.SampleSize <= 0) o.SampleSize = 2000;
  if (o.Threshold <= 0) o.Threshold = 100000;
  if (o.SamplePct <= 0) o.SamplePct = 1.0;
  if (o.MaxSampled <= 0) o.MaxSampled = 50000;
  return o;
}

json::Json ToJSON(const FieldFrequency& f) {
  json::Json types = json::Json::array();
  for (const auto& t : f.types) types.push_back({{"type_name", t.type_name}, {"count", t.count}});
  json::Json out = {{"field_name", f.field_name}, {"occurrences", f.occurrences}, {"null_count", f.null_count},
                    {"absent_count", f.absent_count}, {"total_docs", f.total_docs}, {"types", std::move(types)},
                    {"polymorphic", f.polymorphic}};
  if (f.map_like) {
    out["map_like"] = true;
    out["distinct_keys"] = f.distinct_keys;
  }
  if (f.large_integers) out["large_integers"] = true;
  return out;
}

json::Json ToJSON(const CollectionSample& s) {
  json::Json fields = json::Json::array();
  for (const auto& f : s.fields) fields.push_back(ToJSON(f));
  return {{"collection", s.collection}, {"estimated_count", s.estimated_count}, {"sample_size", s.sample_size},
          {"fields", std::move(fields)}};
}

// These strings are a contract with the inference code, which compares them literally. If "Int32"
// were renamed here alone, such fields would fall through to the jsonb fallback.
std::string BsonTypeName(const bson_iter_t& value) {
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_NULL: return "Null";
    case BSON_TYPE_DOUBLE: return "Double";
    case BSON_TYPE_UTF8: return "String";
    case BSON_TYPE_DOCUMENT: return "Document";
    case BSON_TYPE_ARRAY: return "Array";
    case BSON_TYPE_BINARY: return "Binary";
    case BSON_TYPE_UNDEFINED: return "Undefined";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_BOOL: return "Boolean";
    case BSON_TYPE_DATE_TIME: return "Date";
    case BSON_TYPE_REGEX: return "Regex";
    case BSON_TYPE_DBPOINTER: return "DBPointer";
    case BSON_TYPE_CODE: return "JavaScript";
    case BSON_TYPE_SYMBOL: return "Symbol";
    case BSON_TYPE_CODEWSCOPE: return "CodeWithScope";
    case BSON_TYPE_INT32: return "Int32";
    case BSON_TYPE_TIMESTAMP: return "Timestamp";
    case BSON_TYPE_INT64: return "Int64";
    case BSON_TYPE_DECIMAL128: return "Decimal128";
    case BSON_TYPE_MINKEY: return "MinKey";
    case BSON_TYPE_MAXKEY: return "MaxKey";
    default: return "Unknown(0x" + fmt::format("{:02x}", static_cast<int>(bson_iter_type(&value))) + ")";
  }
}

namespace {

// 2^53: the integers a double holds exactly end here.
constexpr int64_t kExactInDouble = int64_t{1} << 53;

void walkValue(const bson_iter_t& it, const std::string& path, FieldAcc& a, Accumulators& acc);

// Folds the keys of a document below `prefix`, whose accumulator (null at the
// top level) counts the distinct keys it has.
void walkKeys(const bson_t& doc, std::string_view prefix, FieldAcc* parent, Accumulators& acc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return;
  std::string path;
  while (bson_iter_next(&it)) {
    path.assign(prefix);
    adapters::mongo::AppendKey(path, std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
    auto found = acc.find(path);
    if (found == acc.end()) {
      if (parent) {
        if (parent->keys >= kMaxKeysPerDocument) {
          parent->overflow = true;
          continue;
        }
        ++parent->keys;
      }
      found = acc.emplace(path, FieldAcc{}).first;
    }
    walkValue(it, path, found->second, acc);
  }
}

void walkEmbedded(const bson_iter_t& it, const std::string& path, FieldAcc& a, Accumulators& acc) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t child;
  if (bson_init_static(&child, data, len)) walkKeys(child, path, &a, acc);
}

void walkValue(const bson_iter_t& it, const std::string& path, FieldAcc& a, Accumulators& acc) {
  if (BSON_ITER_HOLDS_NULL(&it)) {
    ++a.null_count;
    return;
  }
  ++a.occurrences;
  ++a.type_counts[BsonTypeName(it)];
  if (BSON_ITER_HOLDS_INT64(&it)) {
    const int64_t v = bson_iter_int64(&it);
    if (v > kExactInDouble || v < -kExactInDouble) a.large_integers = true;
  } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    walkEmbedded(it, path, a, acc);
  } else if (BSON_ITER_HOLDS_ARRAY(&it) && !adapters::mongo::UnderElements(path)) {
    // The elements of an array, once: what an array inside them holds
    // travels with it.
    bson_iter_t child;
    bson_iter_t copy = it;
    if (!bson_iter_recurse(&copy, &child)) return;
    const std::string elements = adapters::mongo::ElementsOf(path);
    FieldAcc* e = nullptr;
    while (bson_iter_next(&child)) {
      if (!e) e = &acc[elements];
      walkValue(child, elements, *e, acc);
    }
  }
}

// Whether a document key looks generated rather than named: an ObjectId or
// other hex id, a UUID, a number, a date, or a code holding several digits.
bool generatedKey(std::string_view key) {
  if (key.empty()) return false;
  size_t digits = 0, hex = 0, dashes = 0;
  for (char c : key) {
    if (c >= '0' && c <= '9') ++digits;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) ++hex;
    if (c == '-') ++dashes;
  }
  if (digits == key.size()) return true;                       // 42, 20240131
  if (hex == key.size() && key.size() >= 8 && digits > 0) return true;  // ObjectIds, hashes
  if (key.size() == 36 && dashes == 4 && hex == 32) return true;  // UUIDs
  if (key.size() >= 10 && digits >= 8 && key[4] == '-') return true;  // 2024-01-31...
  return digits >= 3;                                           // SKU-0042, user_123
}

// What makes an embedded document map-like (FieldFrequency::map_like): with
// at least this many distinct keys, a share of generated-looking ones and few
// documents per key; or many keys each in a small share of the documents.
constexpr int64_t kMapMinKeys = 8;
constexpr double kMapGeneratedShare = 0.75;
constexpr double kMapGeneratedCoverage = 0.5;
constexpr int64_t kMapManyKeys = 64;
constexpr double kMapSparseCoverage = 0.1;

}  // namespace

void WalkDocument(const bson_t& doc, std::string_view prefix, Accumulators& acc) {
  walkKeys(doc, prefix, nullptr, acc);
}

std::vector<FieldFrequency> Frequencies(const Accumulators& acc, int64_t total) {
  // The keys below each embedded document: how many, in how many documents,
  // and how many look generated.
  struct Keys {
    int64_t count = 0, presence = 0, generated = 0;
  };
  std::map<std::string_view, Keys> keys_of;
  for (const auto& [path, a] : acc) {
    const std::string_view parent = adapters::mongo::ParentPath(path);
    if (parent.empty()) continue;
    const auto segments = adapters::mongo::PathSegments(path);
    if (segments.back() == adapters::mongo::kElements) continue;
    Keys& k = keys_of[parent];
    ++k.count;
    k.presence += a.occurrences + a.null_count;
    if (generatedKey(adapters::mongo::PathKeys(path).back())) ++k.generated;
  }

  std::vector<FieldFrequency> out;
  out.reserve(acc.size());
  for (const auto& [path, a] : acc) {
    // Paths of elements count against the elements of their array.
    int64_t scope = total;
    const auto segments = adapters::mongo::PathSegments(path);
    for (size_t i = 0, len = 0; i < segments.size(); len += segments[i].size() + 1, ++i) {
      if (segments[i] != adapters::mongo::kElements) continue;
      const std::string_view elements(path.data(), len + segments[i].size());
      if (auto e = acc.find(elements); e != acc.end()) scope = e->second.occurrences + e->second.null_count;
      break;
    }
    FieldFrequency f{.field_name = path, .occurrences = a.occurrences, .null_count = a.null_count,
                     .absent_count = std::max<int64_t>(0, scope - a.occurrences - a.null_count), .total_docs = scope,
                     .large_integers = a.large_integers};
    for (const auto& [name, count] : a.type_counts) f.types.push_back({name, count});
    // Largest first; equal counts keep the names' ascending order.
    std::stable_sort(f.types.begin(), f.types.end(), [](const TypeCount& x, const TypeCount& y) { return x.count > y.count; });
    int non_null = 0;
    for (const auto& t : f.types) non_null += t.type_name != "Null";
    f.polymorphic = non_null > 1;
    if (auto k = keys_of.find(path); k != keys_of.end()) {
      const auto docs = a.type_counts.find("Document");
      const double documents = docs == a.type_counts.end() ? 0 : static_cast<double>(docs->second);
      const Keys& keys = k->second;
      const double coverage =
          documents > 0 ? static_cast<double>(keys.presence) / (static_cast<double>(keys.count) * documents) : 1;
      f.distinct_keys = keys.count + (a.overflow ? 1 : 0);
      f.map_like = a.overflow ||
                   (keys.count >= kMapMinKeys &&
                    static_cast<double>(keys.generated) >= kMapGeneratedShare * static_cast<double>(keys.count) &&
                    coverage <= kMapGeneratedCoverage) ||
                   (keys.count >= kMapManyKeys && coverage <= kMapSparseCoverage);
    }
    out.push_back(std::move(f));
  }
  // The map is already in ascending byte order; `_id` goes first.
  std::stable_partition(out.begin(), out.end(), [](const FieldFrequency& f) { return f.field_name == "_id"; });
  return out;
}

// With the defaults, an estimate of 50000 is below the threshold and gives 2000; 250000 gives 1%,
// so 2500; 10000000 would give 100000 and is capped at 50000. At 100% or more the cap doesn't
// apply. The result may exceed the estimate, in which case the whole collection is read.
int64_t PlannedSampleSize(const SamplerOptions& opts, int64_t estimated) {
  if (opts.SamplePct >= 100) return estimated;
  if (estimated < opts.Threshold) return opts.SampleSize;
  auto planned = static_cast<int64_t>(std::trunc(static_cast<double>(estimated) * opts.SamplePct / 100));
  // The lower bound matters when the percentage truncates to zero, because $sample requires a
  // positive size.
  return std::max<int64_t>(1, std::min<int64_t>(planned, opts.MaxSampled));
}

std::string MaskMongoURI(std::string_view uri) {
  std::string_view scheme = uri.starts_with("mongodb+srv://") ? "mongodb+srv://"
                            : uri.starts_with("mongodb://")   ? "mongodb://"
                                                              : "";
  if (scheme.empty()) return std::string(uri);
  const std::string_view rest = uri.substr(scheme.size());
  // The last at-sign, so that a password holding an unescaped "@" is masked whole.
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  // The at-sign itself is kept: after the scheme, "user:pw@host/db" becomes "***:***@host/db".
  return std::string(scheme) + "***:***" + std::string(rest.substr(at));
}

Result<std::string> ExtractDatabase(std::string_view uri) {
  std::string_view s = uri;
  // The scheme must go first, or its own slashes would be found instead of the one before the
  // database name. From "host/app?x=1" the result is "app".
  if (s.starts_with("mongodb+srv://")) s.remove_prefix(14);
  if (s.starts_with("mongodb://")) s.remove_prefix(10);
  const size_t slash = s.find('/');
  std::string_view db;
  if (slash != std::string_view::npos) db = TrimSpace(s.substr(slash + 1).substr(0, s.substr(slash + 1).find('?')));
  if (db.empty())
    return Fail(ErrorKind::kInvalid,
                "mongodb URI has no database path: {} \xE2\x80\x94 specify the database in the connection string (e.g. "
                "mongodb://host:27017/mydb)",
                Quote(MaskMongoURI(uri)));
  return std::string(db);
}

Result<std::unique_ptr<Sampler>> Sampler::New(const Context& ctx, const std::string& uri, SamplerOptions opts) {
  auto pool = clients::mongo::Pool::Open(uri);
  if (!pool) return Wrap(std::move(pool.error()), "mongo sampler connect");
  // The ping makes an unreachable server fail here and not at the first sampling call. It also
  // comes before the check for a database name, so a connection error is reported first.
  if (auto r = (*pool)->Ping(ctx); !r) return Wrap(std::move(r.error()), "mongo sampler ping");
  auto db = ExtractDatabase(uri);
  if (!db) return Unexpected(std::move(db.error()));
  std::unique_ptr<Sampler> s(new Sampler());
  // The driver's reading of the path is percent-decoded; the text check above
  // only says whether there is one.
  s->database_ = (*pool)->database().empty() ? *db : (*pool)->database();
  // Moved only now, because database() had to be read through the pool above.
  s->pool_ = std::move(*pool);
  s->opts_ = WithDefaults(opts);
  return s;
}

// Releases the pool and reports success; a second call finds nothing left to release.
Result<> Sampler::Close(const Context&) {
  pool_.reset();
  return {};
}

Result<std::vector<std::string>> Sampler::ListSampleableCollections(const Context& ctx) {
  auto specs = pool_->ListCollections(ctx, database_);
  if (!specs) return Wrap(std::move(specs.error()), "list collections in {}", Quote(database_));
  std::vector<std::string> out;
  for (const auto& spec : *specs)
    if (!adapters::mongo::ShouldSkipCollection(spec.name, spec.type)) out.push_back(spec.name);
  return out;
}

// Calls progress with 0 before reading, then every 10000 documents, and once at the end. A count
// of 20000 is therefore reported twice. The callback may be empty.
Result<CollectionSample> Sampler::SampleCollectionWithProgress(const Context& ctx, const std::string& collection,
                                                               const Progress& progress) {
  auto estimated = pool_->EstimatedCount(ctx, database_, collection);
  if (!estimated) return Wrap(std::move(estimated.error()), "estimated count {}", collection);
  const int64_t planned = PlannedSampleSize(opts_, *estimated);
  if (progress) progress(collection, 0, planned);

  // Only a placeholder: both branches below assign a cursor or return before it is read.
  Result<clients::mongo::Cursor> cursor = Unexpected(Error("no cursor"));
  // Sampling pays off only if it leaves something out. With an estimate of 500 and a planned size
  // of 2000, a plain find reads everything.
  if (*estimated > planned) {
    // {$sample: {size: planned}} as the only stage.
    auto pipeline = NewDocument();
    // The nested builders write into their parent's buffer, so they must be closed in reverse
    // order before the pipeline is used. "0" is the array index, which BSON stores as a key.
    bson_t stages, stage, sample;
    BSON_APPEND_ARRAY_BEGIN(pipeline.get(), "pipeline", &stages);
    BSON_APPEND_DOCUMENT_BEGIN(&stages, "0", &stage);
    BSON_APPEND_DOCUMENT_BEGIN(&stage, "$sample", &sample);
    BSON_APPEND_INT64(&sample, "size", planned);
    bson_append_document_end(&stage, &sample);
    bson_append_document_end(&stages, &stage);
    bson_append_array_end(pipeline.get(), &stages);
    auto agg_opts = NewDocument();  // the driver moves it into the command's cursor document
    BSON_APPEND_INT64(agg_opts.get(), "batchSize", kCursorBatch);
    cursor = pool_->Aggregate(ctx, database_, collection, *pipeline, agg_opts.get());
    if (!cursor) return Wrap(std::move(cursor.error()), "sample {}", collection);
  } else {
    // An empty filter, which matches every document.
    auto all = NewDocument();
    auto opts = NewDocument();
    BSON_APPEND_INT64(opts.get(), "batchSize", kCursorBatch);
    cursor = pool_->Find(ctx, database_, collection, *all, opts.get());
    if (!cursor) return Wrap(std::move(cursor.error()), "find {}", collection);
  }

  Accumulators acc;
  int64_t count = 0;
  while (true) {
    auto doc = cursor->Next(ctx);
    if (!doc) return Wrap(std::move(doc.error()), "cursor error in {}", collection);
    // A null pointer marks the normal end of the cursor; errors were handled just before.
    if (!*doc) break;
    // Checks the structure before the walk, because WalkDocument simply stops at malformed data
    // and the fields after it would be counted as absent. One corrupt document fails the whole
    // sample.
    if (!bson_validate(*doc, BSON_VALIDATE_NONE, nullptr)) return Fail("decode document in {}: corrupt BSON", collection);
    WalkDocument(**doc, "", acc);
    ++count;
    if (count % kProgressEvery == 0 && progress) progress(collection, count, planned);
  }
  if (progress) progress(collection, count, planned);
  // Uses the number of documents actually read, not the planned one, as the base for absent
  // counts, since the estimate can be off and a sample can come out smaller.
  return CollectionSample{.collection = collection, .estimated_count = *estimated, .sample_size = count,
                          .fields = Frequencies(acc, count)};
}

}  // namespace tavrin::analyzer::mongo
