// The service over HTTP: the route table, health, the project endpoints with
// their masking, preflight, and the start-up marking after a restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/service_fixture.h"

namespace tavrin::api {
namespace {

using testing::Attr;
using testing::Reply;
using testing::ServiceTest;

TEST_F(ServiceTest, RouteTableAnswers404And405AndHead) {
  Reply r = Get("/api/v1/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");

  r = Get("/api/v1/projects/some-id/unknown");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");

  r = Put("/api/v1/projects", "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow"), "GET, HEAD, POST");

  r = Post("/api/v1/migrations/x/stats", "");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow"), "GET, HEAD");

  r = Get("/api/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  r = Head("/api/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  r = Head("/api/v1/projects");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  // Every request is logged once with its final status.
  auto records = log_.Records("http.request");
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(Attr(records[0], "status"), "404");
  EXPECT_EQ(Attr(records[2], "method"), "PUT");
  EXPECT_EQ(Attr(records[2], "status"), "405");
  EXPECT_EQ(Attr(records[5], "method"), "HEAD");
  EXPECT_EQ(Attr(records[5], "path"), "/api/v1/health");
}

TEST_F(ServiceTest, HealthAnswersWithoutTheStore) {
  ASSERT_TRUE(db_->Close());
  Reply r = Get("/api/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["status"], "ok");
}

// A project changes by PATCH. What the service showed of a connection (the
// password as "***", the masked DSN) stands for the stored values, so a client
// can send back what it got with one field changed.
TEST_F(ServiceTest, UpdateChangesWhatIsGivenAndKeepsWhatWasShownMasked) {
  std::ofstream(dir_.File("src.db")).flush();
  const json::Json pg = {{"type", "postgres"}, {"host", "db1"}, {"port", 5432}, {"database", "shop"},
                         {"username", "app"}, {"password", "Kx9-secret"},
                         {"dsn", "postgres://app:Kx9-secret@db1:5432/shop"}};
  const std::string id = CreateProject({{"name", "shop"}, {"source_config", pg},
                                        {"target_config", SqliteConn(dir_.File("dst.db"))},
                                        {"transfer_config", {{"batch_size", 500}, {"table_workers", 2}}}});
  json::Json shown = Get("/api/v1/projects/" + id).json["source_config"];
  ASSERT_EQ(shown["password"], "***");
  shown["host"] = "db2";
  Reply r = Patch("/api/v1/projects/" + id,
                  json::Dump(json::Json{{"source_config", shown}, {"transfer_config", {{"batch_size", 900}}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["source_config"]["password"], "***");
  EXPECT_EQ(r.json["source_config"]["host"], "db2");
  auto stored = db_->GetProject(Context::Background(), id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->source_config.password, "Kx9-secret");
  EXPECT_EQ(stored->source_config.dsn, "postgres://app:Kx9-secret@db1:5432/shop") << "the masked DSN kept the stored one";
  EXPECT_EQ(stored->transfer_config.batch_size, 900);
  EXPECT_EQ(stored->transfer_config.table_workers, 2) << "a key not given stays";
  EXPECT_EQ(r.body.find("Kx9-secret"), std::string::npos);

  struct Case {
    json::Json body;
    int status;
    std::string error;
  };
  CreateProject({{"name", "other"}, {"source_config", SqliteConn(dir_.File("src.db"))},
                 {"target_config", SqliteConn(dir_.File("dst.db"))}});
  const Case cases[] = {
      {{{"name", ""}}, 400, "name is required"},
      {{{"name", "other"}}, 409, "update project: a project named \"other\" already exists"},
      {{{"transfer_config", {{"table_workers", 1000}}}}, 400, "transfer_config: table_workers must be at most 64 (got 1000)"},
      {{{"target_config", SqliteConn(dir_.File("no-dir/x.db"))}}, 400,
       "target_config: the folder \"" + dir_.File("no-dir") + "\" of the SQLite target does not exist — create it first, "
       "or check the path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Reply bad = Patch("/api/v1/projects/" + id, json::Dump(c.body));
    EXPECT_EQ(bad.status, c.status) << bad.body;
    EXPECT_EQ(bad.json["error"], c.error);
  }
  EXPECT_EQ(Patch("/api/v1/projects/no-such-id", R"({"name":"x"})").status, 404);
  EXPECT_EQ(Get("/api/v1/projects/" + id).json["name"], "shop") << "a refused change changes nothing";
}

// The source's tables, for a client that lets the user pick some.
TEST_F(ServiceTest, SourceTablesListTheSourcesTables) {
  const std::string src = dir_.File("src.db");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(src.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE b (id INTEGER PRIMARY KEY, x TEXT); CREATE TABLE a (id INTEGER PRIMARY KEY)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  const std::string id = CreateProject({{"name", "pick"}, {"source_config", SqliteConn(src)},
                                        {"target_config", SqliteConn(dir_.File("dst.db"))}});
  Reply r = Get("/api/v1/projects/" + id + "/tables");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, json::Json::parse(R"([{"name":"a","columns":1},{"name":"b","columns":2}])"));
  EXPECT_EQ(Get("/api/v1/projects/no-such-id/tables").status, 404);
  std::filesystem::remove(src);
  Reply gone = Get("/api/v1/projects/" + id + "/tables");
  EXPECT_EQ(gone.status, 502);
  EXPECT_NE(gone.json["error"].get<std::string>().find("does not exist — check the path"), std::string::npos) << gone.body;
}

TEST_F(ServiceTest, ProjectLifecycle) {
  std::ofstream(dir_.File("src.db")).flush();  // an empty file is an empty SQLite database
  json::Json body = {{"name", "shop"},
                     {"description", "nightly copy"},
                     {"source_config", SqliteConn(dir_.File("src.db"))},
                     {"target_config", SqliteConn(dir_.File("dst.db"))}};
  Reply created = Post("/api/v1/projects", json::Dump(body));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("Content-Type"), "application/json");
  ASSERT_EQ(created.body.back(), '\n');
  const std::string id = created.json["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(created.json["name"], "shop");
  // No transfer settings given: the zero settings are stored, with a null table list.
  EXPECT_EQ(created.json["transfer_config"]["batch_size"], 0);
  EXPECT_TRUE(created.json["transfer_config"]["tables"].is_null());
  EXPECT_TRUE(created.json.contains("created_at"));

  Reply got = Get("/api/v1/projects/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json, created.json);

  json::Json other = body;
  other["name"] = "second";
  Reply second = Post("/api/v1/projects", json::Dump(other));
  ASSERT_EQ(second.status, 201);
  Reply list = Get("/api/v1/projects");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.size(), 2u);
  EXPECT_EQ(list.json[0]["name"], "shop");  // oldest first
  EXPECT_EQ(list.json[1]["name"], "second");

  Reply dup = Post("/api/v1/projects", json::Dump(body));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json["error"].get<std::string>().rfind("create project: ", 0), 0u) << dup.body;

  EXPECT_EQ(Delete("/api/v1/projects/" + id).status, 204);
  Reply gone = Get("/api/v1/projects/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json, (json::Json{{"error", "project not found"}}));

  // Deleting an unknown id succeeds and logs the id as the name.
  Reply unknown = Delete("/api/v1/projects/no-such-id");
  EXPECT_EQ(unknown.status, 204);
  EXPECT_EQ(unknown.body, "");
  auto deleted = log_.Records("project.deleted");
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(Attr(deleted[0], "name"), "shop");
  EXPECT_EQ(Attr(deleted[1], "name"), "no-such-id");
  auto created_log = log_.Records("project.created");
  ASSERT_EQ(created_log.size(), 2u);
  EXPECT_EQ(Attr(created_log[0], "source_type"), "sqlite");
}

TEST_F(ServiceTest, BadProjectBodiesStoreNothing) {
  struct Case {
    std::string body, error_prefix;
  };
  const Case cases[] = {
      {"", "invalid JSON: "},
      {"{\"name\": ", "invalid JSON: "},
      {"[1, 2]", "invalid JSON: "},
      {"{\"name\": 5}", "invalid JSON: "},
      {"{\"name\": \"x\", \"source_config\": {\"port\": \"5432\"}}", "invalid JSON: "},
      {"{\"name\": \"x\", \"transfer_config\": {\"tables\": \"users\"}}", "invalid JSON: "},
      {"{\"description\": \"no name\"}", "name is required"},
      {"{\"name\": \"\"}", "name is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Post("/api/v1/projects", c.body);
    EXPECT_EQ(r.status, 400);
    ASSERT_TRUE(r.json.is_object()) << r.body;
    ASSERT_EQ(r.json.size(), 1u);
    const std::string error = r.json["error"];
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    if (c.error_prefix == "invalid JSON: ") {
      EXPECT_GT(error.size(), c.error_prefix.size());
    }
  }
  EXPECT_EQ(Get("/api/v1/projects").body, "[]\n");
}

TEST_F(ServiceTest, CredentialsAreMaskedInEveryAnswerAndLog) {
  struct Case {
    json::Json conn;
    std::string secret;
    std::string masked_dsn;
  };
  const Case cases[] = {
      {{{"type", "postgres"}, {"password", "pgSecret1"}, {"dsn", "postgres://alice:pgSecret1@127.0.0.1:1/shop?sslmode=disable"}},
       "pgSecret1", "postgres://***:***@127.0.0.1:1/shop?sslmode=disable"},
      {{{"type", "mysql"}, {"password", "mySecret2"}, {"dsn", "root:mySecret2@tcp(127.0.0.1:1)/shop"}},
       "mySecret2", "***:***@tcp(127.0.0.1:1)/shop"},
      {{{"type", "postgres"}, {"dsn", "host=127.0.0.1 port=1 user=alice password=kvSecret3 dbname=shop"}},
       "kvSecret3", "host=127.0.0.1 port=1 user=alice password=*** dbname=shop"},
      {{{"type", "postgres"}, {"dsn", "postgres://127.0.0.1:1/shop?sslmode=disable&password=qpSecret4"}},
       "qpSecret4", "postgres://127.0.0.1:1/shop?sslmode=disable&password=***"},
      {{{"type", "mongodb"}, {"dsn", "mongodb://app:moSecret5@127.0.0.1:1/app?serverSelectionTimeoutMS=200"}},
       "moSecret5", "mongodb://***:***@127.0.0.1:1/app?serverSelectionTimeoutMS=200"},
      {{{"type", "mongodb"}, {"dsn", "mongodb+srv://app:srvSecret6@cluster0.example.net/app"}},
       "srvSecret6", "mongodb+srv://***:***@cluster0.example.net/app"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    json::Json body = {{"name", "p" + std::to_string(n++)}, {"source_config", c.conn}, {"target_config", c.conn}};
    Reply created = Post("/api/v1/projects", json::Dump(body));
    ASSERT_EQ(created.status, 201);
    const std::string id = created.json["id"];
    for (const Reply& r : {created, Get("/api/v1/projects/" + id), Get("/api/v1/projects")}) {
      EXPECT_EQ(r.body.find(c.secret), std::string::npos) << r.body;
    }
    EXPECT_EQ(created.json["source_config"]["dsn"], c.masked_dsn);
    EXPECT_EQ(created.json["target_config"]["password"], c.conn.contains("password") ? "***" : "");
    // The stored project keeps the real values for the engine and the preflight.
    auto stored = db_->GetProject(Context::Background(), id);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->source_config.dsn.find(c.secret), std::string::npos);
    // Preflight errors do not echo the connection string either (an SRV name
    // would need DNS, so that form is only stored and shown).
    if (c.secret == "srvSecret6") continue;
    Reply pre = Post("/api/v1/projects/" + id + "/preflight");
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body.find(c.secret), std::string::npos) << pre.body;
  }
  for (const auto& c : cases) EXPECT_FALSE(LogsContain(c.secret)) << c.secret;
}

TEST_F(ServiceTest, PreflightReportsEachSide) {
  const std::string src = dir_.File("src.db");
  testing::ExecSqlite(src, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO users VALUES (1, 'a');");
  const std::string ready = CreateProject(
      {{"name", "ready"}, {"source_config", SqliteConn(src)}, {"target_config", SqliteConn(dir_.File("dst.db"))}});
  Reply r = Post("/api/v1/projects/" + ready + "/preflight");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["status"], "ready") << r.body;
  EXPECT_EQ(r.json["source"]["can_read"], true);
  EXPECT_FALSE(r.json["source"].contains("errors"));
  EXPECT_EQ(r.json["source_info"]["tables"], 1);
  EXPECT_TRUE(r.json.contains("target_info"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "target", "source_info", "target_info", "status",
                                            "schema_warnings", "snapshot"}));
  EXPECT_TRUE(r.json["schema_warnings"].empty());
  // A run would read the file through one read transaction; a writer of the
  // file in rollback-journal mode waits for it.
  EXPECT_EQ(r.json["snapshot"]["engine"], "sqlite");
  EXPECT_EQ(r.json["snapshot"]["mode"], "one_reader");
  EXPECT_NE(r.json["snapshot"].value("notes", json::Json::array()).dump().find("rollback journal"),
            std::string::npos)
      << r.body;

  // A target type that only exists as a source fails at the registry.
  const std::string mongo_target = CreateProject({{"name", "mongo-target"},
                                                  {"source_config", SqliteConn(src)},
                                                  {"target_config", {{"type", "mongodb"}, {"dsn", "mongodb://h/db"}}}});
  r = Post("/api/v1/projects/" + mongo_target + "/preflight");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["status"], "failed");
  ASSERT_EQ(r.json["target"]["errors"].size(), 1u);
  EXPECT_EQ(r.json["target"]["errors"][0].get<std::string>().rfind("unsupported adapter: ", 0), 0u);
  EXPECT_EQ(r.json["target"]["can_read"], false);
  EXPECT_FALSE(r.json.contains("target_info"));
  EXPECT_EQ(r.json["source"]["can_read"], true);  // the source side is probed normally

  // A source that cannot connect (its file went away after the project was
  // made): the error is reported inside the answer, with the hint for a path.
  const std::string gone = dir_.File("gone.db");
  std::ofstream(gone).flush();
  const std::string broken = CreateProject({{"name", "broken"},
                                            {"source_config", SqliteConn(gone)},
                                            {"target_config", SqliteConn(dir_.File("dst.db"))}});
  std::filesystem::remove(gone);
  r = Post("/api/v1/projects/" + broken + "/preflight");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["status"], "failed");
  ASSERT_EQ(r.json["source"]["errors"].size(), 1u);
  EXPECT_EQ(r.json["source"]["errors"][0], "sqlite: database file \"" + gone +
                                              "\" does not exist — check the path (sqlite:/// and an absolute path)");
  EXPECT_FALSE(r.json.contains("source_info"));

  // A server that refuses connections: the hint follows the driver's text.
  const std::string refused = CreateProject(
      {{"name", "refused"},
       {"source_config", {{"type", "postgres"}, {"dsn", "postgres://u:pw@127.0.0.1:1/db?sslmode=disable&connect_timeout=5"}}},
       {"target_config", SqliteConn(dir_.File("dst.db"))}});
  r = Post("/api/v1/projects/" + refused + "/preflight");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["status"], "failed");
  ASSERT_EQ(r.json["source"]["errors"].size(), 1u);
  const std::string hint = " — check that the host and port are correct and the server is running";
  const std::string error = r.json["source"]["errors"][0];
  ASSERT_GT(error.size(), hint.size());
  EXPECT_EQ(error.substr(error.size() - hint.size()), hint) << error;
  EXPECT_FALSE(r.json.contains("source_info"));
  EXPECT_TRUE(r.json.contains("target_info"));

  EXPECT_EQ(Post("/api/v1/projects/no-such-id/preflight").status, 404);
  auto logged = log_.Records("project.preflight");
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(Attr(logged[1], "status"), "failed");
  EXPECT_EQ(Attr(logged[1], "target_errors"), "1");
  EXPECT_EQ(Attr(logged[1], "source_errors"), "0");
}

TEST_F(ServiceTest, RestartMarksInterruptedMigrations) {
  std::ofstream(dir_.File("src.db")).flush();
  const std::string project = CreateProject(
      {{"name", "p"}, {"source_config", SqliteConn(dir_.File("src.db"))}, {"target_config", SqliteConn(dir_.File("dst.db"))}});
  const Context ctx = Context::Background();
  auto make = [&](const std::string& id, const char* status) {
    adapters::Migration m;
    m.id = id;
    m.project_id = project;
    m.status = status;
    m.created_at = NowUTC();
    ASSERT_TRUE(db_->CreateMigration(ctx, m));
  };
  make("00000000-0000-4000-8000-000000000001", adapters::kStatusInProgress);
  make("00000000-0000-4000-8000-000000000002", adapters::kStatusPending);
  make("00000000-0000-4000-8000-000000000003", adapters::kStatusPaused);

  StopServer();
  StartServer();

  auto marked = log_.Records("marked interrupted migrations as failed");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(Attr(marked[0], "count"), "2");
  EXPECT_EQ(marked[0].level, LogLevel::kWarn);
  EXPECT_EQ(log_.Records("server.started").size(), 2u);
  for (const char* id : {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002"}) {
    Reply m = Get(std::string("/api/v1/migrations/") + id);
    EXPECT_EQ(m.json["status"], "failed");
    EXPECT_EQ(m.json["error"], "interrupted by server restart");
    EXPECT_TRUE(m.json.contains("completed_at"));
  }
  EXPECT_EQ(Get("/api/v1/migrations/00000000-0000-4000-8000-000000000003").json["status"], "paused");
  // A restart with nothing to mark logs nothing about it.
  StopServer();
  StartServer();
  EXPECT_EQ(log_.Records("marked interrupted migrations as failed").size(), 1u);
}

TEST_F(ServiceTest, ListenAndServeReturnsTheListenerFailure) {
  Server second(db_.get(), log_.logger);
  auto r = second.ListenAndServe("127.0.0.1:" + std::to_string(port_));  // taken by the running service
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("listen tcp 127.0.0.1:" + std::to_string(port_) + ": ", 0), 0u)
      << r.error().message();
  auto started = log_.Records("server.started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(Attr(started[1], "addr"), "127.0.0.1:" + std::to_string(port_));
  EXPECT_FALSE(second.ListenAndServe("127.0.0.1"));  // no port
}

// A client that gives up cancels its own request's remaining work, and only
// that: both files are locked, so each side's connection check would wait out
// SQLite's 5-second busy time-out; once the client is gone the target side
// fails at once instead.
TEST_F(ServiceTest, DisconnectCancelsTheRequestsOwnWork) {
  const std::string src = dir_.File("src.db"), dst = dir_.File("dst.db");
  testing::ExecSqlite(src, "CREATE TABLE t (id INTEGER PRIMARY KEY)");
  testing::ExecSqlite(dst, "CREATE TABLE t (id INTEGER PRIMARY KEY)");
  const std::string id =
      CreateProject({{"name", "locked"}, {"source_config", SqliteConn(src)}, {"target_config", SqliteConn(dst)}});
  sqlite3 *src_lock = nullptr, *dst_lock = nullptr;
  ASSERT_EQ(sqlite3_open(src.c_str(), &src_lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(dst.c_str(), &dst_lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(src_lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(dst_lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    auto impatient = NewClient();
    impatient->set_read_timeout(0, 500000);
    EXPECT_FALSE(impatient->Post("/api/v1/projects/" + id + "/preflight", "", "application/json"));
  }
  EXPECT_EQ(Get("/api/v1/health").status, 200);  // other requests go on
  const std::string path = "/api/v1/projects/" + id + "/preflight";
  LogRecord logged;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : log_.Records("http.request"))
      if (Attr(r, "path") == path) {
        logged = r;
        return true;
      }
    return false;
  }));
  EXPECT_LT(std::stoll(Attr(logged, "duration_ms")), 8000);
  auto preflight = log_.Records("project.preflight");
  ASSERT_EQ(preflight.size(), 1u);
  EXPECT_EQ(Attr(preflight[0], "target_errors"), "1");
  sqlite3_exec(src_lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_exec(dst_lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(src_lock);
  sqlite3_close(dst_lock);
}

}  // namespace
}  // namespace tavrin::api

namespace tavrin::api {
namespace {

// Sends raw request text and returns the whole answer (the request asks the
// server to close the connection).
std::string rawExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "<connect failed>";
  }
  (void)!write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

using testing::ServiceTest;

// A POST without Content-Length has an empty body: it gets the endpoint's own
// answer (after the library's read time-out, as the library waits for a body).
TEST_F(ServiceTest, PostWithoutContentLengthIsAnEmptyBody) {
  std::string answer = rawExchange(port_, "POST /api/v1/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                              token_ + "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_NE(answer.find("{\"error\":\"invalid JSON: "), std::string::npos) << answer;
}

}  // namespace
}  // namespace tavrin::api
