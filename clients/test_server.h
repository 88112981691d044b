// Test support shared by the clients' test servers (clients/*/test_server.h).
//
// scripts/test starts each database server on loopback and announces it in an
// environment variable (TAVRIN_TEST_POSTGRES, TAVRIN_TEST_MYSQL,
// TAVRIN_TEST_MONGO). A test makes a database of its own on it, so that test
// binaries which ctest runs in parallel never share tables. Without the
// variable a test skips with a message naming the script, and fails under CI.
// Header-only; used by test executables only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavrin::clients::testing {

// The connection string announced in `variable`, or "" when there is none.
inline std::string AnnouncedURL(const char* variable) {
  const char* url = std::getenv(variable);
  return url ? url : "";
}

// A database name that no other test of this process or of another uses.
inline std::string UniqueDatabaseName() {
  static std::atomic<int> counter{0};
  return "tavrin_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// The URL with `db` as its path, the query kept: "scheme://host/old?x" and
// "scheme://host?x" both become "scheme://host/db?x".
inline std::string WithDatabase(const std::string& url, const std::string& db) {
  const size_t scheme = url.find("://");
  const size_t query = url.find('?');
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos || (query != std::string::npos && slash > query)) slash = query;
  std::string out = url.substr(0, slash == std::string::npos ? url.size() : slash) + "/" + db;
  if (query != std::string::npos) out += url.substr(query);
  return out;
}

// A database of a SQL server, created for one test and dropped when the object
// goes away; error() says why it could not be created. `Server` supplies, for a
// database name:
//   static Result<> Create(const std::string& name);
//   static void Drop(const std::string& name);
//   static Result<> Exec(const std::string& name, const std::string& sql);
//   static Result<std::vector<std::string>> Column(const std::string& name, const std::string& sql);
// where Column gives the first column of every row, NULL as "<null>".
template <class Server>
class SqlTestDatabase {
 public:
  SqlTestDatabase() : name_(UniqueDatabaseName()) {
    if (auto r = Server::Create(name_); !r) error_ = r.error().message();
    else created_ = true;
  }
  ~SqlTestDatabase() {
    if (created_) Server::Drop(name_);
  }
  SqlTestDatabase(const SqlTestDatabase&) = delete;
  SqlTestDatabase& operator=(const SqlTestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  bool created() const { return created_; }

  // Runs statements on the database on a connection of its own.
  void Exec(const std::string& sql) const {
    auto r = Server::Exec(name_, sql);
    ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
  }
  // The first column of every row of a query, NULL as "<null>".
  std::vector<std::string> Column(const std::string& sql) const {
    auto rows = Server::Column(name_, sql);
    EXPECT_TRUE(rows) << rows.error().message() << "\n" << sql;
    return rows ? std::move(*rows) : std::vector<std::string>();
  }
  std::string Scalar(const std::string& sql) const {
    auto col = Column(sql);
    return col.empty() ? "" : col[0];
  }

 private:
  std::string name_, error_;
  bool created_ = false;
};

}  // namespace tavrin::clients::testing

// Skips the current test (or fails it when CI is set) when no server was
// announced in the environment variable named by the string literal `variable`.
#define TAVRIN_REQUIRE_SERVER(variable)                                                       \
  do {                                                                                        \
    if (::tavrin::clients::testing::AnnouncedURL(variable).empty()) {                         \
      if (std::getenv("CI")) FAIL() << variable " is not set";                                \
      GTEST_SKIP() << variable " is not set; run scripts/test to start a test server";        \
    }                                                                                         \
  } while (0)
