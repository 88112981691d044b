// The MongoDB side of bench/mongo_migrate.sh.
//
//   tavrin_bench_mongo gen URL COLLECTION N
//     Inserts N generated documents (batches of 1000) into the collection of the
//     database named in URL. Each document mixes what real collections hold:
//     nested documents two levels deep, arrays of strings and of documents, one
//     field whose numbers are int32, int64, double or decimal128 by turns,
//     strings, dates, ObjectIds, booleans, nulls and fields present in only some
//     documents. Apart from the ObjectIds, the values depend only on N and the
//     position.
//
//   tavrin_bench_mongo drop URL
//     Drops the database named in URL.
//
//   tavrin_bench_mongo read URL COLLECTION PLAN_JSON [batch_size] [adapter]
//     Converts the collection's documents with the plan of PLAN_JSON (the body of
//     GET .../schema-plan), as the source adapter's ReadBatch does, and times
//     the conversion alone:
//     - the documents come from one cursor in `_id` order (a single sort: the
//       adapter's keyset pages cost the in-memory test server a sort each) and
//       are cut into pages of batch_size (default: the migration's default batch
//       size); each page is copied out of the cursor, then converted into a batch
//       of rows (CollectionPlan::Convert and the null filling of ReadBatch). Only
//       that is timed: `convert_s` (wall) and `convert_cpu_s` (this thread's CPU),
//       so the figures hold no network or server time; `raw_s` is the whole pass;
//     - with `adapter`, a second pass reads the collection through the source
//       adapter's own ReadBatch loop, page after page as a migration does: the
//       cost of reading alone (`adapter_s`), and a check that both passes saw
//       the same number of rows.
//     Prints one JSON line.
#include <bson/bson.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapters/mongo/convert.h"
#include "adapters/mongo/source.h"
#include "adapters/records_json.h"
#include "bench/bench_util.h"
#include "clients/mongo/mongo.h"
#include "core/context.h"
#include "core/json.h"

namespace {

using namespace tavrin;
using namespace tavrin::bench;
using clients::mongo::Bson;
using clients::mongo::NewDocument;

// A small deterministic generator (xorshift), so every run holds the same data.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  int64_t below(int64_t n) { return static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
};

constexpr const char* kCities[] = {"Lisbon", "Oslo", "Kyoto", "Quito", "Perth", "Accra", "Lima", "Riga"};
constexpr const char* kTags[] = {"new", "vip", "trial", "churned", "beta", "partner", "eu", "apac"};

