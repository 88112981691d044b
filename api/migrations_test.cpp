// Migrations over HTTP: a whole SQLite-to-SQLite run followed through the
// statistics endpoint, the overrides, the 409 rule, pause/resume/cancel and
// delete of a running migration, and the errors of each endpoint.

#include "api/service_fixture.h"

namespace tavrin::api {
namespace {

using testing::Attr;
using testing::Reply;
using testing::ServiceTest;

class MigrationTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    src_ = dir_.File("src.db");
    dst_ = dir_.File("dst.db");
    // Fills 500 users, 3000 orders and 2 notes; the row counts expected in the tests come from
    // here. The user_id of an order is i % 500 + 1 and so stays within 1 to 500: order 499 belongs
    // to user 500, order 500 to user 1.
    testing::ExecSqlite(src_, R"(
      CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
      CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER, amount REAL);
      CREATE INDEX orders_user ON orders (user_id);
      CREATE TABLE notes (body TEXT);
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
        INSERT INTO users SELECT i, 'user ' || i FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
        INSERT INTO orders SELECT i, i % 500 + 1, i * 1.5 FROM n;
      INSERT INTO notes VALUES ('a'), ('b');
    )");
  }

  // Returns the new project's id for use in URLs. Without an argument the transfer settings are an
  // empty object, so the service's defaults apply.
  std::string CreateSqliteProject(const json::Json& transfer = json::Json::object()) {
    return CreateProject({{"name", "copy"},
                          {"source_config", SqliteConn(src_)},
                          {"target_config", SqliteConn(dst_)},
                          {"transfer_config", transfer}});
  }

  // Waits until the stats endpoint shows one of the phases; returns the last snapshot.
  json::Json WaitForPhase(const std::string& mid, std::initializer_list<const char*> phases) {
    // Keeps the latest snapshot that came with status 200 and stays null if none did. A timeout is
    // a non-fatal failure, so the caller still gets this value and has to check the phase itself
    // where it matters.
    json::Json last;
    bool reached = WaitFor([&] {
      Reply r = Get("/api/v1/migrations/" + mid + "/stats");
      // Any other status counts as "not yet" and is asked again, not reported as a failure.
      if (r.status != 200) return false;
      last = r.json;
      for (const char* p : phases)
        if (last["Phase"] == p) return true;
      return false;
    });
    EXPECT_TRUE(reached) << "last snapshot: " << json::Dump(last);
    return last;
  }

  // Waits until the run has left the table of running migrations.
  void WaitForRunEnd(const std::string& mid) {
    // Resume serves as the probe because it does not hold up a run that is still active, as a
    // pause would. The 404 is the answer for a migration without an active engine; the body must
    // name an action, or the answer would be 400.
    EXPECT_TRUE(WaitFor([&] {
      return Patch("/api/v1/migrations/" + mid, R"({"action":"resume"})").status == 404;
    }));
  }

  // SetUp creates tables in the source alone; whatever a test finds in the target was put there by
  // a run.
  std::string src_, dst_;
};

