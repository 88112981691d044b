#include "adapters/connection_string.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrin::adapters {
namespace {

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

TEST(ConnectionString, TakesThePasswordOutOfEachForm) {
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
    const auto read = ConnectionString::Read(c.in);
    EXPECT_EQ(read.without_password(), c.conn);
    EXPECT_EQ(read.password(), c.password);
  }
}

TEST(ConnectionString, FindsThePasswordHoweverItIsRead) {
  struct Case {
    std::string dsn;
    std::vector<std::string> want;  // each must be among the results
  };
  const Case cases[] = {
      {"postgres://u:p%40ss@h/db", {"p@ss"}},
      {"postgres://u:first@second@h/db", {"first", "first@second"}},
      {"postgres://u:pa/ss@h/db", {"pa/ss"}},
      {"host=h PASSWORD=kv-pw", {"kv-pw"}},
      {"postgres://h/db?password=q-pw", {"q-pw"}},
      {"root:my-pw@tcp(h)/db", {"my-pw"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    const auto read = ConnectionString::Read(c.dsn);
    const auto& got = read.passwords();
    for (const auto& w : c.want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
    EXPECT_EQ(std::count(got.begin(), got.end(), ""), 0);
  }
}

}  // namespace
}  // namespace tavrin::adapters