Bson makeDocument(int64_t i, Rng& rng) {
  Bson d = NewDocument();
  bson_t* doc = d.get();
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(doc, "_id", &oid);
  BSON_APPEND_INT64(doc, "seq", i);
  const std::string name = fmt::format("customer {:07d}", i);
  BSON_APPEND_UTF8(doc, "name", name.c_str());
  if (i % 10 != 0) {  // missing from every tenth document
    const std::string email = fmt::format("c{}@example.com", i);
    BSON_APPEND_UTF8(doc, "email", email.c_str());
  }
  BSON_APPEND_BOOL(doc, "active", i % 3 != 0);
  // One field, four numeric types.
  switch (i % 4) {
    case 0: BSON_APPEND_INT32(doc, "score", static_cast<int32_t>(rng.below(100000))); break;
    // Above 2^53: the JavaScript test server keeps smaller int64 values as
    // JavaScript numbers and sends them back as int32 or double.
    case 1: BSON_APPEND_INT64(doc, "score", (int64_t{1} << 54) + rng.below(1000000)); break;
    case 2: BSON_APPEND_DOUBLE(doc, "score", static_cast<double>(rng.below(1000000)) / 7.0); break;
    default: {
      bson_decimal128_t dec;
      const std::string text = fmt::format("{}.{:02d}", rng.below(1000000), rng.below(100));
      bson_decimal128_from_string(text.c_str(), &dec);
      BSON_APPEND_DECIMAL128(doc, "score", &dec);
    }
  }
  BSON_APPEND_DATE_TIME(doc, "created_at", int64_t{1600000000000} + i * 60000);
  if (i % 2 == 0) BSON_APPEND_DATE_TIME(doc, "last_login", int64_t{1700000000000} + rng.below(1000000000));
  bson_oid_t ref;
  bson_oid_init(&ref, nullptr);
  BSON_APPEND_OID(doc, "account_id", &ref);
  if (i % 5 == 0) BSON_APPEND_NULL(doc, "note");
  else BSON_APPEND_UTF8(doc, "note", "regular customer, pays on time");

  bson_t address, geo;
  BSON_APPEND_DOCUMENT_BEGIN(doc, "address", &address);
  const std::string street = fmt::format("{} Harbour Road", 1 + rng.below(999));
  BSON_APPEND_UTF8(&address, "street", street.c_str());
  // The BSON_APPEND_* macros evaluate their value twice: draw it first.
  const char* city = kCities[rng.below(8)];
  BSON_APPEND_UTF8(&address, "city", city);
  BSON_APPEND_INT32(&address, "zip", static_cast<int32_t>(10000 + rng.below(89999)));
  BSON_APPEND_DOCUMENT_BEGIN(&address, "geo", &geo);
  BSON_APPEND_DOUBLE(&geo, "lat", static_cast<double>(rng.below(180000)) / 1000.0 - 90.0);
  BSON_APPEND_DOUBLE(&geo, "lng", static_cast<double>(rng.below(360000)) / 1000.0 - 180.0);
  bson_append_document_end(&address, &geo);
  bson_append_document_end(doc, &address);

  bson_t tags;
  BSON_APPEND_ARRAY_BEGIN(doc, "tags", &tags);
  const int64_t ntags = rng.below(4);
  for (int64_t t = 0; t < ntags; ++t) {
    const std::string key = std::to_string(t);
    const char* tag = kTags[rng.below(8)];
    BSON_APPEND_UTF8(&tags, key.c_str(), tag);
  }
  bson_append_array_end(doc, &tags);

  bson_t items;
  BSON_APPEND_ARRAY_BEGIN(doc, "items", &items);
  const int64_t nitems = 1 + rng.below(3);
  for (int64_t t = 0; t < nitems; ++t) {
    const std::string key = std::to_string(t);
    bson_t item;
    BSON_APPEND_DOCUMENT_BEGIN(&items, key.c_str(), &item);
    const std::string sku = fmt::format("SKU-{:05d}", rng.below(50000));
    BSON_APPEND_UTF8(&item, "sku", sku.c_str());
    BSON_APPEND_INT32(&item, "qty", static_cast<int32_t>(1 + rng.below(9)));
    BSON_APPEND_DOUBLE(&item, "price", static_cast<double>(rng.below(100000)) / 100.0);
    bson_append_document_end(&items, &item);
  }
  bson_append_array_end(doc, &items);
  if (i % 7 == 0) BSON_APPEND_UTF8(doc, "referrer", "newsletter");
  return d;
}

