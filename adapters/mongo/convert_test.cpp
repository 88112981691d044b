#include "adapters/mongo/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "adapters/mongo/source.h"

namespace tavrin::adapters::mongo {
namespace {

using clients::mongo::FromJSON;

// The documents of these tests are relaxed extended JSON.
Bson doc(std::string_view json) {
  auto d = FromJSON(json);
  EXPECT_TRUE(d) << d.error().message() << "\n" << json;
  // After a parse failure the test goes on with an empty document, so the failed expectation is
  // reported without a read from a missing result.
  return d ? std::move(*d) : clients::mongo::NewDocument();
}

// An iterator on the value of key "v".
bson_iter_t valueOf(const Bson& d) {
  // The iterator points into the document's buffer, so the caller has to keep `d` in a variable
  // while using it; a temporary would leave it dangling.
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, d.get(), "v"));
  return it;
}

// Dates are written in UTC whatever the process's zone: pin one with an
// offset that would show.
class FixedZone : public ::testing::Environment {
 public:
  void SetUp() override {
    // POSIX counts zone offsets westwards, so the minus sign means east. The final 1 replaces a TZ
    // that is already set.
    setenv("TZ", "XST-02", 1);  // two hours east of UTC, no daylight saving
    tzset();
  }
};
// Runs while globals are initialised, and so ahead of the tests. GoogleTest takes ownership of the
// environment, so it must not be deleted here.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new FixedZone);

SchemaPlanRow row(std::string field, std::string column, std::string type, std::string strategy) {
  return SchemaPlanRow{.collection = "c", .field_name = std::move(field), .pg_column = std::move(column),
                       .pg_type = std::move(type), .strategy = std::move(strategy)};
}

