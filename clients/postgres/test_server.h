// Test support: a fresh database on the PostgreSQL server that scripts/test
// starts (TAVRIN_TEST_POSTGRES), so test binaries that ctest runs in parallel
// never share tables. Header-only; used by test executables only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "clients/postgres/postgres.h"

namespace tavrin::clients::postgres::testing {

// The server's connection URL, or empty when no server was announced.
inline std::string ServerURL() {
  const char* url = std::getenv("TAVRIN_TEST_POSTGRES");
  return url ? url : "";
}

// The same URL with another database name.
inline std::string WithDatabase(const std::string& url, const std::string& db) {
  size_t query = url.find('?');
  size_t slash = url.rfind('/', query == std::string::npos ? url.size() : query);
  std::string out = url.substr(0, slash + 1) + db;
  if (query != std::string::npos) out += url.substr(query);
  return out;
}

// A database created for one test and dropped when the object goes away.
class TestDatabase {
 public:
  TestDatabase() {
    static std::atomic<int> counter{0};
    name_ = "tavrin_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    auto admin = Conn::Open(Context::Background(), ServerURL());
    if (!admin) {
      error_ = admin.error().message();
      return;
    }
    if (auto r = (*admin)->Exec("CREATE DATABASE " + name_); !r) {
      error_ = r.error().message();
      return;
    }
    url_ = WithDatabase(ServerURL(), name_);
  }
  ~TestDatabase() {
    if (url_.empty()) return;
    if (auto admin = Conn::Open(Context::Background(), ServerURL()))
      (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

  // Runs statements on the database on a connection of its own.
  void Exec(const std::string& sql) const {
    auto conn = Conn::Open(Context::Background(), url_);
    ASSERT_TRUE(conn) << conn.error().message();
    auto r = (*conn)->Exec(sql);
    ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
  }
  // The first column of every row of a query, NULL as "<null>".
  std::vector<std::string> Column(const std::string& sql) const {
    std::vector<std::string> out;
    auto conn = Conn::Open(Context::Background(), url_);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return out;
    auto rows = (*conn)->Query(sql);
    EXPECT_TRUE(rows) << rows.error().message() << "\n" << sql;
    if (!rows) return out;
    for (int r = 0; r < rows->RowCount(); ++r)
      out.push_back(rows->IsNull(r, 0) ? "<null>" : std::string(rows->Get(r, 0)));
    return out;
  }
  std::string Scalar(const std::string& sql) const {
    auto col = Column(sql);
    return col.empty() ? "" : col[0];
  }

 private:
  std::string name_, url_, error_;
};

}  // namespace tavrin::clients::postgres::testing

// Skips the current test (or fails it when CI is set) when no server was announced.
#define TAVRIN_REQUIRE_POSTGRES()                                                                   \
  do {                                                                                              \
    if (::tavrin::clients::postgres::testing::ServerURL().empty()) {                                \
      if (std::getenv("CI")) FAIL() << "TAVRIN_TEST_POSTGRES is not set";                           \
      GTEST_SKIP() << "TAVRIN_TEST_POSTGRES is not set; run scripts/test to start a test server";   \
    }                                                                                               \
  } while (0)
