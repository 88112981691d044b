#include "adapters/mongo/source.h"

#include <gtest/gtest.h>

#include "clients/mongo/test_server.h"

namespace tavrin::adapters::mongo {
namespace {

using clients::mongo::testing::TestDatabase;

// Nullability is the opposite of the key flag: a row made with pk = true is NOT NULL, and the rest
// accept NULL.
SchemaPlanRow row(std::string coll, std::string field, std::string column, std::string type, std::string strategy,
                  bool pk = false) {
  return SchemaPlanRow{.collection = std::move(coll), .field_name = std::move(field), .pg_column = std::move(column),
                       .pg_type = std::move(type), .strategy = std::move(strategy), .is_pk = pk, .nullable = !pk};
}

// ListTables reports the missing plan although the source is not connected either, which fixes the
// order of its two checks. Ping needs no plan and so reports the connection.
TEST(MongoSourceOffline, NeedsDsnAndPlan) {
  Source s;
  auto ctx = Context::Background();
  EXPECT_EQ(s.Connect(ctx, {.type = "mongodb"}).error().message(),
            "mongo source: DSN is required (full mongodb:// URI)");
  EXPECT_EQ(s.ListTables(ctx).error().message(),
            "mongo source: schema plan not set \xE2\x80\x94 call SetPlan before using this adapter");
  EXPECT_EQ(s.GetPKRange(ctx, "c", "_id").error().message(),
            "mongo: PK range splitting not supported; use sequential keyset mode");
  EXPECT_EQ(s.Ping(ctx).error().message(), "not connected");
}

class MongoSourceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the cases can rely on a connected
  // source. GoogleTest builds a new fixture object for each test, so plans and the exact count
  // switch do not carry over.
  void SetUp() override {
    TAVRIN_REQUIRE_MONGO();
    db_ = std::make_unique<TestDatabase>();
    ASSERT_TRUE(db_->error().empty()) << db_->error();
    ASSERT_TRUE(source_.Connect(ctx_, {.type = "mongodb", .database = db_->name(), .dsn = db_->url()}));
  }
  void TearDown() override { (void)source_.Close(); }

  // Declared before source_, so it is destroyed after it and the database outlives the source that
  // reads it.
  std::unique_ptr<TestDatabase> db_;
  Source source_;
  Context ctx_ = Context::Background();
};

TEST_F(MongoSourceTest, ReadsEveryDocumentOnceByKeysetPages) {
  std::vector<clients::mongo::Bson> docs;
  for (int i = 0; i < 25; ++i) {
    auto d = clients::mongo::NewDocument();
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(d.get(), "_id", &oid);
    BSON_APPEND_INT32(d.get(), "n", i);
    // True for 0, 5, 10, 15 and 20, which gives the five extras counted at the end. "note" has no
    // plan row, so its value can only appear in the "_extra" column.
    if (i % 5 == 0) BSON_APPEND_UTF8(d.get(), "note", "fifth");
    docs.push_back(std::move(d));
  }
  db_->InsertAll("items", docs);
  ASSERT_TRUE(source_.SetPlan({row("items", "_id", "_id", "text", "direct", true),
                               row("items", "n", "n", "integer", "direct")}));

  std::optional<std::string> key;
  std::vector<int64_t> seen;
  int extras = 0;
  std::vector<int64_t> sizes;
  // Only an empty batch ends the loop. The third page is short with 5 rows, yet its key is still
  // used for a fourth read, hence the sizes 10, 10, 5, 0.
  while (true) {
    auto batch = source_.ReadBatch(ctx_, "items", {.limit = 10, .after_key = key});
    ASSERT_TRUE(batch) << batch.error().message();
    sizes.push_back(batch->Size());
    if (batch->Size() == 0) {
      EXPECT_EQ(batch->last_key, "");
      break;
    }
    ASSERT_EQ(batch->columns, (std::vector<std::string>{"_id", "n", "_extra"}));
    for (int64_t r = 0; r < batch->Size(); ++r) {
      seen.push_back(batch->Row(r)[1].as_int());
      if (!batch->Row(r)[2].is_nullish()) {
        EXPECT_EQ(batch->Row(r)[2], Value::Text(R"({"note":"fifth"})"));
        ++extras;
      }
    }
    // For an ObjectId the resume key equals the text of the `_id` column in the last row.
    EXPECT_EQ(batch->last_key, batch->Row(batch->Size() - 1)[0].as_text());
    key = batch->last_key;
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{10, 10, 5, 0}));
  std::vector<int64_t> want(25);
  for (int i = 0; i < 25; ++i) want[i] = i;
  EXPECT_EQ(seen, want);  // ObjectIds made in order sort in insertion order
  EXPECT_EQ(extras, 5);
}