TEST(MongoConvert, ScalarValuesFollowTheBsonType) {
  struct Case {
    std::string_view json;
    Value want;
  };
  const Case cases[] = {
      {R"({"v": null})", Value()},
      {R"({"v": "héllo"})", Value::Text("héllo")},
      {R"({"v": {"$numberInt": "-7"}})", Value::Int(-7)},
      {R"({"v": {"$numberLong": "9007199254740993"}})", Value::Int(9007199254740993)},
      {R"({"v": {"$numberDouble": "2.5"}})", Value::Float64(2.5)},
      {R"({"v": true})", Value::Bool(true)},
      {R"({"v": {"$date": {"$numberLong": "1704164645006"}}})", Value::Time(Timestamp(1704164645, 6000000, 0))},
      {R"({"v": {"$oid": "507F1F77BCF86CD799439011"}})", Value::Text("507f1f77bcf86cd799439011")},
      {R"({"v": {"$numberDecimal": "1234.5000"}})", Value::Text("1234.5000")},
      {R"({"v": {"$regularExpression": {"pattern": "^a.*z$", "options": "i"}}})", Value::Text("/^a.*z$/i")},
      {R"({"v": {"$binary": {"base64": "AAEC/w==", "subType": "80"}}})", Value::MakeBytes(std::string("\0\1\2\xff", 4))},
      {R"({"v": [1, "two", {"b": 2, "a": 1}]})", Value::MakeBytes(R"([1,"two",{"a":1,"b":2}])")},
      {R"({"v": {"x": {"$minKey": 1}}})", Value::MakeBytes(R"({"x":{ "$minKey" : 1 }})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto d = doc(c.json);
    auto got = ScalarValue(valueOf(d));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    if (got->kind() == ValueKind::kTimestamp) {
      EXPECT_EQ(got->as_time().offset(), 0);
    }
  }
}

TEST(MongoConvert, JsonReadyForms) {
  struct Case {
    std::string_view json, want;
  };
  const Case cases[] = {
      {R"({"v": null})", "null"},
      {R"({"v": {"b": 1, "a": [true, null], "b": 2}})", R"({"a":[true,null],"b":2})"},
      {R"({"v": {"$oid": "507f1f77bcf86cd799439011"}})", R"("507f1f77bcf86cd799439011")"},
      {R"({"v": {"$date": {"$numberLong": "1704164645006"}}})", R"("2024-01-02T03:04:05.006Z")"},
      {R"({"v": {"$date": {"$numberLong": "1704164645000"}}})", R"("2024-01-02T03:04:05Z")"},
      {R"({"v": {"$numberDecimal": "-0.10"}})", R"("-0.10")"},
      {R"({"v": {"$regularExpression": {"pattern": "a\"b", "options": "m"}}})", R"({"$options":"m","$regex":"a\"b"})"},
      {R"({"v": {"$binary": {"base64": "AAEC", "subType": "00"}}})", R"("AAEC")"},
      {R"({"v": "tab\t<b>&\u0001"})", R"("tab\t\u003cb\u003e\u0026\u0001")"},
      {R"({"v": {"$numberLong": "-5"}})", "-5"},
      {R"({"v": {"$numberDouble": "0.1"}})", "0.1"},
      {R"({"v": {"$timestamp": {"t": 5, "i": 1}}})", R"({ "$timestamp" : { "t" : 5, "i" : 1 } })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto d = doc(c.json);
    auto got = ToJSON(valueOf(d));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // JSON cannot hold NaN: the document fails rather than storing a made-up
  // value, and the message says where the NaN is.
  auto nan = doc(R"({"v": [1, {"r": {"$numberDouble": "NaN"}}]})");
  EXPECT_EQ(ToJSON(valueOf(nan), "stats").error().message(), "json: unsupported value: NaN at stats.1.r");

  // Bytes that are not UTF-8 become U+FFFD.
  auto raw = clients::mongo::NewDocument();
  bson_append_utf8(raw.get(), "v", 1, "a\xff", 2);
  bson_iter_t it;
  bson_iter_init_find(&it, raw.get(), "v");
  EXPECT_EQ(*ToJSON(it), "\"a\xEF\xBF\xBD\"");
}

TEST(MongoConvert, DocumentsFollowThePlanStrategies) {
  const std::vector<SchemaPlanRow> plan = {
      row("_id", "_id", "integer", "direct"), row("a", "a", "jsonb", "flatten"),
      row("a.x", "a_x", "integer", "direct"), row("a.y", "a_y", "integer", "skip"),
      row("tags", "tags", "jsonb", "as_jsonb"), row("secret", "secret", "text", "skip"),
      row("when", "when", "jsonb", "as_jsonb"), row("when.at", "when_at", "timestamptz", "direct"),
  };
  struct Case {
    std::string name;
    std::string_view json;
    std::map<std::string, Value> want;
  };
  const Case cases[] = {
      {"flattened keys by their own rows, the rest to _extra",
       R"({"_id": 1, "a": {"x": 1, "y": 2, "z": 3}, "secret": "s"})",
       {{"_id", Value::Int(1)}, {"a_x", Value::Int(1)}, {"_extra", Value::Text(R"({"a.z":3})")}}},
      {"a flattened field that is not a document", R"({"_id": 2, "a": "plain"})",
       {{"_id", Value::Int(2)}, {"_extra", Value::Text(R"({"a":"plain"})")}}},
      {"every field planned: no extra column", R"({"_id": 3, "tags": "x"})",
       {{"_id", Value::Int(3)}, {"tags", Value::Text(R"("x")")}}},
      {"unplanned fields sorted in _extra", R"({"zeta": [1], "_id": 4, "alpha": {"k": null}})",
       {{"_id", Value::Int(4)}, {"_extra", Value::Text(R"({"alpha":{"k":null},"zeta":[1]})")}}},
      {"a document stored whole keeps its keys, in UTC", R"({"_id": 5, "when": {"at": {"$date": "2024-01-02T03:04:05Z"}}})",
       {{"_id", Value::Int(5)}, {"when", Value::Text(R"({"at":"2024-01-02T03:04:05Z"})")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = doc(c.json);
    auto got = ConvertDocument(*d, plan);
    ASSERT_TRUE(got) << got.error().message();
    std::map<std::string, Value> present;
    for (auto& [k, v] : *got)
      if (!v.is_absent()) present.emplace(k, v);
    EXPECT_EQ(present, c.want);
    EXPECT_EQ(got->contains("_extra"), c.want.contains("_extra"));
    // The child of a value stored whole has no column of its own.
    EXPECT_FALSE(got->contains("when_at"));
  }

  auto bad = doc(R"({"_id": 6, "a": {"x": {"$numberDouble": "NaN"}, "q": {"$numberDouble": "Infinity"}}})");
  auto failed = ConvertDocument(*bad, plan);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "flatten child a.q: json: unsupported value: +Inf");
  auto bad_jsonb = doc(R"({"_id": 7, "tags": [{"b": {"$numberDouble": "NaN"}}]})");
  EXPECT_EQ(ConvertDocument(*bad_jsonb, plan).error().message(),
            "as_jsonb tags: json: unsupported value: NaN at tags.0.b");
  EXPECT_EQ(DocumentName(*bad_jsonb), "_id 7");
  EXPECT_EQ(DocumentName(*doc(R"({"_id": {"a": 1}})")), R"(_id { "a" : { "$numberInt" : "1" } })");
}

// A top-level key holding a dot and the same key path inside a document are
// two fields, with two columns.
TEST(MongoConvert, DottedKeysAreFieldsOfTheirOwn) {
  EXPECT_EQ(JoinKey("", "a.b"), "a\\.b");
  EXPECT_EQ(JoinKey("a", "b"), "a.b");
  EXPECT_EQ(JoinKey("x", "[]"), "x.\\[]");
  EXPECT_EQ(ElementsOf("x"), "x.[]");
  EXPECT_EQ(PathKeys("a\\.b.c\\\\d.[].\\[]"), (std::vector<std::string>{"a.b", "c\\d", "[]", "[]"}));
  EXPECT_EQ(ParentPath("a\\.b.c"), "a\\.b");
  EXPECT_EQ(ParentPath("a\\.b"), "");
  EXPECT_TRUE(UnderElements("items.[].sku"));
  EXPECT_FALSE(UnderElements("items.\\[]"));
  EXPECT_TRUE(ProjectablePath("a.b"));
  EXPECT_FALSE(ProjectablePath("a\\.b"));

  const std::vector<SchemaPlanRow> plan = {row("_id", "_id", "integer", "direct"), row("a", "a", "jsonb", "flatten"),
                                           row("a.b", "a_b", "integer", "direct"),
                                           row("a\\.b", "a_b_2", "integer", "direct")};
  auto got = ConvertDocument(*doc(R"({"_id": 1, "a.b": 10, "a": {"b": 20, "c.d": 30}})"), plan);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at("a_b"), Value::Int(20));
  EXPECT_EQ(got->at("a_b_2"), Value::Int(10));
  EXPECT_EQ(got->at("_extra"), Value::Text(R"({"a.c\\.d":30})"));
}

TEST(MongoConvert, PlanMakesTablesWhereValuesReach) {
  const std::vector<SchemaPlanRow> plan = {
      row("_id", "_id", "bigint", "direct"),
      row("addr", "addr", "jsonb", "as_jsonb"),
      row("addr.city", "addr_city", "text", "direct"),  // inside a value stored whole
      row("items", "items", "jsonb", "child_table"),
      row("items.[]", "value", "jsonb", "flatten"),
      row("items.[].qty", "qty", "integer", "direct"),
      row("items.[].opts", "opts", "jsonb", "as_jsonb"),
      row("tags", "tags", "jsonb", "child_table"),
      row("tags.[]", "value", "text", "direct"),
  };
  std::vector<SchemaPlanRow> rows = plan;
  rows[0].is_pk = true;
  auto resolved = ResolvePlan("orders", rows);
  ASSERT_TRUE(resolved) << resolved.error().message();
  std::vector<std::string> tables;
  for (const auto& t : resolved->tables) {
    std::string cols;
    for (const auto& c : t.columns) cols += " " + c.name + ":" + c.type + (c.primary_key ? "*" : "");
    tables.push_back(t.name + cols);
  }
  EXPECT_EQ(tables, (std::vector<std::string>{
                        "orders _id:bigint* addr:jsonb _extra:jsonb",
                        "orders_items _parent_id:bigint* _position:integer* qty:integer opts:jsonb _extra:jsonb",
                        "orders_tags _parent_id:bigint* _position:integer* value:text _extra:jsonb",
                    }));
  ASSERT_EQ(resolved->tables[1].foreign_keys.size(), 1u);
  const ForeignKey& fk = resolved->tables[1].foreign_keys[0];
  EXPECT_EQ(fk.columns, (std::vector<std::string>{"_parent_id"}));
  EXPECT_EQ(fk.ref_table, "orders");
  EXPECT_EQ(fk.ref_columns, (std::vector<std::string>{"_id"}));

  // Flattening the parent brings its children's columns back.
  rows[1].strategy = "flatten";
  resolved = ResolvePlan("orders", rows);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->tables[0].columns[1].name, "addr_city");

  // Two rows of one table may not share a column.
  rows[5].pg_column = "opts";
  auto clash = ResolvePlan("orders", rows);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(),
            R"(column "opts" of table "orders_items" is given to both "items.[].qty" and "items.[].opts")");

  // The elements of one document, as rows keyed by its _id and their position.
  auto made = CollectionPlan::Make("orders", plan);
  ASSERT_TRUE(made) << made.error().message();
  const CollectionPlan& p = **made;
  auto d = doc(R"({"_id": 9, "items": [{"qty": 2, "opts": {"gift": true}, "note": "x"}, "loose", null],
                   "tags": "not an array", "addr": {"city": "Oslo"}})");
  Batch items{.columns = p.columns(1)};
  auto converted = p.ConvertElements(1, *d, items);
  ASSERT_TRUE(converted) << converted.error().message();
  ASSERT_EQ(items.rows, 3);
  EXPECT_EQ(std::vector<Value>(items.Row(0).begin(), items.Row(0).end()),
            (std::vector<Value>{Value::Int(9), Value::Int(0), Value::Int(2), Value::Text(R"({"gift":true})"),
                                Value::Text(R"({"note":"x"})")}));
  EXPECT_EQ(items.Row(1)[4], Value::Text(R"({"[]":"loose"})"));
  EXPECT_EQ(items.Row(2)[1], Value::Int(2));
  EXPECT_EQ(items.Row(2)[4], Value::Text(R"({"[]":null})"));
  Batch tags{.columns = p.columns(2)};
  ASSERT_TRUE(p.ConvertElements(2, *d, tags));
  EXPECT_EQ(tags.rows, 0);
  // The parent keeps what no child table takes: here the value that is not an array.
  std::vector<Value> parent(p.columns(0).size());
  ASSERT_TRUE(p.Convert(*d, parent));
  EXPECT_EQ(parent[1], Value::Text(R"({"city":"Oslo"})"));
  EXPECT_EQ(parent[2], Value::Text(R"({"tags":"not an array"})"));
}

