#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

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
      {R"([{"collection": "users", "field_name": "age", "strategy": "skip"}, {"collection": "users", "field_name": "nope", "strategy": "skip"}])",
       R"(unknown field "nope" of collection "users")"},
      {R"([{"collection": "user", "field_name": "age", "strategy": "skip"}])", R"(unknown collection "user": it has no plan)"},
      {R"([{"collection": "users", "field_name": "age", "pg_type": "flaten", "strategy": "direct"}])",
       R"(invalid type: "flaten" (neither a known type nor a strategy: direct, as_jsonb, flatten, child_table, skip))"},
      {R"([{"collection": "users", "field_name": "a*", "pg_column": "same"}])",
       R"(collection "users": column "same" of table "users" is given to both "addr" and "age")"},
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
                          {"collection": "users", "field_name": "age", "pg_type": "bigint"}])").status, 204);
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
  // The plan as the target spells it.
  EXPECT_EQ(rows[0]["target_type"], "TEXT") << rows[0];

  // A pattern overrides every field it matches.
  ASSERT_EQ(Put(path, R"([{"collection": "users", "field_name": "addr.*", "strategy": "skip"}])").status, 204);
  const auto patterned = Get(path).json["users"];
  for (const auto& row : patterned)
    if (row["field_name"] == "addr.city") {
      EXPECT_EQ(row["strategy"], "skip") << row;
    }

  ASSERT_EQ(Delete(path + "?collection=users").status, 204);
  EXPECT_FALSE(Get(path).json.contains("users"));
  ASSERT_EQ(Delete(path + "?collection=%20%20").status, 204);
  EXPECT_EQ(Get(path).json, json::Json::object());
}

// A client that leaves once the stream has started leaves no collection
// without a plan: the analysis runs to its end.
TEST_F(SchemaPlanTest, AnalysisOutlivesItsClient) {
  TAVRIN_REQUIRE_MONGO();
  clients::mongo::testing::TestDatabase mongo;
  ASSERT_TRUE(mongo.error().empty()) << mongo.error();
  mongo.Insert("first", {R"({"a": 1})"});
  mongo.Insert("second", {R"({"b": 2})"});
  const std::string project = MongoProject(mongo.url());
  std::atomic<int> calls{0};
  std::atomic<bool> client_gone{false};
  // The second collection waits until the client's request has ended.
  server_->SetAnalysisHookForTest([&](const std::string&, const Context& client) {
    if (calls++ == 0) return;
    client_gone = !client.SleepFor(std::chrono::seconds(30));
  });

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "POST /api/v1/projects/" + project + "/analyze HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port_) + "\r\nAuthorization: Bearer " + token_ +
                              "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  while (got.find("\"progress\"") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  const std::string path = "/api/v1/projects/" + project + "/schema-plan";
  EXPECT_TRUE(WaitFor([&] { return Get(path).json.contains("second"); })) << Get(path).body;
  EXPECT_TRUE(Get(path).json.contains("first"));
  EXPECT_TRUE(client_gone) << "the hook should have seen the client leave";
}

// A plan leaves as a file and comes back in, into this project or another;
// what the file holds is checked like an override.
TEST_F(SchemaPlanTest, PlansExportAndImport) {
  const std::string project = MongoProject("mongodb://127.0.0.1:1/app");
  ASSERT_TRUE(db_->SavePlan(Context::Background(),
                            {{.project_id = project, .collection = "users", .field_name = "_id", .pg_column = "_id",
                              .pg_type = "text", .strategy = "direct", .is_pk = true},
                             {.project_id = project, .collection = "users", .field_name = "tags", .pg_column = "tags",
                              .pg_type = "jsonb", .strategy = "child_table", .nullable = true}}));
  Reply exported = Get("/api/v1/projects/" + project + "/schema-plan/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.json["source_type"], "mongodb");
  ASSERT_EQ(exported.json["tables"][0]["fields"].size(), 2u);

  const std::string other = MongoProject("mongodb://127.0.0.1:1/app2");
  Reply imported = Post("/api/v1/projects/" + other + "/schema-plan/import", exported.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json, (json::Json{{"collections", 1}, {"fields", 2}}));
  auto rows = Get("/api/v1/projects/" + other + "/schema-plan").json["users"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["strategy"], "child_table");
  EXPECT_EQ(rows[1]["project_id"], other);

  json::Json wide = exported.json;
  for (int i = 0; i < 1100; ++i)
    wide["tables"][0]["fields"].push_back(
        {{"field", "f" + std::to_string(i)}, {"column", "f" + std::to_string(i)}, {"type", "text"}, {"strategy", "direct"}});
  const std::string into_mysql = CreateProject({{"name", "my"},
                                                {"source_config", {{"type", "mongodb"}, {"dsn", "mongodb://h/x"}}},
                                                {"target_config", {{"type", "mysql"}, {"dsn", "root@tcp(h:3306)/x"}}}});
  struct Bad {
    std::string project, body, error;
  };
  json::Json nested = exported.json;
  nested["tables"][0]["fields"].push_back({{"field", "tags.[].x"}, {"strategy", "child_table"}});
  json::Json relational = exported.json;
  relational["source_type"] = "postgres";
  const Bad bad[] = {
      {into_mysql, json::Dump(wide), R"(collection "users": table "users" would have 1102 columns, and MySQL allows 1017)"},
      {other, json::Dump(nested),
       R"(collection "users": field "tags.[].x" is inside an array's elements, which cannot hold a child table)"},
      {other, json::Dump(relational), R"(the plan is for a "postgres" source, and this project's source is "mongodb")"},
      {other, "[1]", "invalid plan file: a plan file is a JSON object"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    Reply r = Post("/api/v1/projects/" + b.project + "/schema-plan/import", b.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json["error"], b.error);
  }
  EXPECT_EQ(Get("/api/v1/projects/" + other + "/schema-plan").json["users"].size(), 2u) << "refused imports change nothing";
  EXPECT_EQ(Post("/api/v1/projects/nope/schema-plan/import", exported.body).status, 404);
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
