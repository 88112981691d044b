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
  std::string field_name;  // path, "." between the keys of nested documents
  int64_t occurrences = 0;  // documents where the path holds a non-null value
  int64_t null_count = 0;
  int64_t absent_count = 0;
  int64_t total_docs = 0;
  std::vector<TypeCount> types;  // largest count first
  bool polymorphic = false;      // more than one type other than "Null"
};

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
};
using Accumulators = std::map<std::string, FieldAcc, std::less<>>;

// Folds one document into the accumulators; arrays are not looked into.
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
