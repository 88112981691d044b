// Test support: a fresh database on the PostgreSQL server that scripts/test
// starts (TAVRIN_TEST_POSTGRES); see clients/test_server.h. Header-only; used
// by test executables only.
#pragma once

#include <string>
#include <vector>

#include "clients/postgres/postgres.h"
#include "clients/test_server.h"

namespace tavrin::clients::postgres::testing {

// The server's connection URL, or empty when no server was announced.
inline std::string ServerURL() { return ::tavrin::clients::testing::AnnouncedURL("TAVRIN_TEST_POSTGRES"); }

using ::tavrin::clients::testing::WithDatabase;

// How a test database is made, used and dropped on the announced server.
struct Server {
  static Result<std::unique_ptr<Conn>> Open(const std::string& db) {
    return Conn::Open(Context::Background(), db.empty() ? ServerURL() : WithDatabase(ServerURL(), db));
  }
  static Result<> Create(const std::string& name) { return Exec("", "CREATE DATABASE " + name); }
  static void Drop(const std::string& name) { (void)Exec("", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }
  static Result<> Exec(const std::string& db, const std::string& sql) {
    auto conn = Open(db);
    if (!conn) return Unexpected(conn.error());
    return (*conn)->Exec(sql);
  }
  static Result<std::vector<std::string>> Column(const std::string& db, const std::string& sql) {
    auto conn = Open(db);
    if (!conn) return Unexpected(conn.error());
    auto rows = (*conn)->Query(sql);
    if (!rows) return Unexpected(rows.error());
    std::vector<std::string> out;
    for (int r = 0; r < rows->RowCount(); ++r)
      out.push_back(rows->IsNull(r, 0) ? "<null>" : std::string(rows->Get(r, 0)));
    return out;
  }
};

// A database created for one test and dropped when the object goes away.
class TestDatabase : public ::tavrin::clients::testing::SqlTestDatabase<Server> {
 public:
  // Its URL, or empty when it could not be created.
  std::string url() const { return created() ? WithDatabase(ServerURL(), name()) : ""; }
};

}  // namespace tavrin::clients::postgres::testing

#define TAVRIN_REQUIRE_POSTGRES() TAVRIN_REQUIRE_SERVER("TAVRIN_TEST_POSTGRES")