TEST_F(MigrationTest, FullRunFollowedToCompletion) {
  const std::string project = CreateSqliteProject({{"batch_size", 100}, {"table_workers", 2}});
  // "ORDERS" differs in case from the table's name on purpose: the request must still select
  // orders. The statistics below show the name from the schema, the log record the spelling of the
  // request.
  Reply started = Post("/api/v1/projects/" + project + "/migrations", R"({"tables": ["users", "ORDERS"]})");
  ASSERT_EQ(started.status, 201) << started.body;
  EXPECT_EQ(started.json["status"], "pending");
  EXPECT_EQ(started.json["project_id"], project);
  // Fields without a value yet must be missing from the answer, not present as null or as an empty
  // string.
  EXPECT_FALSE(started.json.contains("started_at"));
  EXPECT_FALSE(started.json.contains("completed_at"));
  EXPECT_FALSE(started.json.contains("error"));
  const std::string mid = started.json["id"];

  // Waiting for "failed" as well ends the wait at once when the run breaks; the ASSERT after it
  // then prints the snapshot instead of a bare timeout.
  json::Json snap = WaitForPhase(mid, {"complete", "failed"});
  ASSERT_EQ(snap["Phase"], "complete") << json::Dump(snap);
  EXPECT_EQ(snap["MigrationID"], mid);
  EXPECT_EQ(snap["Config"]["batch_size"], 100);
  EXPECT_EQ(snap["Config"]["table_workers"], 2);
  // Not set by the project or the request, so this is the default.
  EXPECT_EQ(snap["Config"]["segment_workers"], 1);
  // Two of the three listed tables: notes was not requested and never leaves "pending".
  EXPECT_EQ(snap["Tables"]["Completed"], 2);
  // The project's third table joins the list as pending; all sorted by name.
  ASSERT_EQ(snap["TableDetails"].size(), 3u) << json::Dump(snap);
  EXPECT_EQ(snap["TableDetails"][0]["Name"], "notes");
  EXPECT_EQ(snap["TableDetails"][0]["Status"], "pending");
  EXPECT_EQ(snap["TableDetails"][0]["Transferred"], 0);
  EXPECT_EQ(snap["TableDetails"][1]["Name"], "orders");
  EXPECT_EQ(snap["TableDetails"][1]["Transferred"], 3000);
  EXPECT_EQ(snap["TableDetails"][2]["Name"], "users");
  // 3000 orders plus 500 users; the two notes rows are not counted.
  EXPECT_EQ(snap["Rows"]["Transferred"], 3500);


  Reply m = Get("/api/v1/migrations/" + mid);
  ASSERT_EQ(m.status, 200);
  // The stored status is spelled "completed", while the phase in the statistics is "complete".
  EXPECT_EQ(m.json["status"], "completed");
  EXPECT_TRUE(m.json.contains("completed_at"));

  // The run leaves the table of running migrations (after closing its
  // adapters); its statistics stay.
  WaitForRunEnd(mid);
  EXPECT_EQ(testing::QuerySqlite(dst_, "SELECT count(*) FROM orders"), "3000");
  EXPECT_EQ(testing::QuerySqlite(dst_, "SELECT count(*) FROM users"), "500");
  // The table that was not selected must not even be created in the target, which is more than
  // being empty.
  EXPECT_EQ(testing::QuerySqlite(dst_, "SELECT count(*) FROM sqlite_master WHERE name = 'notes'"), "0");
  EXPECT_EQ(Get("/api/v1/migrations/" + mid + "/stats").status, 200);
  // The collector writes a last history row when the run ends.
  Reply history;
  // The row can arrive after the run has ended, so it is polled for. The is_array check matters
  // because the endpoint answers null, not an empty array, while there is no history.
  EXPECT_TRUE(WaitFor([&] {
    history = Get("/api/v1/migrations/" + mid + "/stats/history");
    return history.json.is_array() && !history.json.empty();
  }));
  EXPECT_EQ(history.json.back()["migration_id"], mid);
  EXPECT_TRUE(history.json.back().contains("rows_transferred"));

  // A second run is allowed now; the list is newest first.
  Reply again = Post("/api/v1/projects/" + project + "/migrations", R"({"tables":["notes"],"recreate_schema":true})");
  // A 201 here shows that the completed first run does not block the project.
  ASSERT_EQ(again.status, 201) << again.body;
  WaitForPhase(again.json["id"], {"complete", "failed"});
  Reply list = Get("/api/v1/projects/" + project + "/migrations");
  ASSERT_EQ(list.json.size(), 2u);
  EXPECT_EQ(list.json[0]["id"], again.json["id"]);
  EXPECT_EQ(list.json[1]["id"], mid);

  auto started_log = log_.Records("migration.started");
  ASSERT_EQ(started_log.size(), 2u);
  // The record lists the tables in the order and spelling of the request, not sorted as in the
  // statistics.
  EXPECT_EQ(Attr(started_log[0], "tables"), "[users,ORDERS]");
  EXPECT_EQ(Attr(started_log[0], "migration_id"), mid);
  EXPECT_EQ(Attr(started_log[0], "project"), "copy");
  EXPECT_EQ(Attr(started_log[1], "recreate_schema"), "true");
}

