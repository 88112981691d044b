// A MongoDB database shaped like real ones, analysed and copied through the
// service with the plan the analysis infers and no override, into every
// target: a sub-document keyed by generated ids, an array of documents, an
// array of scalars, nested documents, dates at the ends of the calendar,
// integers past 2^53 beside doubles, a key holding a dot, a regular
// expression with flags. The service runs in a zone whose offset has seconds
// (as the zones of many cities have before 1900), which must not show in any
// copied date.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "api/service_fixture.h"
#include "clients/mongo/test_server.h"
#include "clients/mysql/test_server.h"
#include "clients/postgres/test_server.h"

namespace tavrin::api {
namespace {

using testing::Reply;

// Set before any thread of the binary starts.
class ZoneWithSeconds : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "XST-05:30:10", 1);
    tzset();
  }
};
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new ZoneWithSeconds);

constexpr int kCustomers = 40;

class MongoMigration : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    TAVRIN_REQUIRE_MONGO();
    mongo_ = std::make_unique<clients::mongo::testing::TestDatabase>();
    ASSERT_TRUE(mongo_->error().empty()) << mongo_->error();
    std::vector<clients::mongo::Bson> docs;
    for (int i = 0; i < kCustomers; ++i) {
      std::string accounts;
      for (int k = 0; k < i % 3; ++k)
        accounts += fmt::format(R"({}{{"account_id": {}, "limit": 10000, "products": ["A", "B"]}})", k ? "," : "",
                                100 * i + k);
      std::string tiers;
      for (int k = 0; k <= i % 2; ++k)
        tiers += fmt::format(R"({}"{:032x}": {{"tier": "Gold", "since": {{"$date": "2020-01-01T00:00:00Z"}}}})",
                             k ? "," : "", 7919 * i + k);
      const std::string birth = i == 0   ? "1901-01-01T00:00:00Z"
                                : i == 1 ? "9999-12-31T23:59:59.999Z"
                                         : fmt::format("19{:02}-06-15T12:00:00Z", 50 + i);
      const std::string limit = i % 3 == 0   ? std::to_string(i)
                                : i % 3 == 1 ? std::to_string(i) + ".5"
                                             : fmt::format(R"({{"$numberLong": "{}"}})", 9007199254740993 + i);
      auto doc = clients::mongo::FromJSON(fmt::format(
          R"({{"_id": {{"$oid": "{:024x}"}}, "name": "c{}", "birthdate": {{"$date": "{}"}}, "limit": {},
              "address": {{"city": "Springfield", "state": "CA"}}, "tier_and_details": {{{}}},
              "accounts": [{}], "tags": ["t{}", "x"], "a.b": {}, "a": {{"b": {}}},
              "pattern": {{"$regularExpression": {{"pattern": "^c{}", "options": "i"}}}},
              "price": {{"$numberDecimal": "12.50"}}, "active": {}}})",
          0x650000 + i, i, birth, limit, tiers, accounts, i, i, -i, i, i % 2 ? "true" : "false"));
      ASSERT_TRUE(doc) << doc.error().message();
      docs.push_back(std::move(*doc));
    }
    mongo_->InsertAll("customers", docs);
  }

  // Analyses the source into a project with this target, checks the plan,
  // and copies it; returns the project id.
  std::string AnalyzeAndMigrate(const json::Json& target) {
    const std::string project = CreateProject({{"name", "shop-" + target.value("type", "")},
                                               {"source_config", {{"type", "mongodb"}, {"dsn", mongo_->url()}}},
                                               {"target_config", target}});
    Reply analysis = Post("/api/v1/projects/" + project + "/analyze", "");
    EXPECT_EQ(analysis.status, 200) << analysis.body;
    EXPECT_NE(analysis.body.find(R"("type":"done")"), std::string::npos) << analysis.body;

    Reply plan = Get("/api/v1/projects/" + project + "/schema-plan");
    std::map<std::string, std::string> strategy;
    for (const auto& row : plan.json["customers"]) strategy[row["field_name"]] = row["strategy"];
    EXPECT_EQ(strategy["tier_and_details"], "as_jsonb");
    for (const auto& [field, _] : strategy) EXPECT_FALSE(field.starts_with("tier_and_details.")) << field;
    EXPECT_EQ(strategy["accounts"], "child_table");
    EXPECT_EQ(strategy["address"], "as_jsonb");
    for (const auto& row : plan.json["customers"])
      EXPECT_TRUE(row["field_name"] != "limit" || row["pg_type"] == "numeric") << row;

    const json::Json done = Run(project, "migrations");
    EXPECT_EQ(done.value("status", ""), "completed");
    // A copy of a changing MongoDB database is each document as it was when
    // it was read, and the record says so, as the preflight does.
    const json::Json snapshots = done.value("snapshots", json::Json::array());
    const json::Json snapshot = snapshots.empty() ? json::Json::object() : snapshots[0];
    EXPECT_EQ(snapshot.value("mode", ""), "none") << json::Dump(done);
    EXPECT_NE(snapshot.value("notes", json::Json::array()).dump().find("each document"), std::string::npos);
    Reply preflight = Post("/api/v1/projects/" + project + "/preflight");
    EXPECT_NE(json::Dump(preflight.json["snapshot"]).find("each document"), std::string::npos) << preflight.body;
    return project;
  }

  // Starts a run of the project (`what`: "migrations" or "verify") and
  // returns its record once it has ended.
  json::Json Run(const std::string& project, const std::string& what, const std::string& body = "") {
    Reply started = Post("/api/v1/projects/" + project + "/" + what, body);
    EXPECT_EQ(started.status, 201) << started.body;
    const std::string mid = started.json.value("id", "");
    json::Json last;
    EXPECT_TRUE(WaitFor([&] {
      last = Get("/api/v1/migrations/" + mid).json;
      return last.value("status", "") == "completed" || last.value("status", "") == "failed";
    }));
    return last;
  }

  // Verifies the copy: every table compared, document by document.
  void CheckVerification(const std::string& project) {
    json::Json v = Run(project, "verify");
    EXPECT_EQ(v.value("status", ""), "completed") << json::Dump(v);
    std::map<std::string, std::string> outcome;
    for (const auto& t : v["verification"])
      outcome[t["table_name"]] = t["status"].get<std::string>() + " " + std::to_string(t["source_rows"].get<int64_t>()) +
                                 "/" + std::to_string(t["target_rows"].get<int64_t>());
    EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"customers", "matched 40/40"},
                                                           {"customers_accounts", "matched 39/39"}}))
        << json::Dump(v);
  }

  // The checks every target answers alike, through `query` (the first
  // column of each row, as text): `quote` quotes an identifier.
  void CheckCopy(const std::function<std::vector<std::string>(const std::string&)>& query,
                 const std::function<std::string(const std::string&)>& quote) {
    const auto one = [&](const std::string& sql) {
      auto rows = query(sql);
      return rows.empty() ? std::string("<no row>") : rows[0];
    };
    EXPECT_EQ(one("SELECT count(*) FROM customers"), std::to_string(kCustomers));
    EXPECT_EQ(one("SELECT count(*) FROM customers_accounts"), "39");
    EXPECT_EQ(one("SELECT count(*) FROM customers_accounts a JOIN customers c ON a._parent_id = c._id"), "39");
    EXPECT_EQ(one("SELECT sum(account_id) FROM customers_accounts"), "76713");
    EXPECT_EQ(one("SELECT max(_position) FROM customers_accounts"), "1");
    // Integers past 2^53 arrive exactly, beside the doubles of the same field.
    EXPECT_EQ(one("SELECT count(*) FROM customers WHERE " + quote("limit") + " = 9007199254740995"), "1");
    EXPECT_EQ(one("SELECT count(*) FROM customers WHERE " + quote("limit") + " = 4.5"), "1");
    EXPECT_EQ(one("SELECT count(*) FROM customers WHERE price * 2 = 25"), std::to_string(kCustomers));
    EXPECT_EQ(one("SELECT pattern FROM customers WHERE name = 'c7'"), "/^c7/i");
    // The key "a.b" and the key b inside a are two fields.
    EXPECT_EQ(one("SELECT a_b_2 FROM customers WHERE name = 'c5'"), "5");
    EXPECT_EQ(one("SELECT count(*) FROM customers WHERE active"), std::to_string(kCustomers / 2));
  }

  std::unique_ptr<clients::mongo::testing::TestDatabase> mongo_;
};

