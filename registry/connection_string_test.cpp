#include "registry/connection_string.h"

#include <gtest/gtest.h>

#include "core/secrets.h"

namespace tavrin::registry {
namespace {

using adapters::ConnectionConfig;

TEST(RedactDSN, MasksUserInformationAndPasswords) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"postgres://alice:s3cret@db.example:5432/shop?sslmode=require",
       "postgres://***:***@db.example:5432/shop?sslmode=require"},
      {"postgresql://alice:s3cret@h/db", "postgresql://***:***@h/db"},
      // The user information ends at the first "@", as the client libraries read it.
      {"postgres://alice:p@ss@h/db", "postgres://***:***@ss@h/db"},
      {"postgres://h/db", "postgres://h/db"},
      {"mongodb+srv://u:pw@cluster0.example.net/app?retryWrites=true",
       "mongodb+srv://***:***@cluster0.example.net/app?retryWrites=true"},
      {"mongodb://u:pw@h1:27017,h2:27017/app", "mongodb://***:***@h1:27017,h2:27017/app"},
      {"mongodb://h1:27017/app", "mongodb://h1:27017/app"},
      // MySQL's native form: everything before the last "@" goes.
      {"root:pw@tcp(127.0.0.1:3306)/shop", "***:***@tcp(127.0.0.1:3306)/shop"},
      {"mysql://root:pw@h:3306/shop", "***:***@h:3306/shop"},
      {"sqlite:///var/data/src.db", "sqlite:///var/data/src.db"},
      // Keyword/value strings and query parameters.
      {"host=h port=5432 password=secret dbname=shop", "host=h port=5432 password=*** dbname=shop"},
      {"host=h password = 'a b\\' c' user=u", "host=h password = *** user=u"},
      {"host=h PASSWORD=secret", "host=h PASSWORD=***"},
      {"postgres://u@h/db?sslmode=require&password=secret&x=1", "postgres://***:***@h/db?sslmode=require&password=***&x=1"},
      {"postgres://h/db?password=secret", "postgres://h/db?password=***"},
      {"Server=h;Password=secret;Database=d", "Server=h;Password=***;Database=d"},
      // Not a key: "password" inside another word or value.
      {"host=h dbname=mypassword=x", "host=h dbname=mypassword=x"},
      // Scheme tests are case-sensitive: only the generic rule applies.
      {"POSTGRES://u:p@h/db", "***:***@h/db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactDSN(c.in), c.want);
  }
}

TEST(MaskConnection, MasksPasswordAndEveryPieceLeftInTheDSN) {
  ConnectionConfig c{"postgres", "h", 5432, "shop", "alice", "pw", "require", "postgres://alice:pw@h/shop"};
  auto m = MaskConnection(c);
  EXPECT_EQ(m.password, "***");
  EXPECT_EQ(m.dsn, "postgres://***:***@h/shop");
  EXPECT_EQ(m.username, "alice");
  EXPECT_EQ(m.host, "h");
  EXPECT_EQ(m.port, 5432);
  c.password.clear();
  EXPECT_EQ(MaskConnection(c).password, "");
  // A string stored with an unencoded "@" keeps a piece after the first "@";
  // the piece goes as well.
  c.dsn = "postgres://alice:pass@word@h/shop";
  EXPECT_EQ(MaskConnection(c).dsn, "postgres://***:***@***@h/shop");
}