// Checks request overrides through the "migration.started" record, which shows the settings a run
// really used. The stored 0, 3 and "users" differ from the defaults or from the overrides, so a
// wrongly applied value would show.
TEST_F(MigrationTest, OverridesApplyOnlyWhenValid) {
  const std::string project = CreateSqliteProject({{"batch_size", 0}, {"table_workers", 3}, {"tables", {"users"}}});
  // Zero and negative sizes, an empty table list and values of the wrong type
  // leave the stored settings; the other keys still apply.
  Reply r = Post("/api/v1/projects/" + project + "/migrations",
                 R"({"batch_size": 0, "table_workers": -2, "tables": [], "truncate": "yes", "data_only": false})");
  ASSERT_EQ(r.status, 201) << r.body;
  WaitForPhase(r.json["id"], {"complete", "failed"});
  auto logged = log_.Records("migration.started");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(Attr(logged[0], "batch_size"), "1000");  // effective value of the stored 0
  // The override of -2 is ignored, so the project's 3 stands.
  EXPECT_EQ(Attr(logged[0], "table_workers"), "3");
  EXPECT_EQ(Attr(logged[0], "tables"), "[users]");
  // The string "yes" is not a boolean and is not converted to one.
  EXPECT_EQ(Attr(logged[0], "truncate"), "false");
  // The stored project is unchanged by overrides.
  Reply p = Get("/api/v1/projects/" + project);
  // Still the raw 0: the effective 1000 is worked out for the run and not written back.
  EXPECT_EQ(p.json["transfer_config"]["batch_size"], 0);

  // A malformed or empty body is no override at all.
  for (const char* body : {"", "{not json", "[]"}) {
    // WaitForPhase returns as soon as the statistics report the end, which can be before the run
    // has left the table. This wait keeps the next POST from meeting the previous run.
    WaitForRunEnd(r.json["id"]);
    // Reuses r, so the next pass waits for the run started here.
    r = Post("/api/v1/projects/" + project + "/migrations", body);
    ASSERT_EQ(r.status, 201) << body << ": " << r.body;
    WaitForPhase(r.json["id"], {"complete", "failed"});
  }
}

// The migration's record says what each run read the source as: by default
// the file's one read transaction, with "snapshot": false none.
TEST_F(MigrationTest, TheRecordStatesEachRunsSnapshot) {
  const std::string project = CreateSqliteProject();
  for (const bool snapshot : {true, false}) {
    SCOPED_TRACE(snapshot ? "default" : "without a snapshot");
    Reply r = Post("/api/v1/projects/" + project + "/migrations",
                   snapshot ? std::string("{}") : std::string(R"({"snapshot": false})"));
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string mid = r.json["id"];
    WaitForPhase(mid, {"complete", "failed"});
    WaitForRunEnd(mid);
    Reply m = Get("/api/v1/migrations/" + mid);
    ASSERT_EQ(m.json["status"], "completed") << m.body;
    ASSERT_EQ(m.json["snapshots"].size(), 1u) << m.body;
    const json::Json& s = m.json["snapshots"][0];
    EXPECT_EQ(s["run"], 1);
    EXPECT_EQ(s["engine"], "sqlite");
    EXPECT_EQ(s["mode"], snapshot ? "one_reader" : "none");
    EXPECT_EQ(s.contains("taken_at"), snapshot);
    EXPECT_EQ(s["resumed"], false);
    if (!snapshot) {
      EXPECT_NE(s["notes"].dump().find("not of one instant"), std::string::npos) << m.body;
    }
  }
}

