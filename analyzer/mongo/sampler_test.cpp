#include "analyzer/mongo/sampler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "clients/mongo/test_server.h"

namespace tavrin::analyzer::mongo {
namespace {

using clients::mongo::FromJSON;
using clients::mongo::testing::TestDatabase;

TEST(MongoSampler, PlannedSampleSizes) {
  EXPECT_EQ(WithDefaults({}).SampleSize, 2000);
  EXPECT_EQ(WithDefaults({.SampleSize = -5}).SampleSize, 2000);
  EXPECT_EQ(WithDefaults({}).Threshold, 100000);
  EXPECT_EQ(WithDefaults({}).SamplePct, 1.0);
  EXPECT_EQ(WithDefaults({}).MaxSampled, 50000);
  struct Case {
    SamplerOptions opts;
    int64_t estimated, planned;
  };
  const Case cases[] = {
      {{}, 1500, 2000},          {{}, 5000, 2000},    {{}, 99999, 2000},
      {{}, 100000, 1000},        {{}, 1000000, 10000}, {{}, 10000000, 50000},
      {{.SamplePct = 100}, 1234567, 1234567},        {{.SamplePct = 0.0001}, 200000, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlannedSampleSize(WithDefaults(c.opts), c.estimated), c.planned) << c.estimated;
}

TEST(MongoSampler, WalksDocumentsIntoFrequencies) {
  Accumulators acc;
  for (int i = 0; i < 10; ++i) {
    std::string json = R"({"_id": )" + std::to_string(i) + R"(, "a": {"b": null, "c": [{"deep": 1}]}, "d": "x")";
    if (i < 3) json += R"(, "n": 1)";
    else if (i < 5) json += R"(, "n": null)";
    if (i == 9) json += R"(, "d2": true, "m": "s")";
    else if (i == 8) json += R"(, "m": 1)";
    json += "}";
    auto d = FromJSON(json);
    ASSERT_TRUE(d);
    WalkDocument(**d, "", acc);
  }
  auto fields = Frequencies(acc, 10);
  std::vector<std::string> paths;
  for (const auto& f : fields) paths.push_back(f.field_name);
  EXPECT_EQ(paths, (std::vector<std::string>{"_id", "a", "a.b", "a.c", "a.c.[]", "a.c.[].deep", "d", "d2", "m", "n"}));
  auto get = [&](std::string_view p) {
    for (const auto& f : fields)
      if (f.field_name == p) return f;
    return FieldFrequency{};
  };
  EXPECT_EQ(get("a").types[0].type_name, "Document");
  EXPECT_EQ(get("a.b").null_count, 10);
  EXPECT_TRUE(get("a.b").types.empty());
  EXPECT_FALSE(get("a.b").polymorphic);
  EXPECT_EQ(get("a.c").types[0].type_name, "Array");
  const auto n = get("n");
  EXPECT_EQ(n.occurrences, 3);
  EXPECT_EQ(n.null_count, 2);
  EXPECT_EQ(n.absent_count, 5);
  EXPECT_FALSE(n.polymorphic);
  EXPECT_TRUE(get("m").polymorphic);
  EXPECT_EQ(ToJSON(get("n")).dump(),
            R"({"field_name":"n","occurrences":3,"null_count":2,"absent_count":5,"total_docs":10,)"
            R"("types":[{"type_name":"Int32","count":3}],"polymorphic":false})");
}

// Sample of n documents built by `make`.
std::vector<FieldFrequency> sampleOf(int n, const std::function<std::string(int)>& make) {
  Accumulators acc;
  for (int i = 0; i < n; ++i) {
    auto d = FromJSON(make(i));
    EXPECT_TRUE(d) << make(i);
    if (d) WalkDocument(**d, "", acc);
  }
  return Frequencies(acc, n);
}

const FieldFrequency* find(const std::vector<FieldFrequency>& fields, std::string_view path) {
  for (const auto& f : fields)
    if (f.field_name == path) return &f;
  return nullptr;
}

std::string hexId(int i) { return fmt::format("{:024x}", 0xabc000 + i); }

TEST(MongoSampler, ArraysMapLikeDocumentsAndLargeIntegers) {
  auto fields = sampleOf(40, [](int i) {
    std::string tiers;  // keyed by generated ids, one or two per document
    for (int k = 0; k <= i % 2; ++k)
      tiers += fmt::format(R"({}"{}": {{"tier": "gold", "benefits": ["b"]}})", k ? "," : "", hexId(i * 2 + k));
    std::string attrs;  // many optional named keys, each rare
    for (int k = 0; k < 3; ++k) attrs += fmt::format(R"({}"attr_{}": 1)", k ? "," : "", "abcdefghijklmnopqrstuvwxyz"[(i * 3 + k) % 26] + std::string("x") + "abcdefghijklmnopqrstuvwxyz"[(i + k) % 26]);
    return fmt::format(R"({{"_id": {}, "tier_and_details": {{{}}}, "attrs": {{{}}}, "addr": {{"city": "c", "zip": "z"}},
                          "items": [{{"sku": "s", "qty": {}, "opts": [1]}}, {{"sku": "t"}}, null], "tags": ["a", "b"],
                          "n": {}, "a.b": 1, "a": {{"b": 2}}}})",
                       i, tiers, attrs, i, i % 3 == 0 ? "{\"$numberLong\": \"9007199254740993\"}" : i % 3 == 1 ? "1.5" : "7");
  });
  const auto* tiers = find(fields, "tier_and_details");
  ASSERT_TRUE(tiers);
  EXPECT_TRUE(tiers->map_like);
  EXPECT_EQ(tiers->distinct_keys, 60);
  EXPECT_FALSE(find(fields, "addr")->map_like);
  const auto* attrs = find(fields, "attrs");
  EXPECT_GE(attrs->distinct_keys, 64);
  EXPECT_TRUE(attrs->map_like) << attrs->distinct_keys;

