/*
 * Checks the connection string on two levels. The buildDSN tests need no server: one compares
 * exact strings, the other feeds the result to ParseDSN and compares the fields. The ConnectTest
 * cases go through connectServer with the fixture's configuration, one logging in as a temporary
 * user, one stopping at a string that cannot be parsed.
 */
#include "adapters/mysql/mysql.h"

#include <gtest/gtest.h>

#include "adapters/mysql/test_fixture.h"
#include "clients/mysql/dsn.h"

namespace tavrin::adapters::mysql {
namespace {

TEST(BuildDSN, BuildsTheNativeFormFromTheFields) {
  struct Case {
    ConnectionConfig in;
    std::string_view out;
  };
  const Case cases[] = {
      {{"mysql", "db.example", 3307, "shop", "app", "pw", "", "mysql://app:pw@db.example:3307/shop?charset=latin1"},
       "app:pw@tcp(db.example:3307)/shop?parseTime=true"},
      {{"mysql", "h", 0, "d", "u", "", "", ""}, "u:@tcp(h:3306)/d?parseTime=true"},
      {{"mysql", "::1", 3306, "d", "u", "p", "require", ""}, "u:p@tcp([::1]:3306)/d?parseTime=true&tls=skip-verify"},
      {{"mysql", "h", 0, "d", "u", "p", "", "app:x@unix(/run/mysqld.sock)/shop"}, "app:x@unix(/run/mysqld.sock)/shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(buildDSN(c.in), c.out);
  }
}

// Whatever the fields hold, the native string reads back to the same values.
TEST(BuildDSN, CredentialsWithSeparatorsSurviveTheRoundTrip) {
  // "%41" must come back as three characters: a parser that percent-decoded passwords would return
  // "A".
  const std::string passwords[] = {"p:a@s/s?w(o)rd", "@", "/", "%41", "a b&c=d", ""};
  const std::string users[] = {"plain", "a:b@c/d?(e)"};
  for (const auto& user : users) {
    for (const auto& password : passwords) {
      SCOPED_TRACE(user + " / " + password);
      ConnectionConfig c{"mysql", "h", 1, "my/db?(x)", user, password, "", ""};
      auto args = clients::mysql::ParseDSN(buildDSN(c));
      ASSERT_TRUE(args) << args.error().message();
      EXPECT_EQ(args->user, user);
      EXPECT_EQ(args->password, password);
      EXPECT_EQ(args->database, "my/db?(x)");
      EXPECT_TRUE(args->parse_time);
    }
  }
}

class ConnectTest : public testing::MySQLTest {};

// A user whose password holds every separator of the native form connects.
TEST_F(ConnectTest, PasswordsWithSeparatorsReachTheServer) {
  const std::string user = "tavrin_sep_" + std::to_string(::getpid());
  const std::string password = "p:a@s/s?w(o)rd%41";
  // The literal repeats `password`, so the two must change together.
  db_->Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'p:a@s/s?w(o)rd%41'");
  db_->Exec("GRANT ALL ON `" + db_->name() + "`.* TO '" + user + "'@'%'");
  ConnectionConfig c = config_;
  c.username = user;
  c.password = password;
  // A native dsn left here would be used verbatim, ignoring the new user and password.
  c.dsn.clear();
  Server server;
  auto r = connectServer(ctx_, c, server);
  // EXPECT, not ASSERT, so that a failed connection still reaches the DROP USER below.
  EXPECT_TRUE(r) << r.error().message();
  db_->Exec("DROP USER '" + user + "'@'%'");
}

TEST_F(ConnectTest, AnUnreadableStringFailsWithoutThePassword) {
  ConnectionConfig c = config_;
  // Port 0 makes the parse fail; comparing the whole message proves that "hunter2" is not in it.
  c.dsn = "u:hunter2@tcp(h:0)/d";
  Server server;
  auto r = connectServer(ctx_, c, server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mysql open: invalid mysql connection string: invalid port in the address");
}

}  // namespace
}  // namespace tavrin::adapters::mysql