TEST_F(MigrationTest, ActiveMigrationBlocksANewOne) {
  const std::string project = CreateSqliteProject();
  const Context ctx = Context::Background();
  adapters::Migration m;
  m.id = "00000000-0000-4000-8000-0000000000aa";
  m.project_id = project;
  m.status = adapters::kStatusInProgress;
  m.created_at = NowUTC();
  ASSERT_TRUE(db_->CreateMigration(ctx, m));
  Reply r = Post("/api/v1/projects/" + project + "/migrations");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json["error"], "migration " + m.id +
                                 " is already in_progress for this project — follow it with 'tavrin migrate "
                                 "--status' or stop it with 'tavrin migrate --cancel'");
  EXPECT_EQ(Get("/api/v1/projects/" + project + "/migrations").json.size(), 1u);  // nothing stored

  // A paused migration does not block.
  ASSERT_TRUE(db_->SetMigrationStatus(ctx, m.id, adapters::kStatusPaused));
  r = Post("/api/v1/projects/" + project + "/migrations");
  EXPECT_EQ(r.status, 201) << r.body;
  WaitForPhase(r.json["id"], {"complete", "failed"});

  EXPECT_EQ(Post("/api/v1/projects/no-such-project/migrations").json["error"], "project not found");
  EXPECT_EQ(Get("/api/v1/projects/no-such-project/migrations").body, "[]\n");
}

TEST_F(MigrationTest, EndpointErrors) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // The PATCH rows fix the order of the checks: the body is parsed first, so bad JSON gives 400
  // even for an unknown id. Then the engine is looked up, and the action's name comes last, which
  // is why "stop" gives 404 here but 400 for a running migration.
  const Case cases[] = {
      {"GET", "/api/v1/migrations/unknown", "", 404, "migration not found"},
      {"PATCH", "/api/v1/migrations/unknown", "", 400, "invalid JSON"},
      {"PATCH", "/api/v1/migrations/unknown", "{oops", 400, "invalid JSON"},
      {"PATCH", "/api/v1/migrations/unknown", R"({"action": 5})", 400, "invalid JSON"},
      {"PATCH", "/api/v1/migrations/unknown", R"({"action": "pause"})", 404, "no active engine for migration"},
      {"PATCH", "/api/v1/migrations/unknown", R"({"action": "stop"})", 404, "no active engine for migration"},
      {"GET", "/api/v1/migrations/unknown/stats", "", 404, "no stats collector for migration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // Whatever is not a GET is sent as a PATCH; a row with a third method needs another branch
    // here.
    Reply r = c.method == "GET" ? Get(c.path) : Patch(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // Compares the whole object, so an additional key in an error answer fails too.
    EXPECT_EQ(r.json, (json::Json{{"error", c.error}}));
  }
  // Unlike the other reads of an unknown id, the history is no error: it answers 200 with a JSON
  // null.
  Reply history = Get("/api/v1/migrations/unknown/stats/history");
  EXPECT_EQ(history.status, 200);
  EXPECT_EQ(history.body, "null\n");
  // Deleting what does not exist succeeds like a real delete, with neither a body nor a content
  // type.
  Reply del = Delete("/api/v1/migrations/unknown");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(del.Header("Content-Type"), "");
}

// The run is held at the second page of orders while the requests come, so
// that it is still running when each arrives.
TEST_F(MigrationTest, CancelARunningMigration) {
  const std::string project = CreateSqliteProject();
  holds_.Hold("orders", 2);
  Reply r = Post("/api/v1/projects/" + project + "/migrations");
  ASSERT_EQ(r.status, 201);
  const std::string mid = r.json["id"];
  ASSERT_TRUE(holds_.WaitHeld("orders"));
  Reply bad = Patch("/api/v1/migrations/" + mid, R"({"action": "stop"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"], "action must be 'pause', 'resume', or 'cancel'");
  for (const char* action : {"pause", "pause", "resume"}) {
    Reply ok = Patch("/api/v1/migrations/" + mid, std::string(R"({"action": ")") + action + "\"}");
    EXPECT_EQ(ok.status, 202) << action;
    EXPECT_EQ(ok.body, "");
  }
  Reply cancel = Patch("/api/v1/migrations/" + mid, R"({"action": "cancel"})");
  EXPECT_EQ(cancel.status, 202);
  WaitForRunEnd(mid);
  Reply m = Get("/api/v1/migrations/" + mid);
  EXPECT_EQ(m.json["status"], "failed");
  EXPECT_EQ(m.json["error"], "cancelled by user");
  EXPECT_EQ(Get("/api/v1/migrations/" + mid + "/stats").status, 200);  // the collector stays
  EXPECT_EQ(log_.Records("migration.cancelled").size(), 1u);
  EXPECT_EQ(log_.Records("migration.paused").size() >= 2u, true);
}