  // The elements of arrays, counted against the elements.
  const auto* items = find(fields, "items.[]");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->occurrences, 80);
  EXPECT_EQ(items->null_count, 40);
  EXPECT_EQ(items->total_docs, 120);
  const auto* qty = find(fields, "items.[].qty");
  ASSERT_TRUE(qty);
  EXPECT_EQ(qty->occurrences, 40);
  EXPECT_EQ(qty->absent_count, 80);
  EXPECT_EQ(find(fields, "tags.[]")->types[0].type_name, "String");
  // Arrays inside elements are not looked into.
  EXPECT_EQ(find(fields, "items.[].opts")->types[0].type_name, "Array");
  EXPECT_FALSE(find(fields, "items.[].opts.[]"));

  EXPECT_TRUE(find(fields, "n")->large_integers);
  EXPECT_FALSE(find(fields, "items.[].qty")->large_integers);
  // A key holding a dot is a field of its own, beside the same path nested.
  EXPECT_EQ(find(fields, "a\\.b")->occurrences, 40);
  EXPECT_EQ(find(fields, "a.b")->occurrences, 40);

  // Past kMaxKeysPerDocument distinct keys, a document's further keys are
  // not counted one by one.
  std::string wide = R"({"m": {)";
  for (int k = 0; k <= kMaxKeysPerDocument; ++k) wide += fmt::format(R"({}"k{}": {{"x": 1}})", k ? "," : "", k);
  wide += "}}";
  auto overflow = sampleOf(1, [&](int) { return wide; });
  EXPECT_TRUE(find(overflow, "m")->map_like);
  EXPECT_EQ(find(overflow, "m")->distinct_keys, kMaxKeysPerDocument + 1);
  EXPECT_EQ(static_cast<int64_t>(overflow.size()), 1 + 2 * kMaxKeysPerDocument);
}

TEST(MongoSampler, TypeNames) {
  struct Case {
    std::string_view json, name;
  };
  const Case cases[] = {
      {R"({"v": 1.5})", "Double"}, {R"({"v": "s"})", "String"}, {R"({"v": {}})", "Document"},
      {R"({"v": []})", "Array"}, {R"({"v": {"$binary": {"base64": "", "subType": "00"}}})", "Binary"},
      {R"({"v": {"$undefined": true}})", "Undefined"}, {R"({"v": {"$oid": "507f1f77bcf86cd799439011"}})", "ObjectId"},
      {R"({"v": false})", "Boolean"}, {R"({"v": {"$date": "2020-01-01T00:00:00Z"}})", "Date"},
      {R"({"v": {"$regularExpression": {"pattern": "a", "options": ""}}})", "Regex"},
      {R"j({"v": {"$code": "f()"}})j", "JavaScript"}, {R"({"v": {"$symbol": "s"}})", "Symbol"},
      {R"({"v": {"$numberInt": "1"}})", "Int32"}, {R"({"v": {"$timestamp": {"t": 1, "i": 1}}})", "Timestamp"},
      {R"({"v": {"$numberLong": "1"}})", "Int64"}, {R"({"v": {"$numberDecimal": "1"}})", "Decimal128"},
      {R"({"v": {"$minKey": 1}})", "MinKey"}, {R"({"v": {"$maxKey": 1}})", "MaxKey"}, {R"({"v": null})", "Null"},
  };
  for (const auto& c : cases) {
    auto d = FromJSON(c.json);
    ASSERT_TRUE(d) << c.json;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, d->get(), "v"));
    EXPECT_EQ(BsonTypeName(it), c.name) << c.json;
  }
}