TEST(MongoConvert, ExtraColumnAvoidsPlannedNames) {
  std::vector<SchemaPlanRow> plan = {row("_id", "_id", "text", "direct"), row("_extra", "_extra", "text", "direct"),
                                     row("x", "_extra_2", "text", "direct")};
  auto d = doc(R"({"_id": "k", "_extra": "mine", "other": 1})");
  auto got = ConvertDocument(*d, plan);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at("_extra"), Value::Text("mine"));
  EXPECT_EQ(got->at("_extra_3"), Value::Text(R"({"other":1})"));
}

TEST(MongoResumeKey, EncodesPlainFormsAndTagsAmbiguousOnes) {
  struct Case {
    std::string_view json, pg_type, key, filter;
  };
  // An empty filter means that its text is not compared. The number's $type list starts at 2, the
  // strings, because other numeric types are reached by $gt; the ObjectId's starts at 8. Among the
  // tagged cases, a string of 24 hex digits would return as an ObjectId, and a string that looks
  // like a tagged key would return as the number inside it.
  const Case cases[] = {
      {R"({"v": {"$numberLong": "-12"}})", "bigint", "-12",
       R"({ "$or" : [ { "_id" : { "$gt" : -12 } }, { "_id" : { "$type" : [ 2, 14, 3, 4, 5, 7, 8, 9, 17, 11, 12, 13, 15, 127 ] } } ] })"},
      {R"({"v": {"$numberInt": "12"}})", "integer", "12", ""},
      {R"({"v": {"$oid": "507f1f77bcf86cd799439011"}})", "text", "507f1f77bcf86cd799439011",
       R"({ "$or" : [ { "_id" : { "$gt" : { "$oid" : "507f1f77bcf86cd799439011" } } }, { "_id" : { "$type" : [ 8, 9, 17, 11, 12, 13, 15, 127 ] } } ] })"},
      {R"({"v": "abc"})", "text", "abc", ""},
      // Plain forms that would read back as something else are tagged.
      {R"({"v": "507f1f77bcf86cd799439011"})", "text", R"({ "_id" : "507f1f77bcf86cd799439011" })", ""},
      {R"({"v": {"$numberInt": "12"}})", "text", R"({ "_id" : { "$numberInt" : "12" } })", ""},
      {R"({"v": "12"})", "bigint", R"({ "_id" : "12" })", ""},
      {R"({"v": "{ \"_id\" : 1 }"})", "text", R"({ "_id" : "{ \"_id\" : 1 }" })", ""},
      {R"({"v": {"$numberDouble": "1.5"}})", "text", R"({ "_id" : { "$numberDouble" : "1.5" } })", ""},
      {R"({"v": {"$binary": {"base64": "AAE=", "subType": "04"}}})", "text",
       R"({ "_id" : { "$binary" : { "base64" : "AAE=", "subType" : "04" } } })", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " as " + std::string(c.pg_type));
    auto d = doc(c.json);
    auto key = EncodeResumeKey(valueOf(d), c.pg_type);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(*key, c.key);
    auto filter = ResumeFilter(*key, c.pg_type);
    ASSERT_TRUE(filter) << filter.error().message();
    // The filter compares against exactly the value that was encoded.
    bson_iter_t it, gt;
    std::string json = clients::mongo::ToJSON(**filter);
    if (!c.filter.empty()) {
      EXPECT_EQ(json, c.filter);
    }
    // The comparison sits in the first $or branch, or directly under `_id` when no type sorts
    // later. The iterator is set up again for the second try because the first search has moved
    // it.
    const bool found = (bson_iter_init(&it, filter->get()) && bson_iter_find_descendant(&it, "$or.0._id.$gt", &gt)) ||
                       (bson_iter_init(&it, filter->get()) && bson_iter_find_descendant(&it, "_id.$gt", &gt));
    ASSERT_TRUE(found) << json;
    // Text is compared and not the BSON type, since an int32 12 under an integer plan comes back
    // as an int64 and still encodes as 12.
    auto again = EncodeResumeKey(gt, c.pg_type);
    EXPECT_EQ(*again, c.key) << json;
  }
  // A key that does not fit an integer plan is an error; it does not fall back to a string
  // comparison.
  EXPECT_EQ(ResumeFilter("x1", "bigint").error().message(), R"(parse int _id from "x1": invalid syntax)");
  EXPECT_EQ(clients::mongo::ToJSON(**ResumeFilter("12", "bigint")),
            R"({ "$or" : [ { "_id" : { "$gt" : 12 } }, { "_id" : { "$type" : [ 2, 14, 3, 4, 5, 7, 8, 9, 17, 11, 12, 13, 15, 127 ] } } ] })");
}