TEST_F(MongoSourceTest, SchemasComeFromThePlan) {
  db_->Insert("users", {R"({"name": "a"})"});
  db_->Insert("fs.files", {R"({"name": "f"})"});
  const std::vector<SchemaPlanRow> plan = {
      row("users", "_extra", "_extra", "text", "direct"), row("users", "_id", "_id", "text", "direct", true),
      row("users", "addr", "addr", "jsonb", "flatten"),   row("users", "addr.city", "addr_city", "text", "direct"),
      row("users", "pw", "pw", "text", "skip"),
  };
  ASSERT_TRUE(source_.SetPlan(plan));
  auto tables = source_.ListTables(ctx_);
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->size(), 1u);
  const auto& t = tables->front();
  EXPECT_EQ(t.name, "users");
  std::vector<std::string> cols;
  for (const auto& c : t.columns) cols.push_back(c.name + " " + c.type + (c.primary_key ? " pk" : "") + (c.nullable ? " null" : ""));
  EXPECT_EQ(cols, (std::vector<std::string>{"_extra text null", "_id text pk", "addr_city text null", "_extra_2 jsonb null"}));

  // A collection created after the analysis has no plan rows: it is left
  // out, and named.
  db_->Insert("late", {R"({"x": 1})"});
  auto later = source_.ListTables(ctx_);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->size(), 1u);
  EXPECT_EQ(source_.UnplannedCollections(), (std::vector<std::string>{"late"}));
  EXPECT_EQ(source_.GetSchema(ctx_, "late").error().message(),
            "no schema plan for collection \"late\" \xE2\x80\x94 run 'project analyze' first");
}

TEST_F(MongoSourceTest, CountsPermissionsAndInfo) {
  // The database holds no collection yet, so only the listing is tested and no document is read.
  auto empty = source_.CheckPermissions(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->can_read);
  EXPECT_FALSE(empty->can_write);
  EXPECT_TRUE(empty->errors.empty());

  db_->Insert("a", {R"({"x": 1})", R"({"x": 2})", R"({"x": 3})"});
  auto estimated = source_.GetRowCount(ctx_, "a");
  ASSERT_TRUE(estimated) << estimated.error().message();
  EXPECT_EQ(*estimated, 3);
  // The switch stays on for this source, so the next count takes the exact path with the same
  // call.
  source_.CountExactly();
  EXPECT_EQ(*source_.GetRowCount(ctx_, "a"), 3);

  auto info = source_.GetInfo(ctx_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, "MongoDB");
  EXPECT_EQ(info->database, db_->name());
  // The config names no host, so this one is parsed out of the DSN.
  EXPECT_EQ(info->host, "127.0.0.1:" + std::string(std::getenv("TAVRIN_TEST_MONGO_PORT") ? std::getenv("TAVRIN_TEST_MONGO_PORT") : ""));
  EXPECT_FALSE(info->version.empty());
  EXPECT_EQ(info->tables, 1);

  auto perms = source_.CheckPermissions(ctx_);
  EXPECT_TRUE(perms->can_read);
  EXPECT_TRUE(perms->errors.empty());
}

TEST_F(MongoSourceTest, DatabaseFromTheConnectionStringWhenTheRecordNamesNone) {
  db_->Insert("items", {R"({"x": 1})"});
  Source bare;
  // No database is given here, unlike in the fixture, so the name has to come from the path of the
  // connection string. The GetInfo check at the end shows the resolved name.
  ASSERT_TRUE(bare.Connect(ctx_, {.type = "mongodb", .dsn = db_->url()}));
  ASSERT_TRUE(bare.SetPlan({row("items", "_id", "_id", "text", "direct", true)}));
  auto tables = bare.ListTables(ctx_);
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ(tables->front().name, "items");
  auto batch = bare.ReadBatch(ctx_, "items", {.limit = 10});
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(batch->Size(), 1);
  EXPECT_EQ(bare.GetInfo(ctx_)->database, db_->name());
}

// Pages of one table continue one cursor; a read after any other key (an
// interrupted run resuming from its checkpoint) starts after that key.
TEST_F(MongoSourceTest, PagesContinueOneCursorAndResumeByKey) {
  std::vector<clients::mongo::Bson> docs;
  for (int i = 0; i < 6; ++i) {
    auto d = clients::mongo::NewDocument();
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(d.get(), "_id", &oid);
    BSON_APPEND_INT32(d.get(), "n", i);
    docs.push_back(std::move(d));
  }
  db_->InsertAll("items", docs);
  ASSERT_TRUE(source_.SetPlan({row("items", "_id", "_id", "text", "direct", true),
                               row("items", "n", "n", "integer", "direct")}));
  auto first = source_.ReadBatch(ctx_, "items", {.limit = 2});
  ASSERT_TRUE(first) << first.error().message();
  // A document that comes after the cursor was opened (a later ObjectId):
  // the test server's cursor holds the documents of its find.
  db_->Insert("items", {R"({"n": 6})"});
  auto second = source_.ReadBatch(ctx_, "items", {.limit = 2, .after_key = first->last_key});
  ASSERT_TRUE(second) << second.error().message();
  auto third = source_.ReadBatch(ctx_, "items", {.limit = 10, .after_key = second->last_key});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->Size(), 2) << "the open cursor continued";
  auto resumed = source_.ReadBatch(ctx_, "items", {.limit = 10, .after_key = first->last_key});
  ASSERT_TRUE(resumed) << resumed.error().message();
  ASSERT_EQ(resumed->Size(), 5) << "a read after another key starts a cursor of its own";
  EXPECT_EQ(resumed->Row(0)[1], Value::Int(2));
  EXPECT_EQ(resumed->Row(4)[1], Value::Int(6));
}

