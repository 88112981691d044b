#include <gtest/gtest.h>

#include "api/service_fixture.h"
#include "clients/mongo/test_server.h"

namespace tavrin::api {
namespace {

using testing::Reply;

class SchemaPlanTest : public testing::ServiceTest {
 protected:
  // The stream's lines, parsed.
  std::vector<json::Json> Lines(const Reply& r) {
    std::vector<json::Json> out;
    size_t start = 0;
    while (start < r.body.size()) {
      size_t end = r.body.find('\n', start);
      if (end == std::string::npos) end = r.body.size();
      auto parsed = json::Parse(std::string_view(r.body).substr(start, end - start));
      EXPECT_TRUE(parsed) << r.body;
      if (parsed) out.push_back(*parsed);
      start = end + 1;
    }
    return out;
  }
  std::string MongoProject(const std::string& dsn) {
    return CreateProject({{"name", "m" + std::to_string(++projects_)},
                          {"source_config", {{"type", "mongodb"}, {"dsn", dsn}}},
                          {"target_config", SqliteConn(dir_.File("dst.db"))}});
  }
  int projects_ = 0;
};

TEST_F(SchemaPlanTest, MongoAnalysisStreamsSavesAndKeepsOverrides) {
  TAVRIN_REQUIRE_MONGO();
  clients::mongo::testing::TestDatabase mongo;
  ASSERT_TRUE(mongo.error().empty()) << mongo.error();
  mongo.Insert("users", {R"({"name": "a", "age": 1, "addr": {"city": "x"}})", R"({"name": "b", "age": 2})"});
  mongo.Insert("orders", {R"({"total": 1.5})"});
  mongo.Insert("fs.chunks", {R"({"n": 1})"});
  const std::string project = MongoProject(mongo.url());

  Reply r = Post("/api/v1/projects/" + project + "/analyze", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  auto lines = Lines(r);
  ASSERT_FALSE(lines.empty());
  std::map<std::string, int> fields_of;
  int progress = 0;
  for (const auto& l : lines) {
    if (l["type"] == "progress") {
      ++progress;
      EXPECT_EQ(l["target"], 2000);  // the default sample size
    }
    if (l["type"] == "collection") fields_of[l["collection"]] = static_cast<int>(l["schema"]["fields"].size());
  }
  EXPECT_EQ(progress, 4);  // 0 and the end, for each collection
  EXPECT_EQ(fields_of, (std::map<std::string, int>{{"orders", 2}, {"users", 5}}));
  EXPECT_EQ(lines.back(), (json::Json{{"total_collections", 2}, {"total_fields", 7}, {"type", "done"}}));
  // Keys of each line in ascending order.
  EXPECT_TRUE(r.body.starts_with(R"({"collection":)")) << r.body.substr(0, 80);

  Reply plan = Get("/api/v1/projects/" + project + "/schema-plan");
  ASSERT_EQ(plan.status, 200);
  EXPECT_EQ(plan.json.begin().key(), "orders");
  ASSERT_EQ(plan.json["users"].size(), 5u);

  // Validation rejects the whole request and changes nothing.
  const std::string path = "/api/v1/projects/" + project + "/schema-plan";
  struct Bad {
    std::string body, error;
  };
  const Bad bad[] = {
      {R"([{"collection": "users", "field_name": "age", "strategy": "skip"}, {"collection": "users"}])",
       "collection and field_name are required"},
      {R"([{"collection": "users", "field_name": "age", "strategy": "jsonb"}])", "invalid strategy: jsonb"},
      {R"({"collection": "users"})", ""},
      {R"([{"collection": 5, "field_name": "age"}])", ""},
      {"", ""},
  };
  for (const auto& b : bad) {
    Reply got = Put(path, b.body);
    EXPECT_EQ(got.status, 400) << b.body;
    if (b.error.empty()) {
      EXPECT_TRUE(got.json["error"].get<std::string>().starts_with("invalid JSON: ")) << got.body;
    } else {
      EXPECT_EQ(got.json["error"], b.error);
    }
  }
  EXPECT_EQ(Get(path).json, plan.json);

  ASSERT_EQ(Put(path, "[]").status, 204);
  ASSERT_EQ(Put(path, R"([{"collection": "users", "field_name": "addr", "strategy": "flatten"},
                          {"collection": "users", "field_name": "age", "pg_type": "bigint"},
                          {"collection": "users", "field_name": "nope", "strategy": "skip"}])").status, 204);
  // Re-analysis refreshes other rows but keeps the overridden ones.
  ASSERT_EQ(Post("/api/v1/projects/" + project + "/analyze", R"({"sample_size": -5})").status, 200);
  auto rows = Get(path).json["users"];
  std::map<std::string, std::string> by_field;
  for (const auto& row : rows)
    by_field[row["field_name"]] = row["pg_column"].get<std::string>() + " " + row["pg_type"].get<std::string>() + " " +
                                  row["strategy"].get<std::string>() + (row["overridden"].get<bool>() ? " overridden" : "");
  EXPECT_EQ(by_field["addr"], "addr jsonb flatten overridden");
  EXPECT_EQ(by_field["age"], "age bigint direct overridden");
  EXPECT_EQ(by_field["name"], "name text direct");

  ASSERT_EQ(Delete(path + "?collection=users").status, 204);
  EXPECT_FALSE(Get(path).json.contains("users"));
  ASSERT_EQ(Delete(path + "?collection=%20%20").status, 204);
  EXPECT_EQ(Get(path).json, json::Json::object());
}

TEST_F(SchemaPlanTest, AnalysisErrors) {
  Reply missing = Post("/api/v1/projects/nope/analyze", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["error"], "project not found");

  const std::string down = MongoProject("mongodb://127.0.0.1:1/app?serverSelectionTimeoutMS=200");
  Reply r = Post("/api/v1/projects/" + down + "/analyze", "");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.json["error"].get<std::string>().starts_with("connect to MongoDB: mongo sampler ping: ")) << r.body;
  const std::string nodb = MongoProject("mongodb://u:secretPw@127.0.0.1:1/?serverSelectionTimeoutMS=200");
  r = Post("/api/v1/projects/" + nodb + "/analyze", "");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.find("secretPw"), std::string::npos);

  // Relational: SQLite to SQLite.
  testing::ExecSqlite(dir_.File("src.db"), "CREATE TABLE t (id INTEGER, name TEXT)");
  testing::ExecSqlite(dir_.File("dst.db"), "CREATE TABLE t (id INTEGER)");
  const std::string rel = CreateProject({{"name", "rel"},
                                         {"source_config", SqliteConn(dir_.File("src.db"))},
                                         {"target_config", SqliteConn(dir_.File("dst.db"))}});
  Reply a = Post("/api/v1/projects/" + rel + "/analyze", "");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["SourceType"], "sqlite");
  EXPECT_EQ(a.json["Compatible"], false);
  EXPECT_EQ(a.json["Tables"][0]["Issues"][0]["Type"], "missing_column");
}

}  // namespace
}  // namespace tavrin::api