TEST_F(MongoMigration, IntoSqlite) {
  const std::string path = dir_.File("shop.db");
  const std::string project = AnalyzeAndMigrate(SqliteConn(path));
  CheckVerification(project);
  auto query = [&](const std::string& sql) {
    std::vector<std::string> out;
    out.push_back(testing::QuerySqlite(path, sql));
    return out;
  };
  CheckCopy(query, [](const std::string& id) { return "\"" + id + "\""; });
  // Dates in UTC, to the millisecond, at both ends of the years SQLite's date
  // functions read.
  EXPECT_EQ(testing::QuerySqlite(path, "SELECT birthdate FROM customers WHERE name = 'c0'"), "1901-01-01 00:00:00+00:00");
  EXPECT_EQ(testing::QuerySqlite(path, "SELECT birthdate FROM customers WHERE name = 'c1'"),
            "9999-12-31 23:59:59.999+00:00");
  EXPECT_EQ(testing::QuerySqlite(path, "SELECT strftime('%Y', birthdate) FROM customers WHERE name = 'c1'"), "9999");
  EXPECT_NE(testing::QuerySqlite(path, "SELECT tier_and_details FROM customers WHERE name = 'c3'")
                .find(R"("since":"2020-01-01T00:00:00Z")"),
            std::string::npos);
  // The children of a document stored whole have no columns.
  EXPECT_EQ(testing::QuerySqlite(path, "SELECT group_concat(name) FROM pragma_table_info('customers') WHERE name "
                                       "LIKE 'address%' OR name LIKE 'tier%'"),
            "address,tier_and_details");
}