// A child table's pages hold whole documents' elements, however many
// documents (some without any) it takes to fill them, and continue after the
// last document's _id.
TEST_F(MongoSourceTest, ChildTablesPageByWholeDocuments) {
  // Integer _ids become ObjectIds on the test server, in the same order.
  std::vector<std::string_view> json;
  std::vector<std::string> owned;
  int64_t elements = 0;
  for (int i = 0; i < 12; ++i) {
    std::string items;
    for (int k = 0; k < i % 4; ++k, ++elements)
      items += (k ? "," : "") + std::string(R"({"sku": "s)") + std::to_string(i) + "-" + std::to_string(k) + R"("})";
    owned.push_back(R"({"_id": )" + std::to_string(i) + R"(, "items": [)" + items + "]}");
  }
  for (const auto& o : owned) json.push_back(o);
  for (const auto& j : json) db_->Insert("orders", {j});
  ASSERT_TRUE(source_.SetPlan({row("orders", "_id", "_id", "text", "direct", true),
                               row("orders", "items", "items", "jsonb", "child_table"),
                               row("orders", "items.[]", "value", "jsonb", "flatten"),
                               row("orders", "items.[].sku", "sku", "text", "direct")}));
  auto tables = source_.ListTables(ctx_);
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[1].name, "orders_items");
  EXPECT_EQ((*tables)[1].PrimaryKey(), (std::vector<std::string>{"_parent_id", "_position"}));

  std::optional<std::string> key;
  std::vector<std::string> skus;
  std::vector<int64_t> sizes;
  while (true) {
    auto batch = source_.ReadBatch(ctx_, "orders_items", {.limit = 4, .after_key = key});
    ASSERT_TRUE(batch) << batch.error().message();
    sizes.push_back(batch->Size());
    if (batch->Size() == 0) break;
    for (int64_t r = 0; r < batch->Size(); ++r) skus.push_back(batch->Row(r)[2].as_text());
    key = batch->last_key;
  }
  EXPECT_EQ(static_cast<int64_t>(skus.size()), elements);
  EXPECT_EQ(skus.front(), "s1-0");
  EXPECT_EQ(skus.back(), "s11-2");
  EXPECT_EQ(sizes, (std::vector<int64_t>{6, 6, 6, 0}));
  source_.CountExactly();
  EXPECT_EQ(*source_.GetRowCount(ctx_, "orders_items"), elements);
}

TEST_F(MongoSourceTest, ConversionFailuresNameTheDocument) {
  // The test server keeps only ObjectIds as _id.
  db_->Insert("stats", {R"({"_id": {"$oid": "650000000000000000000001"}, "s": {"r": 1.5}})",
                        R"({"_id": {"$oid": "650000000000000000000002"}, "s": {"r": [2, {"$numberDouble": "NaN"}]}})"});
  ASSERT_TRUE(source_.SetPlan(
      {row("stats", "_id", "_id", "text", "direct", true), row("stats", "s", "s", "jsonb", "as_jsonb")}));
  auto batch = source_.ReadBatch(ctx_, "stats", {.limit = 10});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(),
            R"(convert document _id "650000000000000000000002": as_jsonb s: json: unsupported value: NaN at s.r.1)");
}

TEST(MongoSourceUnreachable, FailuresGoIntoTheResults) {
  Source s;
  auto ctx = Context::Background();
  // Connect succeeds although nothing listens there; the failure appears with the first command.
  // The short selection timeout keeps each of those commands from waiting long.
  ASSERT_TRUE(s.Connect(ctx, {.type = "mongodb", .database = "db",
                              .dsn = "mongodb://127.0.0.1:1/db?serverSelectionTimeoutMS=200"}));
  auto perms = s.CheckPermissions(ctx);
  ASSERT_TRUE(perms);
  EXPECT_FALSE(perms->can_read);
  // The probe returns at the failed listing, so no second error about reading is added.
  ASSERT_EQ(perms->errors.size(), 1u);
  EXPECT_TRUE(perms->errors[0].starts_with("cannot list collections: ")) << perms->errors[0];
  auto info = s.GetInfo(ctx);
  EXPECT_EQ(info->host, "127.0.0.1:1");
  EXPECT_EQ(info->version, "");
}

}  // namespace
}  // namespace tavrin::adapters::mongo
