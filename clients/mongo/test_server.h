// Test support: a fresh database on the MongoDB-compatible server that
// scripts/test starts (TAVRIN_TEST_MONGO), so test binaries that ctest runs in
// parallel never share collections. Header-only; used by test executables only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clients/mongo/mongo.h"

namespace tavrin::clients::mongo::testing {

// The server's connection string, or empty when no server was announced.
inline std::string ServerURL() {
  const char* url = std::getenv("TAVRIN_TEST_MONGO");
  return url ? url : "";
}

// The connection string with another database in its path.
inline std::string WithDatabase(const std::string& url, const std::string& db) {
  const size_t scheme = url.find("://");
  const size_t query = url.find('?');
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos || (query != std::string::npos && slash > query)) slash = query;
  std::string out = url.substr(0, slash == std::string::npos ? url.size() : slash) + "/" + db;
  if (query != std::string::npos) out += url.substr(query);
  return out;
}

// A database of its own for one test, dropped when the object goes away.
class TestDatabase {
 public:
  TestDatabase() {
    static std::atomic<int> counter{0};
    name_ = "tavrin_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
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

// Skips the current test (or fails it when CI is set) when no server was announced.
#define TAVRIN_REQUIRE_MONGO()                                                                  \
  do {                                                                                          \
    if (::tavrin::clients::mongo::testing::ServerURL().empty()) {                               \
      if (std::getenv("CI")) FAIL() << "TAVRIN_TEST_MONGO is not set";                          \
      GTEST_SKIP() << "TAVRIN_TEST_MONGO is not set; run scripts/test to start a test server";  \
    }                                                                                           \
  } while (0)