// A collection made after the analysis has no plan: a run leaves it out and
// says so, and a run that asks for it by name is refused. A collection named
// brings its child tables. A verification finds a row the copy lost.
TEST_F(MongoMigration, UnplannedCollectionsAndDifferences) {
  const std::string path = dir_.File("late.db");
  const std::string project = AnalyzeAndMigrate(SqliteConn(path));
  mongo_->Insert("late", {R"({"x": 1})"});
  testing::ExecSqlite(path, "DELETE FROM customers_accounts");
  json::Json again = Run(project, "migrations", R"({"tables": ["customers"], "truncate": true})");
  EXPECT_EQ(again.value("status", ""), "completed") << json::Dump(again);
  EXPECT_EQ(testing::QuerySqlite(path, "SELECT count(*) FROM customers_accounts"), "39");
  json::Json all = Run(project, "migrations", R"({"truncate": true})");
  EXPECT_EQ(all.value("status", ""), "completed") << json::Dump(all);
  EXPECT_EQ(all["schema_warnings"], json::Json::array({"collection \"late\" has no schema plan and is left out: run "
                                                       "'tavrin project analyze' to plan it"}))
      << json::Dump(all);
  json::Json named = Run(project, "migrations", R"({"tables": ["late"]})");
  EXPECT_EQ(named.value("status", ""), "failed");
  EXPECT_EQ(named.value("error", ""), "no schema plan for collection \"late\" \xE2\x80\x94 run 'tavrin project analyze' first");

  testing::ExecSqlite(path, "DELETE FROM customers_accounts WHERE account_id = 201");
  json::Json v = Run(project, "verify");
  EXPECT_EQ(v.value("status", ""), "failed");
  EXPECT_NE(v.value("error", "").find("customers_accounts: row counts differ: source 39 rows, target 38 rows"),
            std::string::npos)
      << v.value("error", "");
}

TEST_F(MongoMigration, IntoPostgres) {
  TAVRIN_REQUIRE_POSTGRES();
  clients::postgres::testing::TestDatabase pg;
  ASSERT_TRUE(pg.error().empty()) << pg.error();
  CheckVerification(AnalyzeAndMigrate({{"type", "postgres"}, {"dsn", pg.url()}}));
  CheckCopy([&](const std::string& sql) { return pg.Column(sql); },
            [](const std::string& id) { return "\"" + id + "\""; });
  EXPECT_EQ(pg.Scalar("SELECT to_char(birthdate AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') FROM customers "
                      "WHERE name = 'c1'"),
            "9999-12-31 23:59:59.999");
  EXPECT_EQ(pg.Scalar("SELECT tier_and_details::text LIKE '%\"since\": \"2020-01-01T00:00:00Z\"%' FROM customers "
                      "WHERE name = 'c3'"),
            "t");
  EXPECT_EQ(pg.Scalar("SELECT count(*) FROM information_schema.table_constraints WHERE constraint_type = 'FOREIGN "
                      "KEY' AND table_name = 'customers_accounts'"),
            "1");
}

TEST_F(MongoMigration, IntoMysql) {
  TAVRIN_REQUIRE_MYSQL();
  clients::mysql::testing::TestDatabase my;
  ASSERT_TRUE(my.error().empty()) << my.error();
  CheckVerification(AnalyzeAndMigrate({{"type", "mysql"}, {"dsn", my.url()}}));
  CheckCopy([&](const std::string& sql) { return my.Column(sql); },
            [](const std::string& id) { return "`" + id + "`"; });
  // A DATETIME holds the UTC time, whatever the zone of the service.
  EXPECT_EQ(my.Column("SELECT DATE_FORMAT(birthdate, '%Y-%m-%d %H:%i:%s.%f') FROM customers WHERE name = 'c0'"),
            (std::vector<std::string>{"1901-01-01 00:00:00.000000"}));
  EXPECT_EQ(my.Column("SELECT DATE_FORMAT(birthdate, '%Y-%m-%d %H:%i:%s.%f') FROM customers WHERE name = 'c1'"),
            (std::vector<std::string>{"9999-12-31 23:59:59.999000"}));
}

}  // namespace
}  // namespace tavrin::api