TEST_F(MigrationTest, DeleteARunningMigration) {
  const std::string project = CreateSqliteProject();
  holds_.Hold("orders", 2);
  Reply r = Post("/api/v1/projects/" + project + "/migrations");
  ASSERT_EQ(r.status, 201);
  const std::string mid = r.json["id"];
  ASSERT_TRUE(holds_.WaitHeld("orders"));
  // The delete cancels the run and waits for it before removing the rows.
  EXPECT_EQ(Delete("/api/v1/migrations/" + mid).status, 204);
  holds_.Release("orders");
  EXPECT_EQ(Get("/api/v1/migrations/" + mid).status, 404);
  EXPECT_EQ(Patch("/api/v1/migrations/" + mid, R"({"action": "pause"})").status, 404);
  EXPECT_EQ(Get("/api/v1/projects/" + project + "/migrations").body, "[]\n");
  // A new run of the project can start at once.
  Reply again = Post("/api/v1/projects/" + project + "/migrations");
  EXPECT_EQ(again.status, 201) << again.body;
  WaitForPhase(again.json["id"], {"complete", "failed"});
}

TEST_F(MigrationTest, StatsAfterRestartComeFromTheStore) {
  const std::string project = CreateSqliteProject();
  Reply r = Post("/api/v1/projects/" + project + "/migrations");
  ASSERT_EQ(r.status, 201);
  const std::string mid = r.json["id"];
  WaitForPhase(mid, {"complete"});
  WaitForRunEnd(mid);
  EXPECT_TRUE(WaitFor([&] { return Get("/api/v1/migrations/" + mid + "/stats/history").json.is_array(); }));
  const Reply before = Get("/api/v1/migrations/" + mid + "/stats");
  StopServer();
  StartServer();
  // No collector survives a restart: the record, its tables and its time say
  // what the run did.
  Reply stats = Get("/api/v1/migrations/" + mid + "/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(stats.json["Phase"], "complete");
  EXPECT_EQ(stats.json["Rows"]["Transferred"], before.json["Rows"]["Transferred"]);
  EXPECT_EQ(stats.json["Tables"]["Completed"], before.json["Tables"]["Completed"]);
  EXPECT_EQ(stats.json["TableDetails"].size(), before.json["TableDetails"].size());
  for (const auto& d : stats.json["TableDetails"]) EXPECT_EQ(d["Status"], "done") << d.dump();
  EXPECT_DOUBLE_EQ(stats.json["ElapsedSeconds"].get<double>(), before.json["ElapsedSeconds"].get<double>())
      << "the time kept when the run ended";
  EXPECT_EQ(Get("/api/v1/migrations/no-such-run/stats").status, 404);
  Reply history = Get("/api/v1/migrations/" + mid + "/stats/history");
  ASSERT_EQ(history.status, 200);
  EXPECT_TRUE(history.json.is_array());
  EXPECT_EQ(Get("/api/v1/migrations/" + mid).json["status"], "completed");
}

}  // namespace
}  // namespace tavrin::api
