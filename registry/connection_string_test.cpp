#include "registry/connection_string.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/secrets.h"

namespace tavrin::registry {
namespace {

using adapters::ConnectionConfig;

TEST(Connection, MasksPasswordAndEveryPieceLeftInTheDSN) {
  ConnectionConfig c{"postgres", "h", 5432, "shop", "alice", "pw", "require", "postgres://alice:pw@h/shop"};
  auto m = Connection(c).Masked();
  EXPECT_EQ(m.password, "***");
  EXPECT_EQ(m.dsn, "postgres://***:***@h/shop");
  EXPECT_EQ(m.username, "alice");
  EXPECT_EQ(m.host, "h");
  EXPECT_EQ(m.port, 5432);
  c.password.clear();
  EXPECT_EQ(Connection(c).Masked().password, "");
  // A string stored with an unencoded "@" keeps a piece after the first "@";
  // the piece goes as well.
  c.dsn = "postgres://alice:pass@word@h/shop";
  EXPECT_EQ(Connection(c).Masked().dsn, "postgres://***:***@***@h/shop");
}

TEST(ParseConnectionString, ReadsTheSslModeFromTheQuery) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"postgres://h/db?sslmode=require&x=1", "require"},
      {"postgres://h/db?x=1&ssl%6Dode=verify%2Dfull", "verify-full"},
      {"postgres://h/db?sslmode=", ""},
      {"postgres://h/db#sslmode=require", ""},
      {"postgres://3/sc533?#hop?sslmode=e", ""},  // an empty query before a fragment
  };
  for (const auto& [dsn, want] : cases) {
    auto config = ParseConnectionString(dsn);
    ASSERT_TRUE(config) << dsn;
    EXPECT_EQ(config->ssl_mode, want) << dsn;
  }
}

// Completes a record from its own DSN.
adapters::ConnectionConfig completed(adapters::ConnectionConfig c) {
  Connection conn(std::move(c));
  conn.CompleteFromURL();
  return conn.config();
}

TEST(Connection, CompletesOnlyTheFieldsTheRecordLeavesEmpty) {
  const auto bare = completed({.type = "mysql", .dsn = "mysql://app:p%40ss@db.example:3307/shop"});
  EXPECT_EQ(bare.host, "db.example");
  EXPECT_EQ(bare.port, 3307);
  EXPECT_EQ(bare.username, "app");
  EXPECT_EQ(bare.password, "p@ss");
  EXPECT_EQ(bare.database, "shop");

  const auto set =
      completed({.type = "mysql", .host = "other", .database = "kept", .dsn = "mysql://app@db.example/shop"});
  EXPECT_EQ(set.host, "other");
  EXPECT_EQ(set.database, "kept");
  EXPECT_EQ(set.username, "app");

  // Another engine's URL, or a native form, is left as it is.
  EXPECT_EQ(completed({.type = "mysql", .dsn = "postgres://u@h/d"}).host, "");
  EXPECT_EQ(completed({.type = "mysql", .dsn = "u:p@tcp(h:3306)/d"}).host, "");
  // The password the URL carried is among the record's secrets afterwards.
  Connection conn({.type = "mysql", .dsn = "mysql://app:p%40ss@db.example/shop"});
  conn.CompleteFromURL();
  EXPECT_NE(std::find(conn.Secrets().begin(), conn.Secrets().end(), "p@ss"), conn.Secrets().end());
}

// Strings a client would read differently from a URL parser are refused, and
// the refusal quotes nothing of the password.
TEST(Connection, RefusesUnreadableStringsWithoutQuotingThePassword) {
  struct Case {
    std::string type, dsn;
    bool ok;
  };
  const Case cases[] = {
      {"postgres", "", true},
      {"postgres", "postgres://u:Kx9%40Canary@h:5432/db?sslmode=disable", true},
      {"postgres", "host=h user=u password='Kx9 Canary' dbname=d", true},
      {"mysql", "u:Kx9Canary@tcp(h:3306)/db", true},
      {"sqlite", "sqlite:///tmp/x.db", true},
      {"sqlite", "/tmp/x.db", true},
      {"postgres", "postgres://u:Kx9%zzCanary@h/db", false},   // bad escape
      {"postgres", "postgres://u:Kx9@Canary@h/db", false},     // unencoded "@"
      {"postgres", "postgres://u:Kx9/Canary@h/db", false},     // unencoded "/"
      {"postgres", "postgres://u:Kx9?Canary@h/db", false},     // unencoded "?"
      {"postgres", "postgres://u:Kx9#Canary@h/db", false},     // unencoded "#"
      {"mongodb", "mongodb://u:Kx9@Canary@h1,h2/db", false},
      {"mongodb", "mongodb://u:Kx9%ZqCanary@h1/db", false},
      {"postgres", "host=h password='Kx9Canary", false},  // unclosed quote
      {"postgres", "Kx9Canary", false},
      {"mysql", "u:Kx9Canary@tcp(h:3306)", false},
      // Unknown schemes are the registry's to refuse; a broken one is refused here.
      {"nosuchdb", "nosuchdb://u:Kx9Canary@h/db", true},
      {"nosuchdb", "nosuchdb://u:Kx9@Canary@h/db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    ConnectionConfig config;
    config.type = c.type;
    config.dsn = c.dsn;
    auto r = Connection(config).Validate();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
      for (std::string_view piece : {"Kx9", "Canary"}) EXPECT_EQ(r.error().message().find(piece), std::string::npos);
    }
  }
}

TEST(Connection, SecretsAreTheFieldAndWhatTheDSNHolds) {
  const Connection conn({.password = "field-pw", .dsn = "postgres://u:p%40ss@h/db?password=q-pw"});
  const std::vector<std::string> want = {"field-pw", "q-pw", "p%40ss"};
  for (const auto& w : want)
    EXPECT_NE(std::find(conn.Secrets().begin(), conn.Secrets().end(), w), conn.Secrets().end()) << w;
}

TEST(Connection, ScrubRemovesTheRawDSNAndThePasswordsPieces) {
  ConnectionConfig c;
  c.password = "hunter22";
  c.dsn = "postgres://u:hunter22@h/db";
  EXPECT_EQ(Connection(c).Scrub("connect postgres://u:hunter22@h/db: refused (pw hunter22)"),
            "connect postgres://***:***@h/db: refused (pw ***)");
  c.password.clear();
  c.dsn = "postgres://u:left@right@h/db";
  EXPECT_EQ(Connection(c).Scrub("could not translate host name \"right@h\""),
            "could not translate host name \"***@h\"");
}

}  // namespace
}  // namespace tavrin::registry
