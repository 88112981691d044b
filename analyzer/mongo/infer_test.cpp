#include "analyzer/mongo/infer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavrin::analyzer::mongo {
namespace {

// Derives the counts as Frequencies does, but doesn't sort, so callers must list the most frequent
// type first. With the default total of 10, Array(4) and no nulls leave 10 - 4 - 0 = 6 absent; the
// clamp keeps the absent count at zero when the counts exceed the total.
FieldFrequency field(std::string path, std::vector<TypeCount> types, int64_t nulls = 0, int64_t total = 10) {
  int64_t occ = 0;
  for (const auto& t : types) occ += t.count;
  int non_null = 0;
  for (const auto& t : types) non_null += t.type_name != "Null";
  return FieldFrequency{.field_name = std::move(path), .occurrences = occ, .null_count = nulls,
                        .absent_count = std::max<int64_t>(0, total - occ - nulls), .total_docs = total,
                        .types = std::move(types), .polymorphic = non_null > 1};
}

std::string options(const std::vector<FieldOption>& opts) {
  std::string out;
  // Spells out an empty type so that a "skip" or "flatten" option stays readable in the expected
  // strings.
  for (const auto& o : opts) out += (out.empty() ? "" : ", ") + (o.pg_type.empty() ? "(empty)" : o.pg_type) + "/" + o.strategy;
  return out;
}

TEST(MongoInfer, TypeMappings) {
  struct Case {
    std::vector<TypeCount> types;
    std::string pg_type, strategy, opts, warning;
  };
  const Case cases[] = {
      {{}, "text", "direct", "text/direct", ""},
      {{{"String", 5}}, "text", "direct", "text/direct, jsonb/as_jsonb", ""},
      {{{"Int32", 5}}, "integer", "direct", "integer/direct, bigint/direct, text/direct", ""},
      {{{"Int64", 5}}, "bigint", "direct", "bigint/direct, text/direct", ""},
      {{{"Double", 5}}, "double precision", "direct", "double precision/direct, numeric/direct, text/direct", ""},
      {{{"Decimal128", 5}}, "numeric", "direct", "numeric/direct, double precision/direct, text/direct", ""},
      {{{"Boolean", 5}}, "boolean", "direct", "boolean/direct, text/direct", ""},
      {{{"Date", 5}}, "timestamptz", "direct", "timestamptz/direct, text/direct", ""},
      {{{"Binary", 5}}, "bytea", "direct", "bytea/direct, text/direct", ""},
      {{{"ObjectId", 5}}, "text", "direct", "text/direct", ""},
      {{{"Regex", 5}}, "text", "direct", "text/direct, (empty)/skip", "Regex stored as /pattern/flags text"},
      {{{"Array", 5}}, "jsonb", "as_jsonb", "jsonb/as_jsonb, (empty)/skip", ""},
      {{{"Document", 5}}, "jsonb", "as_jsonb", "jsonb/as_jsonb, (empty)/flatten, (empty)/skip", ""},
      {{{"Timestamp", 5}}, "jsonb", "as_jsonb", "jsonb/as_jsonb, (empty)/skip",
       "BSON type \"Timestamp\" has no direct Postgres mapping \xE2\x80\x94 stored as jsonb"},
      // Widening of polymorphic fields.
      {{{"Int32", 7}, {"Int64", 3}}, "bigint", "direct", "bigint/direct, jsonb/as_jsonb",
       "polymorphic field: Int32(7), Int64(3)"},
      {{{"Double", 2}, {"Decimal128", 1}}, "numeric", "direct", "numeric/direct, double precision/direct, jsonb/as_jsonb",
       "polymorphic field: Double(2), Decimal128(1)"},
      {{{"Int32", 2}, {"Double", 1}}, "double precision", "direct",
       "double precision/direct, numeric/direct, jsonb/as_jsonb", "polymorphic field: Int32(2), Double(1)"},
      {{{"Int64", 2}, {"Decimal128", 1}}, "numeric", "direct", "numeric/direct, jsonb/as_jsonb",
       "polymorphic field: Int64(2), Decimal128(1)"},
      {{{"Int32", 2}, {"String", 1}}, "text", "direct", "text/direct, jsonb/as_jsonb",
       "polymorphic field: Int32(2), String(1)"},
      {{{"String", 2}, {"Document", 1}}, "jsonb", "as_jsonb", "jsonb/as_jsonb, (empty)/skip",
       "polymorphic field: String(2), Document(1)"},
      {{{"String", 2}, {"Boolean", 1}}, "jsonb", "as_jsonb", "jsonb/as_jsonb, text/direct, (empty)/skip",
       "polymorphic field: String(2), Boolean(1)"},
  };
  for (const auto& c : cases) {
    auto f = field("f", c.types);
    SCOPED_TRACE(TypeSetStr(c.types));
    TypeChoice got = InferType(f);
    EXPECT_EQ(got.pg_type, c.pg_type);
    EXPECT_EQ(got.strategy, c.strategy);
    EXPECT_EQ(options(got.options), c.opts);
    EXPECT_EQ(got.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
  // Integers past 2^53 beside doubles: a double would round them.
  auto big = field("f", {{"Int32", 5}, {"Int64", 3}, {"Double", 2}});
  big.large_integers = true;
  TypeChoice got = InferType(big);
  EXPECT_EQ(got.pg_type, "numeric");
  EXPECT_EQ(got.warnings, (std::vector<std::string>{"polymorphic field: Int32(5), Int64(3), Double(2); integers "
                                                    "beyond 2^53 are kept exact as numeric"}));
  big.types = {{"Int64", 3}};
  big.polymorphic = false;
  EXPECT_EQ(InferType(big).pg_type, "bigint");
}

TEST(MongoInfer, IdTypes) {
  struct Case {
    std::string dominant, pg_type, opts, warning;
  };
  const Case cases[] = {
      {"", "text", "text/direct", ""},
      {"ObjectId", "text", "text/direct", ""},
      {"String", "text", "text/direct", ""},
      {"Int32", "integer", "integer/direct, bigint/direct", ""},
      {"Int64", "bigint", "bigint/direct, integer/direct", ""},
      {"Binary", "text", "text/direct, uuid/direct", ""},
      {"Document", "jsonb", "jsonb/as_jsonb",
       "compound _id (Document type) not supported in v1 \xE2\x80\x94 migration will fail for this collection"},
      {"Double", "text", "text/direct", "unusual _id type \"Double\" \xE2\x80\x94 defaulting to text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dominant);
    std::vector<TypeCount> types;
    // Adds a String minority to each dominant type to show that it has no influence: Int32(9),
    // String(1) must still give integer. The empty name leaves the list empty and tests the
    // fallback to text.
    if (!c.dominant.empty()) types = {{c.dominant, 9}, {"String", 1}};
    auto sample = CollectionSample{.collection = "c", .fields = {field("_id", types)}};
    InferredSchema s = InferSchema(sample, "p1");
    const auto& row = s.fields[0].plan_row;
    EXPECT_EQ(row.pg_type, c.pg_type);
    // Holds for the Document row too, although its only option is jsonb/as_jsonb: inferField fixes
    // the strategy of the key column.
    EXPECT_EQ(row.strategy, "direct");
    EXPECT_TRUE(row.is_pk);
    EXPECT_FALSE(row.nullable);
    EXPECT_EQ(options(s.fields[0].options), c.opts);
    EXPECT_EQ(s.fields[0].warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

TEST(MongoInfer, SchemaColumnsNamesAndNullability) {
  CollectionSample sample{
      .collection = "users",
      .estimated_count = 10,
      .sample_size = 10,
      .fields = {field("_id", {{"ObjectId", 10}}), field("_extra", {{"String", 10}}), field("a", {{"Document", 10}}),
                 field("a.b", {{"Int32", 10}}), field("a_b", {{"Int32", 10}}), field("gone", {}, 10),
                 field("tags", {{"Array", 4}})},
  };
  InferredSchema s = InferSchema(sample, "p1");
  std::vector<std::string> cols;
  for (const auto& c : s.table_schema.columns)
    cols.push_back(c.name + " " + c.type + (c.primary_key ? " pk" : "") + (c.nullable ? " null" : ""));
  // a.b travels inside a, stored whole: it has a row (and a name) but no column.
  EXPECT_EQ(cols, (std::vector<std::string>{"_id text pk", "_extra text", "a jsonb", "a_b_2 integer", "gone text null",
                                            "tags jsonb null", "_extra_2 jsonb null"}));
  EXPECT_EQ(s.fields[3].plan_row.pg_column, "a_b");
  for (const auto& f : s.fields) {
    EXPECT_EQ(f.plan_row.project_id, "p1");
    EXPECT_EQ(f.plan_row.collection, "users");
    EXPECT_FALSE(f.plan_row.overridden);
  }
  auto j = ToJSON(s);
  EXPECT_EQ(j["fields"][0]["plan_row"]["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j["fields"][0].contains("warnings"));
  EXPECT_FALSE(j["table_schema"].contains("indexes")) << j["table_schema"].dump();

  // Only _id: the key column and the extra column.
  InferredSchema only = InferSchema({.collection = "c", .fields = {field("_id", {{"ObjectId", 3}}, 0, 3)}}, "p");
  ASSERT_EQ(only.table_schema.columns.size(), 2u);
  EXPECT_EQ(only.table_schema.columns[1].name, "_extra");
}

// A sample of documents given as relaxed extended JSON.
CollectionSample sampled(std::string collection, const std::vector<std::string>& docs) {
  Accumulators acc;
  for (const auto& j : docs) {
    auto d = clients::mongo::FromJSON(j);
    EXPECT_TRUE(d) << j;
    if (d) WalkDocument(**d, "", acc);
  }
  const auto n = static_cast<int64_t>(docs.size());
  return {.collection = std::move(collection), .estimated_count = n, .sample_size = n, .fields = Frequencies(acc, n)};
}

const InferredField* fieldOf(const InferredSchema& s, std::string_view path) {
  for (const auto& f : s.fields)
    if (f.plan_row.field_name == path) return &f;
  return nullptr;
}

std::vector<std::string> columnsOf(const adapters::TableSchema& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columns) out.push_back(c.name + " " + c.type);
  return out;
}

// Collections shaped like real ones: a sub-document keyed by generated ids,
// an array of documents, an array of scalars, a nested document, numbers of
// every kind with one past 2^53.
TEST(MongoInfer, PlansRealShapes) {
  std::vector<std::string> docs;
  for (int i = 0; i < 30; ++i)
    docs.push_back(fmt::format(
        R"({{"_id": {{"$oid": "{:024x}"}}, "tier_and_details": {{"{:032x}": {{"tier": "gold", "id": "x"}}}},
            "transactions": [{{"amount": {}, "date": {{"$date": "2020-01-0{}T00:00:00Z"}}, "code": "buy"}}],
            "tags": ["a"], "location": {{"address": {{"state": "CA"}}}},
            "limit": {}}})",
        i, i * 7919, i, 1 + i % 9,
        i == 0 ? R"({"$numberLong": "9007199254740993"})" : i % 2 ? "10000" : "2.5"));
  InferredSchema s = InferSchema(sampled("customers", docs), "p", {.target_type = "mysql"});

  const auto* tiers = fieldOf(s, "tier_and_details");
  ASSERT_TRUE(tiers);
  EXPECT_EQ(tiers->plan_row.strategy, "as_jsonb");
  ASSERT_EQ(tiers->warnings.size(), 1u);
  EXPECT_TRUE(tiers->warnings[0].starts_with("map-like document: 30 distinct keys")) << tiers->warnings[0];
  for (const auto& f : s.fields) EXPECT_FALSE(f.plan_row.field_name.starts_with("tier_and_details.")) << f.plan_row.field_name;
  EXPECT_EQ(s.unplanned.size(), 90u);  // each key and its two fields

  EXPECT_EQ(fieldOf(s, "transactions")->plan_row.strategy, "child_table");
  EXPECT_EQ(fieldOf(s, "transactions.[]")->plan_row.strategy, "flatten");
  EXPECT_EQ(fieldOf(s, "tags")->plan_row.strategy, "as_jsonb");
  EXPECT_EQ(options(fieldOf(s, "tags")->options), "jsonb/as_jsonb, jsonb/child_table, (empty)/skip");
  EXPECT_EQ(fieldOf(s, "limit")->plan_row.pg_type, "numeric");
  EXPECT_EQ(fieldOf(s, "location")->plan_row.strategy, "as_jsonb");

  EXPECT_EQ(columnsOf(s.table_schema), (std::vector<std::string>{"_id text", "limit numeric", "location jsonb",
                                                                 "tags jsonb", "tier_and_details jsonb", "_extra jsonb"}));
  ASSERT_EQ(s.child_tables.size(), 1u);
  EXPECT_EQ(s.child_tables[0].name, "customers_transactions");
  EXPECT_EQ(columnsOf(s.child_tables[0]),
            (std::vector<std::string>{"_parent_id text", "_position integer", "amount integer", "code text",
                                      "date timestamptz", "_extra jsonb"}));
  EXPECT_EQ(s.target, "MySQL");
  EXPECT_EQ(ToJSON(s)["child_tables"][0]["name"], "customers_transactions");
}

TEST(MongoInfer, StaysWithinTheTargetWidth) {
  CollectionSample sample{.collection = "wide", .fields = {field("_id", {{"ObjectId", 10}})}};
  for (int i = 0; i < 1700; ++i)
    sample.fields.push_back(field(fmt::format("f{:04}", i), {{"Int32", i < 100 ? 1 : 10}}));
  InferredSchema pg = InferSchema(sample, "p", {.target_type = "postgres"});
  EXPECT_EQ(pg.table_schema.columns.size(), 1600u);
  EXPECT_EQ(pg.unplanned.size(), 102u);
  // The least frequent go first, from the end of the field order.
  EXPECT_EQ(pg.unplanned.front(), "f0000");
  EXPECT_FALSE(fieldOf(pg, "f0099"));
  EXPECT_TRUE(fieldOf(pg, "f0100"));
  EXPECT_EQ(pg.warnings, (std::vector<std::string>{"table \"wide\" would have 1702 columns, and PostgreSQL allows "
                                                   "1600: its 102 least frequent fields go to _extra instead"}));
  EXPECT_EQ(InferSchema(sample, "p", {.target_type = "mysql"}).table_schema.columns.size(), 1017u);
  EXPECT_EQ(InferSchema(sample, "p", {.target_type = "sqlite"}).table_schema.columns.size(), 1702u);
  EXPECT_EQ(InferSchema(sample, "p").table_schema.columns.size(), 1702u);
}

TEST(MongoInfer, KeepsTheUsersChoices) {
  std::vector<std::string> docs;
  for (int i = 0; i < 10; ++i)
    docs.push_back(fmt::format(R"({{"scores": {{"{:024x}": {}}}, "n": 1}})", i + 1, i));
  const CollectionSample sample = sampled("games", docs);
  EXPECT_FALSE(fieldOf(InferSchema(sample, "p"), "scores.000000000000000000000001"));

  // The user flattened the map-like document and typed n: its keys get rows,
  // and n keeps the user's type.
  std::vector<adapters::SchemaPlanRow> stored = {
      {.collection = "games", .field_name = "scores", .pg_column = "scores", .pg_type = "jsonb", .strategy = "flatten",
       .nullable = true, .overridden = true},
      {.collection = "games", .field_name = "n", .pg_column = "n_mine", .pg_type = "bigint", .strategy = "direct",
       .nullable = true, .overridden = true},
  };
  InferredSchema s = InferSchema(sample, "p", {.stored = stored});
  ASSERT_TRUE(fieldOf(s, "scores.000000000000000000000001"));
  EXPECT_EQ(fieldOf(s, "scores")->plan_row.strategy, "flatten");
  EXPECT_TRUE(fieldOf(s, "n")->plan_row.overridden);
  EXPECT_EQ(fieldOf(s, "n")->plan_row.pg_column, "n_mine");
  EXPECT_EQ(s.table_schema.columns.size(), 12u);  // ten keys, n_mine, _extra
}

TEST(MongoInfer, SanitizeName) {
  const std::string seventy(70, 'x');
  // SanitizeName doesn't add to this set, so the cases are independent of each other and of their
  // order.
  std::set<std::string> used = {"price", std::string(63, 'x'), "a_b"};
  struct Case {
    std::string in, want;
  };
  // The last row is 64 bytes long, and a cut at 63 would split the "é", so only the 62 "y" remain.
  // The 70 "x" are first cut to 63, which is already in used, and then to 60 plus "_2". The byte
  // 0xFF can't begin a valid sequence and becomes "_".
  const Case cases[] = {
      {"user_first-name", "user_first_name"}, {"2fa", "_2fa"},        {"price", "price_2"},
      {"a b$c", "a_b_c"},                     {"", "_field"},          {"Größe", "Größe"},
      {"٣x", "_٣x"},                          {"日本語", "日本語"},    {"x\xff", "x_"},
      {seventy, std::string(60, 'x') + "_2"}, {"a_b", "a_b_2"},        {std::string(62, 'y') + "é", std::string(62, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in, used), c.want) << c.in;
}

TEST(MongoInfer, ApplyAnnotationsReordersOptions) {
  InferredSchema s = InferSchema({.collection = "c", .fields = {field("_id", {{"ObjectId", 1}}), field("n", {{"Int32", 1}})}}, "p");
  const InferredSchema before = s;
  // Without annotations the options must stay as they were.
  ApplyAnnotations(s, {});
  EXPECT_EQ(options(s.fields[1].options), options(before.fields[1].options));
  // Two annotations for the same field: the second replaces the first, so neither the text
  // recommendation nor the reasoning "first" leaves a trace.
  ApplyAnnotations(s, {{"n", {"text", "direct"}, "first"}, {"n", {"bigint", "direct"}, "fits counters"}});
  EXPECT_EQ(options(s.fields[1].options), "bigint/direct, integer/direct, text/direct");
  EXPECT_EQ(s.fields[1].warnings, std::vector<std::string>{"AI: fits counters"});
  // The plan still says integer although bigint now leads the options.
  EXPECT_EQ(s.fields[1].plan_row.pg_type, "integer");
}

}  // namespace
}  // namespace tavrin::analyzer::mongo