TEST(MongoSampler, ExtractDatabase) {
  EXPECT_EQ(*ExtractDatabase("mongodb+srv://u:p@cluster0.example.net/shop?retryWrites=true"), "shop");
  EXPECT_EQ(*ExtractDatabase("mongodb://h1:1,h2:2/inv ?w=1"), "inv");
  const std::string tail =
      " \xE2\x80\x94 specify the database in the connection string (e.g. mongodb://host:27017/mydb)";
  EXPECT_EQ(ExtractDatabase("mongodb://admin:s3cret@localhost:27017").error().message(),
            "mongodb URI has no database path: \"mongodb://***:***@localhost:27017\"" + tail);
  EXPECT_EQ(ExtractDatabase("mongodb://localhost:27017/?w=1").error().message(),
            "mongodb URI has no database path: \"mongodb://localhost:27017/?w=1\"" + tail);
}

TEST(MongoSampler, SamplesWholeOrBySampleStage) {
  TAVRIN_REQUIRE_MONGO();
  TestDatabase db;
  ASSERT_TRUE(db.error().empty()) << db.error();
  std::vector<clients::mongo::Bson> docs;
  for (int i = 0; i < 120; ++i) {
    auto d = FromJSON(i % 2 ? R"({"n": 1, "s": "x"})" : R"({"n": {"$numberLong": "2"}, "s": null})");
    docs.push_back(std::move(*d));
  }
  db.InsertAll("big", docs);
  db.Insert("small", {R"({"a": {"b": 1}})", R"({"a": {"b": 2}})", R"({"c": 1})"});
  db.Insert("fs.files", {R"({"x": 1})"});

  auto ctx = Context::Background();
  auto sampler = Sampler::New(ctx, db.url(), {.SampleSize = 50});
  ASSERT_TRUE(sampler) << sampler.error().message();
  EXPECT_EQ((*sampler)->options().Threshold, 100000);
  auto names = (*sampler)->ListSampleableCollections(ctx);
  ASSERT_TRUE(names) << names.error().message();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"big", "small"}));

  std::vector<std::string> calls;
  auto progress = [&](const std::string& c, int64_t scanned, int64_t target) {
    calls.push_back(c + " " + std::to_string(scanned) + "/" + std::to_string(target));
  };
  auto big = (*sampler)->SampleCollectionWithProgress(ctx, "big", progress);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->estimated_count, 120);
  EXPECT_EQ(big->sample_size, 50);  // a $sample stage of the planned size
  EXPECT_EQ(calls, (std::vector<std::string>{"big 0/50", "big 50/50"}));
  ASSERT_EQ(big->fields.size(), 3u);
  EXPECT_EQ(big->fields[0].field_name, "_id");
  EXPECT_EQ(big->fields[0].occurrences, 50);
  EXPECT_EQ(big->fields[1].field_name, "n");
  EXPECT_EQ(big->fields[1].occurrences, 50);

  auto small = (*sampler)->SampleCollectionWithProgress(ctx, "small", nullptr);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->sample_size, 3);  // read whole
  std::vector<std::string> paths;
  for (const auto& f : small->fields) paths.push_back(f.field_name + ":" + std::to_string(f.occurrences));
  EXPECT_EQ(paths, (std::vector<std::string>{"_id:3", "a:2", "a.b:2", "c:1"}));
  ASSERT_TRUE((*sampler)->Close(ctx));

  auto none = Sampler::New(ctx, clients::mongo::testing::WithDatabase(db.url(), ""), {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("mongodb URI has no database path")) << none.error().message();
  auto down = Sampler::New(ctx, "mongodb://127.0.0.1:1/x?serverSelectionTimeoutMS=200", {});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("mongo sampler ping: ")) << down.error().message();
}

}  // namespace
}  // namespace tavrin::analyzer::mongo
