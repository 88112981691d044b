// Test support: a fresh database on the MariaDB server that scripts/test starts
// (TAVRIN_TEST_MYSQL, a mysql://user[:password]@host:port/db URL), so test
// binaries that ctest runs in parallel never share tables. Header-only; used by
// test executables only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "clients/mysql/mysql.h"

namespace tavrin::clients::mysql::testing {

// The server's connection URL, or empty when no server was announced.
inline std::string ServerURL() {
  const char* url = std::getenv("TAVRIN_TEST_MYSQL");
  return url ? url : "";
}

// The announced URL as connection arguments (plain names, no escapes).
inline ConnectArgs ServerArgs(const std::string& database = {}) {
  ConnectArgs args;
  std::string rest = ServerURL();
  if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = user.find(':');
    args.user = user.substr(0, colon);
    if (colon != std::string::npos) args.password = user.substr(colon + 1);
  }
  std::string hostport = rest.substr(0, rest.find('/'));
  if (auto colon = hostport.rfind(':'); colon != std::string::npos) {
    args.host = hostport.substr(0, colon);
    args.port = static_cast<unsigned>(std::stoul(hostport.substr(colon + 1)));
  } else {
    args.host = hostport;
  }
  args.database = database;
  args.parse_time = true;
  return args;
}

// The server's host:port part, for building connection strings.
inline std::string ServerHostPort() {
  auto a = ServerArgs();
  return a.host + ":" + std::to_string(a.port);
}

// A database created for one test and dropped when the object goes away.
class TestDatabase {
 public:
  TestDatabase() {
    static std::atomic<int> counter{0};
    name_ = "tavrin_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    auto admin = Conn::Open(Context::Background(), ServerArgs());
    if (!admin) {
      error_ = admin.error().message();
      return;
    }
    if (auto r = (*admin)->Exec("CREATE DATABASE " + name_); !r) {
      error_ = r.error().message();
      return;
    }
    created_ = true;
  }
  ~TestDatabase() {
    if (!created_) return;
    if (auto admin = Conn::Open(Context::Background(), ServerArgs()))
      (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + name_);
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  ConnectArgs args() const { return ServerArgs(name_); }
  // A mysql:// URL of the database, as a project would hold it.
  std::string url() const {
    auto a = ServerArgs();
    std::string auth = a.user + (a.password.empty() ? "" : ":" + a.password);
    return "mysql://" + auth + "@" + ServerHostPort() + "/" + name_;
  }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

  // Runs statements on the database on a connection of its own.
  void Exec(const std::string& sql) const {
    auto conn = Conn::Open(Context::Background(), args());
    ASSERT_TRUE(conn) << conn.error().message();
    auto r = (*conn)->Exec(sql);
    ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
  }
  // The first column of every row of a query, NULL as "<null>".
  std::vector<std::string> Column(const std::string& sql) const {
    std::vector<std::string> out;
    auto conn = Conn::Open(Context::Background(), args());
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return out;
    auto rows = (*conn)->Query(sql);
    EXPECT_TRUE(rows) << rows.error().message() << "\n" << sql;
    if (!rows) return out;
    while (rows->Next()) out.push_back(rows->IsNull(0) ? "<null>" : std::string(rows->Get(0)));
    return out;
  }
  std::string Scalar(const std::string& sql) const {
    auto col = Column(sql);
    return col.empty() ? "" : col[0];
  }

 private:
  std::string name_, error_;
  bool created_ = false;
};

}  // namespace tavrin::clients::mysql::testing

// Skips the current test (or fails it when CI is set) when no server was announced.
#define TAVRIN_REQUIRE_MYSQL()                                                                   \
  do {                                                                                           \
    if (::tavrin::clients::mysql::testing::ServerURL().empty()) {                                \
      if (std::getenv("CI")) FAIL() << "TAVRIN_TEST_MYSQL is not set";                           \
      GTEST_SKIP() << "TAVRIN_TEST_MYSQL is not set; run scripts/test to start a test server";   \
    }                                                                                            \
  } while (0)
