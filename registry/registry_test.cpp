#include "registry/registry.h"

#include <gtest/gtest.h>

namespace tavrin::registry {
namespace {

using adapters::ConnectionConfig;

TEST(ConnectionString, ParsesEachForm) {
  struct Case {
    std::string_view in;
    ConnectionConfig want;
  };
  const Case cases[] = {
      {"sqlite:///src.db", {.type = "sqlite", .database = "/src.db", .dsn = "/src.db"}},
      {"SQLite:///var/lib/a%20b/x.db", {.type = "sqlite", .database = "/var/lib/a b/x.db", .dsn = "/var/lib/a b/x.db"}},
      {"sqlite://localhost/data/x.db", {.type = "sqlite", .database = "/data/x.db", .dsn = "/data/x.db"}},
      {"sqlite:/abs.db", {.type = "sqlite", .database = "/abs.db", .dsn = "/abs.db"}},
      {"postgresql://u@h/db", {.type = "postgres", .host = "h", .database = "db", .username = "u",
                               .dsn = "postgresql://u@h/db"}},
      {"postgres://app:p%40ss%3Aword@db.example.com:6543/sales?sslmode=require&application_name=x",
       {.type = "postgres", .host = "db.example.com", .port = 6543, .database = "sales", .username = "app",
        .password = "p@ss:word", .ssl_mode = "require",
        .dsn = "postgres://app:p%40ss%3Aword@db.example.com:6543/sales?sslmode=require&application_name=x"}},
      {"POSTGRES://u@h/db", {.type = "postgres", .host = "h", .database = "db", .username = "u", .dsn = "POSTGRES://u@h/db"}},
      {"postgres://h/db?sslmode=&sslmode=require", {.type = "postgres", .host = "h", .database = "db",
                                                    .dsn = "postgres://h/db?sslmode=&sslmode=require"}},
      {"mysql://root:@[::1]:3307/shop/x", {.type = "mysql", .host = "::1", .port = 3307, .database = "shop/x",
                                           .username = "root", .dsn = "mysql://root:@[::1]:3307/shop/x"}},
      {"mysql://h:/db", {.type = "mysql", .host = "h", .database = "db", .dsn = "mysql://h:/db"}},
      {"MongoDB+SRV://user:pw@Cluster0.example.net/app?retryWrites=true",
       {.type = "mongodb", .database = "app", .dsn = "MongoDB+SRV://user:pw@Cluster0.example.net/app?retryWrites=true"}},
      {"mongodb://h1:27017,h2:27018/inv%2Dentory?replicaSet=rs0",
       {.type = "mongodb", .database = "inv-entory", .dsn = "mongodb://h1:27017,h2:27018/inv%2Dentory?replicaSet=rs0"}},
      {"mongodb://localhost:27017", {.type = "mongodb", .dsn = "mongodb://localhost:27017"}},
      // MySQL's native form, with and without a password (read from the right).
      {"root@tcp(127.0.0.1:3307)/shop", {.type = "mysql", .host = "127.0.0.1", .port = 3307, .database = "shop",
                                         .username = "root", .dsn = "root@tcp(127.0.0.1:3307)/shop"}},
      {"app:p@ss:w/rd@tcp(db)/sales?parseTime=true",
       {.type = "mysql", .host = "db", .port = 3306, .database = "sales", .username = "app", .password = "p@ss:w/rd",
        .dsn = "app:p@ss:w/rd@tcp(db)/sales?parseTime=true"}},
      {"mongodb://localhost:27017/?w=1", {.type = "mongodb", .dsn = "mongodb://localhost:27017/?w=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseConnectionString(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->type, c.want.type);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->database, c.want.database);
    EXPECT_EQ(got->username, c.want.username);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->ssl_mode, c.want.ssl_mode);
    EXPECT_EQ(got->dsn, c.want.dsn);
  }
}

TEST(ConnectionString, RejectsWhatItCannotUse) {
  struct Case {
    std::string_view in;
    std::string_view want;  // the whole message, or its beginning when it ends with "*"
  };
  const Case cases[] = {
      {"sqlite://data/x.db",
       R"(invalid connection string: "data" after sqlite:// is read as a host — name the file by its absolute path: )"
       "sqlite:///path/to/file.db (three slashes)"},
      {"sqlite:relative.db", "invalid connection string: no file path — *"},
      {"sqlite://", "invalid connection string: no file path — *"},
      {"/var/x.db", R"(unknown scheme "" in connection string)"},
      {"oracle://h/db", R"(unknown scheme "oracle" in connection string)"},
      {"postgres://h:99999999999999999999/db", R"(invalid port "99999999999999999999": value out of range)"},
      {"postgres://u:p w@h/db", "invalid connection string: *"},
      {"postgres://h:12a/db", "invalid connection string: *"},
      {"mongodb://h/bad%zzname", R"(invalid mongodb connection string: invalid URL escape "%zz")"},
      {"mongodb://h/db\n", "invalid mongodb connection string: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseConnectionString(c.in);
    ASSERT_FALSE(got);
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(0, c.want.size() - 1))) << got.error().message();
      EXPECT_EQ(got.error().message().find("p w"), std::string::npos);  // the input is not echoed
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(Registry, MakesAdaptersByExactName) {
  EXPECT_EQ(SupportedTypes(), "mongodb, mysql, postgres, sqlite");
  auto source = NewSource("sqlite");
  ASSERT_TRUE(source) << source.error().message();
  ASSERT_NE(*source, nullptr);
  auto target = NewTarget("sqlite");
  ASSERT_TRUE(target) << target.error().message();
  ASSERT_NE(*target, nullptr);
  EXPECT_NE(NewSource("sqlite")->get(), source->get());  // a fresh adapter each time
  for (std::string_view built : {"postgres", "mysql"}) {
    SCOPED_TRACE(built);
    EXPECT_TRUE(NewSource(built)) << NewSource(built).error().message();
    EXPECT_TRUE(NewTarget(built)) << NewTarget(built).error().message();
  }

  struct Case {
    bool source;
    std::string_view name, want;
  };
  const Case cases[] = {
      {true, "Postgres", R"(unsupported source adapter "Postgres" (supported: mongodb, mysql, postgres, sqlite))"},
      {false, "mongodb", R"(unsupported target adapter "mongodb" (supported: mongodb, mysql, postgres, sqlite))"},
      {false, "", R"(unsupported target adapter "" (supported: mongodb, mysql, postgres, sqlite))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = c.source ? NewSource(c.name).error().message() : NewTarget(c.name).error().message();
    EXPECT_EQ(msg, c.want);
  }
  EXPECT_TRUE(NewSource("mongodb"));
}

}  // namespace
}  // namespace tavrin::registry