TEST(SplitPassword, RemovesItFromEachForm) {
  struct Case {
    std::string_view in, conn, password;
  };
  const Case cases[] = {
      {"postgres://app:secret@db.local:5433/shop?sslmode=require", "postgres://app@db.local:5433/shop?sslmode=require",
       "secret"},
      {"postgresql://app:p%40ss%3Aw@h/db", "postgresql://app@h/db", "p@ss:w"},
      {"postgres://app@h/db?password=s3&sslmode=disable", "postgres://app@h/db?sslmode=disable", "s3"},
      {"postgres://h/db?password=only", "postgres://h/db", "only"},
      {"postgres://app@h/db", "postgres://app@h/db", ""},
      {"host=h password=plain dbname=d", "host=h dbname=d", "plain"},
      {"host=h password = 'with \\'quote\\' and space' user=u", "host=h user=u", "with 'quote' and space"},
      {"host=h user=u", "host=h user=u", ""},
      // Unreadable keyword/value text keeps nothing from "password" on.
      {"host=h password='open", "host=h", "'open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    SplitConnStr split = SplitPassword(c.in);
    EXPECT_EQ(split.conn, c.conn);
    EXPECT_EQ(split.password, c.password);
  }
}

// Strings a client would read differently from a URL parser are refused, and
// the refusal quotes nothing of the password.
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

TEST(CompleteFromURL, FillsOnlyTheFieldsTheRecordLeavesEmpty) {
  adapters::ConnectionConfig bare{.type = "mysql", .dsn = "mysql://app:p%40ss@db.example:3307/shop"};
  CompleteFromURL(bare);
  EXPECT_EQ(bare.host, "db.example");
  EXPECT_EQ(bare.port, 3307);
  EXPECT_EQ(bare.username, "app");
  EXPECT_EQ(bare.password, "p@ss");
  EXPECT_EQ(bare.database, "shop");

  adapters::ConnectionConfig set{.type = "mysql", .host = "other", .database = "kept",
                                 .dsn = "mysql://app@db.example/shop"};
  CompleteFromURL(set);
  EXPECT_EQ(set.host, "other");
  EXPECT_EQ(set.database, "kept");
  EXPECT_EQ(set.username, "app");

  // Another engine's URL, or a native form, is left as it is.
  adapters::ConnectionConfig mismatched{.type = "mysql", .dsn = "postgres://u@h/d"};
  CompleteFromURL(mismatched);
  EXPECT_EQ(mismatched.host, "");
  adapters::ConnectionConfig native{.type = "mysql", .dsn = "u:p@tcp(h:3306)/d"};
  CompleteFromURL(native);
  EXPECT_EQ(native.host, "");
}

TEST(ValidateConnection, RefusesUnreadableStringsWithoutQuotingThePassword) {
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
    auto r = ValidateConnection(config);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
      for (std::string_view piece : {"Kx9", "Canary"}) EXPECT_EQ(r.error().message().find(piece), std::string::npos);
    }
  }
}

TEST(PasswordsOf, FindsThePasswordHoweverItIsRead) {
  struct Case {
    ConnectionConfig config;
    std::vector<std::string> want;  // each must be among the results
  };
  const Case cases[] = {
      {{.password = "field-pw"}, {"field-pw"}},
      {{.dsn = "postgres://u:p%40ss@h/db"}, {"p@ss"}},
      {{.dsn = "postgres://u:first@second@h/db"}, {"first", "first@second"}},
      {{.dsn = "postgres://u:pa/ss@h/db"}, {"pa/ss"}},
      {{.dsn = "host=h PASSWORD=kv-pw"}, {"kv-pw"}},
      {{.dsn = "postgres://h/db?password=q-pw"}, {"q-pw"}},
      {{.dsn = "root:my-pw@tcp(h)/db"}, {"my-pw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dsn + c.config.password);
    auto got = PasswordsOf(c.config);
    for (const auto& w : c.want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
  }
}

TEST(ScrubConnection, RemovesTheRawDSNAndThePasswordsPieces) {
  ConnectionConfig c;
  c.password = "hunter22";
  c.dsn = "postgres://u:hunter22@h/db";
  EXPECT_EQ(ScrubConnection("connect postgres://u:hunter22@h/db: refused (pw hunter22)", c),
            "connect postgres://***:***@h/db: refused (pw ***)");
  c.password.clear();
  c.dsn = "postgres://u:left@right@h/db";
  EXPECT_EQ(ScrubConnection("could not translate host name \"right@h\"", c),
            "could not translate host name \"***@h\"");
}

}  // namespace
}  // namespace tavrin::registry
