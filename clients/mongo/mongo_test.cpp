/*
 * Exercises the pool, commands, counts and cursors, partly without a server and partly against a
 * real one. The first two tests need none: they cover strings that do not parse and an address
 * that refuses connections. The MongoServer tests each get a fresh database through the fixture,
 * fill it, and read it back through the Pool. Reader threads record problems as text, which the
 * main thread checks after joining them.
 */
#include "clients/mongo/mongo.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "clients/mongo/test_server.h"

namespace tavrin::clients::mongo {
namespace {

using testing::TestDatabase;

// Walks the document in stored order, without sorting, so comparing the result also checks the
// order of the keys.
std::vector<std::string> keys(const bson_t& doc) {
  std::vector<std::string> out;
  bson_iter_t it;
  bson_iter_init(&it, &doc);
  while (bson_iter_next(&it)) out.emplace_back(bson_iter_key(&it));
  return out;
}

// A missing field gives -1, which matches none of the numbers 0 to 249 that the cursor test
// stores.
int32_t intField(const bson_t& doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &doc, key) ? bson_iter_as_int64(&it) : -1;
}

TEST(MongoClient, RejectsBadConnectionStrings) {
  EXPECT_FALSE(Pool::Open("not a uri"));
  // The scheme is right but no host follows it.
  EXPECT_FALSE(Pool::Open("mongodb://"));
}

TEST(MongoClient, UnreachableServerFailsAtFirstCall) {
  // Port 1 on loopback refuses connections; the short selection time-out keeps the test quick.
  auto pool = Pool::Open("mongodb://127.0.0.1:1/db?serverSelectionTimeoutMS=300&connectTimeoutMS=300");
  ASSERT_TRUE(pool) << pool.error().message();
  // The name comes from parsing the string alone; nothing has been contacted yet.
  EXPECT_EQ((*pool)->database(), "db");
  auto r = (*pool)->Ping(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable) << r.error().message();
}

class MongoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_MONGO();
    // Built only after the server check, because its constructor opens a pool. The assertion below
    // matters as well: after a failed open there is no pool, and pool() would dereference null. A
    // skip or fatal failure in SetUp keeps the test body from running.
    db_ = std::make_unique<TestDatabase>();
    ASSERT_TRUE(db_->error().empty()) << db_->error();
  }
  std::unique_ptr<TestDatabase> db_;
  Context ctx_ = Context::Background();
};

TEST_F(MongoServer, CommandsListingAndCounts) {
  Pool& pool = db_->pool();
  ASSERT_TRUE(pool.Ping(ctx_));
  EXPECT_EQ(pool.database(), db_->name());

  db_->Insert("b", {R"({"x": 1})", R"({"x": 2})", R"({"x": 3})"});
  db_->Insert("a", {R"({"x": 1})"});
  auto specs = pool.ListCollections(ctx_, db_->name());
  ASSERT_TRUE(specs) << specs.error().message();
  std::map<std::string, std::string> by_name;
  // Collected in a map because the server may list the collections in any order.
  for (const auto& s : *specs) by_name[s.name] = s.type;
  EXPECT_EQ(by_name, (std::map<std::string, std::string>{{"a", "collection"}, {"b", "collection"}}));

  auto est = pool.EstimatedCount(ctx_, db_->name(), "b");
  ASSERT_TRUE(est) << est.error().message();
  EXPECT_EQ(*est, 3);
  auto filter = FromJSON(R"({"x": {"$gt": 1}})");
  auto exact = pool.CountDocuments(ctx_, db_->name(), "b", **filter, std::chrono::seconds(10));
  ASSERT_TRUE(exact) << exact.error().message();
  // Of x = 1, 2 and 3, two are greater than 1.
  EXPECT_EQ(*exact, 2);

  auto build = NewDocument();
  BSON_APPEND_INT32(build.get(), "buildInfo", 1);
  auto info = pool.Command(ctx_, "admin", *build);
  ASSERT_TRUE(info) << info.error().message();
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, info->get(), "version") && BSON_ITER_HOLDS_UTF8(&it)) << ToJSON(**info);

  auto bad = NewDocument();
  BSON_APPEND_INT32(bad.get(), "noSuchCommandHere", 1);
  // The server rejects the unknown name, and Command must return that as an error rather than as a
  // reply.
  EXPECT_FALSE(pool.Command(ctx_, db_->name(), *bad));
}

TEST_F(MongoServer, CursorsKeepKeyOrderAcrossBatchesAndThreads) {
  std::vector<Bson> docs;
  for (int i = 0; i < 250; ++i) {
    auto d = NewDocument();
    BSON_APPEND_INT32(d.get(), "n", i);
    // z is stored before a on purpose, so any sorting of the keys on the way would show.
    BSON_APPEND_UTF8(d.get(), "z", "last-first");
    BSON_APPEND_INT32(d.get(), "a", i % 7);
    docs.push_back(std::move(d));
  }
  db_->InsertAll("items", docs);

  // Several readers at once, each paging past the first batch (getMore).
  std::vector<std::thread> readers;
  // Sized before the threads start, so each one writes to its own slot without a lock or a
  // reallocation.
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      auto filter = FromJSON(R"({"n": {"$gte": 100}})");
      // This selects n from 100 to 219. With 25 documents a batch, the 120 take five batches: four
      // full ones and one of 20.
      auto opts = FromJSON(R"({"sort": {"n": 1}, "limit": 120, "batchSize": 25})");
      auto cursor = db_->pool().Find(ctx_, db_->name(), "items", **filter, opts->get());
      if (!cursor) {
        failures[t] = cursor.error().message();
        return;
      }
      int expect = 100;
      while (true) {
        auto doc = cursor->Next(ctx_);
        if (!doc) {
          failures[t] = doc.error().message();
          return;
        }
        if (!*doc) break;
        if (keys(**doc) != std::vector<std::string>{"_id", "n", "z", "a"}) failures[t] = "key order " + ToJSON(**doc);
        // expect moves on even after a mismatch, so at the end it still tells how many documents
        // were read; 120 of them bring it to 220.
        if (intField(**doc, "n") != expect++) failures[t] = "order " + ToJSON(**doc);
      }
      if (expect != 220) failures[t] = "read " + std::to_string(expect - 100) + " documents";
    });
  }
  for (auto& r : readers) r.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");

  // FromJSON yields a document here, so the stages sit under a "pipeline" key, a form the driver
  // accepts besides a bare array.
  auto pipeline = FromJSON(R"({"pipeline": [{"$sample": {"size": 30}}]})");
  auto cursor = db_->pool().Aggregate(ctx_, db_->name(), "items", **pipeline, nullptr);
  ASSERT_TRUE(cursor) << cursor.error().message();
  int sampled = 0;
  while (true) {
    auto doc = cursor->Next(ctx_);
    ASSERT_TRUE(doc) << doc.error().message();
    if (!*doc) break;
    ++sampled;
  }
  EXPECT_EQ(sampled, 30);

  // Find checks the context before it borrows a client, so the error comes back without a request
  // being sent.
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  auto none = FromJSON("{}");
  auto late = db_->pool().Find(cancelled, db_->name(), "items", **none, nullptr);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().cancelled());
}

}  // namespace
}  // namespace tavrin::clients::mongo
