// Sampling a MongoDB database: which collections are worth analysing, and for a
// sample of each collection's documents how often every field path occurs, is
// null, and with which BSON types. The result feeds schema inference (infer.h).
//
// A Sampler is made per analysis and used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clients/mongo/mongo.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tavrin::analyzer::mongo {

struct SamplerOptions {
  int SampleSize = 0;    // sample of a collection below Threshold; default 2000
  int64_t Threshold = 0;  // estimated count from which a percentage is sampled; default 100000
  double SamplePct = 0;   // percentage of a large collection; default 1.0; 100 or more: all of it
  int MaxSampled = 0;     // bound of a percentage sample; default 50000
};
// Every field that is 0 or less takes its default.
SamplerOptions WithDefaults(SamplerOptions o);

struct TypeCount {
  std::string type_name;
  int64_t count = 0;
};

struct FieldFrequency {
  // The path (adapters/mongo/plan.h): "." between the keys of nested
  // documents, "[]" for the elements of an array.
  std::string field_name;
  // Documents where the path holds a non-null value; for the paths of an
  // array's elements, elements.
  int64_t occurrences = 0;
  int64_t null_count = 0;
  int64_t absent_count = 0;
  int64_t total_docs = 0;        // documents sampled; elements seen for the paths of elements
  std::vector<TypeCount> types;  // largest count first
  bool polymorphic = false;      // more than one type other than "Null"
  // An embedded document whose keys are data rather than names (ids, dates,
  // codes): many distinct keys, each in few of the documents, or keys that
  // look generated. Its keys are counted but never planned one by one.
  bool map_like = false;
  int64_t distinct_keys = 0;  // a document's distinct keys (at most kMaxKeysPerDocument + 1)
  bool large_integers = false;  // an integer beyond ±2^53, which a double does not hold exactly
};

// The distinct keys of one embedded-document path that the sampler counts one
// by one; past them the document is map-like and its further keys are not
// looked into, so a sample's memory stays bounded.
inline constexpr int64_t kMaxKeysPerDocument = 2000;

struct CollectionSample {
  std::string collection;
  int64_t estimated_count = 0;
  int64_t sample_size = 0;             // documents actually read
  std::vector<FieldFrequency> fields;  // `_id` first, then by path
};

json::Json ToJSON(const FieldFrequency& f);
json::Json ToJSON(const CollectionSample& s);

// Per-path counts while sampling.
struct FieldAcc {
  int64_t occurrences = 0;
  int64_t null_count = 0;
  std::map<std::string, int64_t> type_counts;
  int64_t keys = 0;        // distinct keys seen below an embedded document
  bool overflow = false;   // more than kMaxKeysPerDocument of them
  bool large_integers = false;
};
using Accumulators = std::map<std::string, FieldAcc, std::less<>>;

// Folds one document into the accumulators: embedded documents at any depth,
// and the elements of arrays (their documents too) that are not themselves
// inside an array's elements.
void WalkDocument(const bson_t& doc, std::string_view prefix, Accumulators& acc);
// The name of a value's BSON type ("Int32", "ObjectId", "Null", ...).
std::string BsonTypeName(const bson_iter_t& value);
// The finished field list of a sample of `total` documents.
std::vector<FieldFrequency> Frequencies(const Accumulators& acc, int64_t total);

// The number of documents to sample of a collection with this estimate.
int64_t PlannedSampleSize(const SamplerOptions& opts, int64_t estimated);

// The database of a mongodb:// or mongodb+srv:// string; an error naming the
// string with its credentials masked when there is none.
Result<std::string> ExtractDatabase(std::string_view uri);
// The string with everything between the scheme and the first at-sign masked.
std::string MaskMongoURI(std::string_view uri);

using Progress = std::function<void(const std::string& collection, int64_t scanned, int64_t target)>;

class Sampler {
 public:
  // Connects and pings; the options' zero fields take their defaults.
  static Result<std::unique_ptr<Sampler>> New(const Context& ctx, const std::string& uri, SamplerOptions opts);
  Result<> Close(const Context& ctx);

  const SamplerOptions& options() const { return opts_; }
  const std::string& database() const { return database_; }

  // The collections to analyse, in the server's order.
  Result<std::vector<std::string>> ListSampleableCollections(const Context& ctx);
  // Reads a sample of the collection; `progress` (may be empty) is called with 0
  // first, every 10000 documents, and once at the end.
  Result<CollectionSample> SampleCollectionWithProgress(const Context& ctx, const std::string& collection,
                                                        const Progress& progress);

 private:
  Sampler() = default;
  std::unique_ptr<clients::mongo::Pool> pool_;
  std::string database_;
  SamplerOptions opts_;
};

}  // namespace tavrin::analyzer::mongo
