// Test support: a fresh database on the MongoDB-compatible server that
// scripts/test starts (TAVRIN_TEST_MONGO); see clients/test_server.h.
// Header-only; used by test executables only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clients/mongo/mongo.h"
#include "clients/test_server.h"

namespace tavrin::clients::mongo::testing {

// The server's connection string, or empty when no server was announced.
inline std::string ServerURL() { return ::tavrin::clients::testing::AnnouncedURL("TAVRIN_TEST_MONGO"); }

using ::tavrin::clients::testing::WithDatabase;

// A database of its own for one test, dropped when the object goes away.
class TestDatabase {
 public:
  TestDatabase() : name_(::tavrin::clients::testing::UniqueDatabaseName()) {
    url_ = WithDatabase(ServerURL(), name_);
    auto pool = Pool::Open(url_);
    if (!pool) {
      error_ = pool.error().message();
      return;
    }
    pool_ = std::move(*pool);
  }
  ~TestDatabase() {
    if (pool_) (void)pool_->DropDatabase(Context::Background(), name_);
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  Pool& pool() const { return *pool_; }

  // Inserts documents given as relaxed extended JSON.
  void Insert(const std::string& coll, std::initializer_list<std::string_view> json_docs) const {
    std::vector<Bson> owned;
    std::vector<const bson_t*> docs;
    for (auto j : json_docs) {
      auto d = FromJSON(j);
      ASSERT_TRUE(d) << d.error().message() << "\n" << j;
      docs.push_back(d->get());
      owned.push_back(std::move(*d));
    }
    auto r = pool_->InsertMany(Context::Background(), name_, coll, docs);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Inserts documents built by the caller, in slices of at most 1000.
  void InsertAll(const std::string& coll, const std::vector<Bson>& docs) const {
    for (size_t i = 0; i < docs.size(); i += 1000) {
      std::vector<const bson_t*> slice;
      for (size_t j = i; j < docs.size() && j < i + 1000; ++j) slice.push_back(docs[j].get());
      auto r = pool_->InsertMany(Context::Background(), name_, coll, slice);
      ASSERT_TRUE(r) << r.error().message();
    }
  }

 private:
  std::string name_, url_, error_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tavrin::clients::mongo::testing

#define TAVRIN_REQUIRE_MONGO() TAVRIN_REQUIRE_SERVER("TAVRIN_TEST_MONGO")
