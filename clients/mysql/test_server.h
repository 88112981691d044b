// Test support: a fresh database on the MariaDB server that scripts/test starts
// (TAVRIN_TEST_MYSQL, a mysql://user[:password]@host:port/db URL); see
// clients/test_server.h. Header-only; used by test executables only.
#pragma once

#include <string>
#include <vector>

#include "clients/mysql/mysql.h"
#include "clients/test_server.h"

namespace tavrin::clients::mysql::testing {

// The server's connection URL, or empty when no server was announced.
inline std::string ServerURL() { return ::tavrin::clients::testing::AnnouncedURL("TAVRIN_TEST_MYSQL"); }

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

// How a test database is made, used and dropped on the announced server.
struct Server {
  static Result<> Create(const std::string& name) { return Exec("", "CREATE DATABASE " + name); }
  static void Drop(const std::string& name) { (void)Exec("", "DROP DATABASE IF EXISTS " + name); }
  static Result<> Exec(const std::string& db, const std::string& sql) {
    auto conn = Conn::Open(Context::Background(), ServerArgs(db));
    if (!conn) return Unexpected(conn.error());
    if (auto r = (*conn)->Exec(sql); !r) return Unexpected(r.error());
    return {};
  }
  static Result<std::vector<std::string>> Column(const std::string& db, const std::string& sql) {
    auto conn = Conn::Open(Context::Background(), ServerArgs(db));
    if (!conn) return Unexpected(conn.error());
    auto rows = (*conn)->Query(sql);
    if (!rows) return Unexpected(rows.error());
    std::vector<std::string> out;
    while (rows->Next()) out.push_back(rows->IsNull(0) ? "<null>" : std::string(rows->Get(0)));
    return out;
  }
};

// A database created for one test and dropped when the object goes away.
class TestDatabase : public ::tavrin::clients::testing::SqlTestDatabase<Server> {
 public:
  ConnectArgs args() const { return ServerArgs(name()); }
  // A mysql:// URL of the database, as a project would hold it.
  std::string url() const {
    auto a = ServerArgs();
    std::string auth = a.user + (a.password.empty() ? "" : ":" + a.password);
    return "mysql://" + auth + "@" + ServerHostPort() + "/" + name();
  }
};

}  // namespace tavrin::clients::mysql::testing

#define TAVRIN_REQUIRE_MYSQL() TAVRIN_REQUIRE_SERVER("TAVRIN_TEST_MYSQL")
