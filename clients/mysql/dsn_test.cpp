#include "clients/mysql/dsn.h"

#include <gtest/gtest.h>

#include "core/strings.h"

namespace tavrin::clients::mysql {
namespace {

TEST(ParseDSN, ReadsEachPart) {
  struct Case {
    std::string_view in;
    std::string_view user, password, host;
    unsigned port;
    std::string_view socket, database;
  };
  const Case cases[] = {
      {"root:pw@tcp(db.example:3307)/shop?parseTime=true", "root", "pw", "db.example", 3307, "", "shop"},
      {"root@tcp(10.0.0.1)/shop", "root", "", "10.0.0.1", 3306, "", "shop"},
      {"/shop", "", "", "127.0.0.1", 3306, "", "shop"},
      {"u:@/", "u", "", "127.0.0.1", 3306, "", ""},
      {"app:s3cret@unix(/run/mysqld/mysqld.sock)/shop", "app", "s3cret", "localhost", 3306,
       "/run/mysqld/mysqld.sock", "shop"},
      {"u:p@tcp([::1]:3310)/d", "u", "p", "::1", 3310, "", "d"},
      // Passwords with every separator, read from the right.
      {"u:p:a@s/s?w(o)rd@tcp(h:1)/d", "u", "p:a@s/s?w(o)rd", "h", 1, "", "d"},
      {"u:%41@tcp(h)/d", "u", "%41", "h", 3306, "", "d"},
      // Escaped user and database names.
      {"a%3Ab%40c:pw@tcp(h)/my%2Fdb", "a:b@c", "pw", "h", 3306, "", "my/db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDSN(c.in);
    // Stops this test on a refused string, since the lines below dereference the result.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->password, c.password);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->socket, c.socket);
    EXPECT_EQ(got->database, c.database);
  }
}

TEST(ParseDSN, ReadsOptions) {
  // The offset is escaped because option values are percent-decoded: %2B02%3A00 becomes +02:00.
  auto got = ParseDSN("u@tcp(h)/d?parseTime=true&loc=%2B02%3A00&timeout=1500ms&readTimeout=2m&tls=skip-verify&charset=utf8");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->parse_time);
  EXPECT_EQ(got->time_zone, "+02:00");
  // Timeouts are held in whole seconds, so 1500ms comes out as 2 and is not cut to 1.
  EXPECT_EQ(got->connect_timeout_seconds, 2);
  EXPECT_EQ(got->read_timeout_seconds, 120);
  EXPECT_EQ(got->tls, Tls::kSkipVerify);
  EXPECT_EQ(got->charset, "utf8");
  auto plain = ParseDSN("u@tcp(h)/d");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->parse_time);
  EXPECT_EQ(plain->time_zone, "+00:00");
  EXPECT_EQ(ParseDSN("u@/d?loc=Local")->time_zone, "SYSTEM");
}

// Refused strings name the problem and never repeat the password.
TEST(ParseDSN, RefusesWhatItCannotReadWithoutShowingThePassword) {
  // message is a fragment that must occur somewhere in the error, not the full text.
  struct Case {
    std::string_view in, message;
  };
  // In "u:hun/ter2@tcp(h)" the last "/" lies inside the password, which leaves an "@" to its
  // right. The last two strings have no "@" at all, and their text must stay out of the message
  // too.
  const Case cases[] = {
      {"u:hunter2@tcp(h)", "missing \"/\" before the database name"},
      {"u:hun/ter2@tcp(h)", "\"@\" after the last \"/\""},
      {"u:hunter2@tcp(h:99999)/d", "invalid port in the address"},
      {"u:hunter2@udp(h)/d", "unknown protocol (use tcp or unix)"},
      {"u:hunter2@tcp(h/d", "the address must end with \")\""},
      {"u:hunter2@tcp(fe80::1)/d", "an IPv6 address must be written in brackets"},
      {"u:hunter2@tcp(h)/d?sql_mode=x", "unknown option \"sql_mode\""},
      {"u:hunter2@tcp(h)/d?parseTime=yes", "option parseTime takes true or false"},
      {"u:hunter2@tcp(h)/d?loc=Mars%2FBase", "option loc takes UTC, Local or an offset"},
      {"u:hunter2@tcp(h)/d?charset=utf8;DROP", "option charset takes a character set name"},
      {"u:hunter2@tcp(h)/d%zz", "malformed percent escape in the database name"},
      {"u:hunter2@tcp(h)/d(x)", "parentheses in the database name must be percent-encoded"},
      {"hunter2", "missing \"/\""},
      {"u:hunter2/x", "unknown protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDSN(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalid);
    EXPECT_TRUE(got.error().message().starts_with("invalid mysql connection string: ")) << got.error().message();
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos) << got.error().message();
  }
}

TEST(ParseDSN, DecodesPercentEncodedNames) {
  const std::string names[] = {"a:b@c/d?e(f)g", "100%", "plain_name-1.x~", "ünïcode"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto got = ParseDSN(PercentEncode(name) + ":pw@tcp(h)/" + PercentEncode(name));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->user, name);
    EXPECT_EQ(got->database, name);
  }
}

}  // namespace
}  // namespace tavrin::clients::mysql