int generate(const std::string& url, const std::string& coll, int64_t n) {
  Context ctx = Context::Background();
  auto pool = must(clients::mongo::Pool::Open(url), "connect");
  if (pool->database().empty()) die("the connection string names no database");
  Rng rng{0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(n)};
  const auto start = Clock::now();
  constexpr int64_t kSlice = 1000;
  for (int64_t i = 0; i < n; i += kSlice) {
    std::vector<Bson> owned;
    std::vector<const bson_t*> docs;
    for (int64_t j = i; j < n && j < i + kSlice; ++j) {
      owned.push_back(makeDocument(j, rng));
      docs.push_back(owned.back().get());
    }
    must(pool->InsertMany(ctx, pool->database(), coll, docs), "insert");
  }
  fmt::print("{{\"inserted\": {}, \"seconds\": {:.3f}}}\n", n, seconds(start));
  return 0;
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<adapters::SchemaPlanRow> readPlan(const std::string& path, const std::string& coll) {
  std::ifstream in(path);
  if (!in) die("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = must(json::Parse(text.str()), "parse plan");
  if (!doc.contains(coll) || !doc[coll].is_array()) die("the plan has no rows for " + coll);
  std::vector<adapters::SchemaPlanRow> rows;
  for (const auto& j : doc[coll]) {
    adapters::SchemaPlanRow row;
    must(adapters::FromJSON(j, row), "plan row");
    rows.push_back(std::move(row));
  }
  return rows;
}

// Converts one page of documents as ReadBatch does and adds the time it took.
void convertPage(const adapters::mongo::CollectionPlan& plan, const std::vector<Bson>& page, double& wall,
                 double& cpu, int64_t& rows) {
  const auto t0 = Clock::now();
  const double c0 = threadCPU();
  adapters::Batch batch;
  batch.columns = plan.columns(0);
  batch.values.reserve(page.size() * batch.columns.size());
  for (const Bson& doc : page) {
    auto row = batch.AppendRow();
    must(plan.Convert(*doc, row), "convert");
    for (adapters::Value& v : row)
      if (v.is_absent()) v = adapters::Value::MakeNull();
  }
  cpu += threadCPU() - c0;
  wall += seconds(t0);
  rows += batch.rows;
}

int read(const std::string& url, const std::string& coll, const std::string& plan_path, int64_t batch_size,
         bool adapter_pass) {
  Context ctx = Context::Background();
  const auto rows = readPlan(plan_path, coll);
  const auto made = must(adapters::mongo::CollectionPlan::Make(coll, rows), "plan");
  const adapters::mongo::CollectionPlan& plan = *made;
  auto pool = must(clients::mongo::Pool::Open(url), "connect");
  const std::string db = pool->database();

  // Raw pass: one cursor in `_id` order, cut into pages of batch_size; each page
  // is copied out of the cursor, then converted, and only the conversion is timed.
  double convert_wall = 0, convert_cpu = 0;
  int64_t raw_rows = 0;
  const auto raw_start = Clock::now();
  {
    Bson filter = NewDocument();
    Bson opts = NewDocument();
    bson_t sort;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
    BSON_APPEND_INT32(&sort, "_id", 1);
    bson_append_document_end(opts.get(), &sort);
    BSON_APPEND_INT64(opts.get(), "batchSize", batch_size);
    auto cursor = must(pool->Find(ctx, db, coll, *filter, opts.get()), "find");
    std::vector<Bson> page;
    while (const bson_t* doc = must(cursor.Next(ctx), "cursor")) {
      page.emplace_back(bson_copy(doc));
      if (static_cast<int64_t>(page.size()) == batch_size) {
        convertPage(plan, page, convert_wall, convert_cpu, raw_rows);
        page.clear();
      }
    }
    if (!page.empty()) convertPage(plan, page, convert_wall, convert_cpu, raw_rows);
  }
  const double raw_wall = seconds(raw_start);

  // Adapter pass: ReadBatch as the migration calls it, page after page.
  double adapter_wall = 0;
  if (adapter_pass) {
    auto source = adapters::mongo::NewSource();
    adapters::ConnectionConfig config{.type = "mongodb", .database = db, .dsn = url};
    must(source->Connect(ctx, config), "connect adapter");
    must(source->SetPlan(rows), "set plan");
    int64_t adapter_rows = 0;
    const auto adapter_start = Clock::now();
    adapters::BatchOptions options;
    options.limit = batch_size;
    while (true) {
      auto batch = must(source->ReadBatch(ctx, coll, options), "read batch");
      if (batch.rows == 0) break;
      adapter_rows += batch.rows;
      options.after_key = batch.last_key;
      if (batch.rows < batch_size) break;
    }
    adapter_wall = seconds(adapter_start);
    (void)source->Close();
    if (adapter_rows != raw_rows) die(fmt::format("the passes read {} and {} rows", raw_rows, adapter_rows));
  }

  fmt::print("{{\"rows\": {}, \"columns\": {}, \"raw_s\": {:.3f}, \"convert_s\": {:.3f}, \"convert_cpu_s\": {:.3f}",
             raw_rows, plan.columns(0).size(), raw_wall, convert_wall, convert_cpu);
  if (adapter_pass) fmt::print(", \"adapter_s\": {:.3f}", adapter_wall);
  fmt::print("}}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: tavrin_bench_mongo gen URL COLLECTION N | drop URL | read URL COLLECTION PLAN_JSON [batch_size] "
      "[adapter]";
  if (argc < 2) die(usage);
  const std::string cmd = argv[1];
  must(clients::mongo::Init(), "load the MongoDB driver");
  if (cmd == "gen" && argc == 5) {
    const int64_t n = std::strtoll(argv[4], nullptr, 10);
    if (n < 1) die("N must be a positive integer");
    return generate(argv[2], argv[3], n);
  }
  if (cmd == "drop" && argc == 3) {
    auto pool = must(clients::mongo::Pool::Open(argv[2]), "connect");
    if (pool->database().empty()) die("the connection string names no database");
    must(pool->DropDatabase(Context::Background(), pool->database()), "drop database");
    return 0;
  }
  if (cmd == "read" && argc >= 5 && argc <= 7) {
    int64_t batch_size = adapters::kDefaultBatchSize;
    bool adapter_pass = false;
    for (int i = 5; i < argc; ++i) {
      if (std::string(argv[i]) == "adapter") {
        adapter_pass = true;
        continue;
      }
      batch_size = std::strtoll(argv[i], nullptr, 10);
      if (batch_size < 1) die("batch_size must be a positive integer");
    }
    return read(argv[2], argv[3], argv[4], batch_size, adapter_pass);
  }
  die(usage);
}
