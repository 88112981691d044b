/*
 * Pins down the type tables, column naming, nullability and annotation handling of schema
 * inference. The tests build field statistics by hand through field(), without a database, and
 * feed them to InferType or InferSchema. Option lists are flattened to strings by options(), so
 * one comparison covers both content and order.
 */
#include "analyzer/mongo/infer.h"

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
  // The empty list stands for a field without a non-null value, and Timestamp for the types that
  // have no mapping of their own. An empty warning string means that no warning at all is
  // expected. The widening rows follow the branch order of WidenTypes, so a reordering there shows
  // up as a wrong type or option list.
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
      {{{"Regex", 5}}, "text", "direct", "text/direct, (empty)/skip", "Regex stored as pattern string; flags are dropped"},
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
    // Names the failing row by its types, since all rows share the field name "f".
    SCOPED_TRACE(TypeSetStr(c.types));
    TypeChoice got = InferType(f);
    EXPECT_EQ(got.pg_type, c.pg_type);
    EXPECT_EQ(got.strategy, c.strategy);
    EXPECT_EQ(options(got.options), c.opts);
    EXPECT_EQ(got.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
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
  // Each field covers one rule. "_extra" takes the name of the catch-all column, "a.b" and "a_b"
  // collide after sanitising, "gone" has ten nulls and no type, and "tags" is missing from six of
  // the ten documents.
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
  // "a.b" occurs in all ten documents yet is nullable because its path is dotted, whereas "a_b",
  // equally frequent, is not. The catch-all column comes last and has to settle for "_extra_2".
  EXPECT_EQ(cols, (std::vector<std::string>{"_id text pk", "_extra text", "a jsonb", "a_b integer null",
                                            "a_b_2 integer", "gone text null", "tags jsonb null", "_extra_2 jsonb null"}));
  for (const auto& f : s.fields) {
    EXPECT_EQ(f.plan_row.project_id, "p1");
    EXPECT_EQ(f.plan_row.collection, "users");
    EXPECT_FALSE(f.plan_row.overridden);
  }
  auto j = ToJSON(s);
  // Inference sets no creation time, so the row serialises with the zero timestamp.
  EXPECT_EQ(j["fields"][0]["plan_row"]["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j["fields"][0].contains("warnings"));
  EXPECT_FALSE(j["table_schema"].contains("indexes")) << j["table_schema"].dump();

  // Only _id: the key column and the extra column.
  InferredSchema only = InferSchema({.collection = "c", .fields = {field("_id", {{"ObjectId", 3}}, 0, 3)}}, "p");
  // ASSERT rather than EXPECT, because the next line indexes the second column and must not run if
  // it is missing.
  ASSERT_EQ(only.table_schema.columns.size(), 2u);
  EXPECT_EQ(only.table_schema.columns[1].name, "_extra");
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