TEST(MongoSource, SkipRulesAndHostParsing) {
  struct Skip {
    std::string_view name, type;
    bool skip;
  };
  // The expectations pin the edges: "files" without the fs prefix is kept, "System.x" is kept
  // because case matters, and a view or time series is skipped whatever its name.
  const Skip skips[] = {
      {"orders", "collection", false}, {"system.profile", "collection", true}, {"fs.files", "collection", true},
      {"fs.chunks", "collection", true}, {"recent", "view", true},           {"metrics", "timeseries", true},
      {"files", "collection", false},  {"System.x", "collection", false},   {"a.chunk", "", false},
  };
  for (const auto& s : skips) EXPECT_EQ(ShouldSkipCollection(s.name, s.type), s.skip) << s.name << " " << s.type;

  struct Host {
    std::string_view dsn, host;
  };
  // The first password contains an @, so the hosts are expected after the last one. A host list
  // stays whole with its ports, the query is cut even without a slash before it, and another
  // scheme gives an empty result.
  const Host hosts[] = {
      {"mongodb://user:p@ss@h1:27017,h2:27018/db?replicaSet=rs", "h1:27017,h2:27018"},
      {"mongodb+srv://u:p@cluster0.example.net/shop?retryWrites=true", "cluster0.example.net"},
      {"mongodb://localhost?w=1", "localhost"},
      {"mongodb://", ""},
      {"postgres://h/db", ""},
  };
  for (const auto& h : hosts) EXPECT_EQ(ParseMongoHost(h.dsn), h.host) << h.dsn;
}

}  // namespace
}  // namespace tavrin::adapters::mongo
