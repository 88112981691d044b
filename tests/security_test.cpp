// The service as a hostile or careless user meets it: a real `tavrin server`
// under a throw-away HOME, driven over HTTP, with every answer, the state file,
// the log, the support bundles and the PostgreSQL tools' command lines checked
// afterwards.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/context.h"
#include "core/json.h"
#include "core/process.h"
#include "engine/page_holds_test_support.h"
#include "tests/harness.h"

namespace tavrin::testing {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Every planted password starts with this, so one search finds any piece of any of them.
constexpr std::string_view kCanary = "Cnry";

struct Answer {
  int status = 0;
  std::string body;
};

class Api {
 public:
  explicit Api(const ServiceProcess& service) : client_("127.0.0.1", service.port()) {
    client_.set_read_timeout(120, 0);
    client_.set_default_headers({{"Authorization", "Bearer " + service.Token()}});
  }
  Answer Get(const std::string& path) { return wrap(client_.Get(path)); }
  Answer Post(const std::string& path, const std::string& body) {
    return wrap(client_.Post(path, body, "application/json"));
  }
  Answer Delete(const std::string& path) { return wrap(client_.Delete(path)); }

 private:
  static Answer wrap(const httplib::Result& r) {
    if (!r) return {};
    return {r->status, r->body};
  }
  httplib::Client client_;
};

// Every row of every table but `projects` (which must keep the passwords the
// runs use), as text.
std::string dumpStateExceptProjects(const fs::path& path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open state";
  }
  std::vector<std::string> tables;
  sqlite3_exec(
      db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'projects'",
      [](void* t, int, char** v, char**) {
        static_cast<std::vector<std::string>*>(t)->emplace_back(v[0]);
        return 0;
      },
      &tables, nullptr);
  for (const auto& t : tables) {
    sqlite3_exec(
        db, ("SELECT * FROM \"" + t + "\"").c_str(),
        [](void* o, int n, char** v, char**) {
          auto* s = static_cast<std::string*>(o);
          for (int i = 0; i < n; ++i) (*s += v[i] ? v[i] : "") += '|';
          *s += '\n';
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

void execState(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

std::optional<std::string> postgresURL() {
  const char* url = std::getenv("TAVRIN_TEST_POSTGRES");
  const char* port = std::getenv("TAVRIN_TEST_POSTGRES_PORT");
  if (!url || !port) return std::nullopt;
  return std::string(port);
}

Result<> psql(const std::string& port, const std::string& db, const std::string& sql) {
  ProcessCommand c;
  c.args = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", port, "-U", "postgres", "-d", db,
            "-c", sql};
  ProcessOutput out;
  if (auto r = RunProcess(Context::Background(), c, out); !r)
    return Fail("psql: {}: {}", r.error().message(), out.err);
  return {};
}

// A directory whose pg_dump and psql write their command line to `argv_log`
// and then run the real tool.
void writeToolRecorders(const fs::path& dir, const fs::path& argv_log) {
  fs::create_directories(dir);
  for (const char* tool : {"pg_dump", "psql"}) {
    const std::string real = LookPath(tool);
    if (real.empty()) continue;
    const fs::path script = dir / tool;
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> '" << argv_log.string() << "'\nexec '" << real
                          << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
}

std::string projectBody(const std::string& name, const Json& source, const Json& target) {
  Json j = Json::object();
  j["name"] = name;
  j["source_config"] = source;
  j["target_config"] = target;
  return json::Dump(j);
}

Json dsnConfig(const std::string& type, const std::string& dsn) {
  Json j = Json::object();
  j["type"] = type;
  j["dsn"] = dsn;
  return j;
}

std::string idOf(const Answer& a) {
  auto j = json::Parse(a.body);
  return j && j->is_object() && j->contains("id") ? (*j)["id"].get<std::string>() : "";
}

// Waits (bounded) until a migration has ended.
void waitForEnd(Api& api, const std::string& id, std::string& seen) {
  for (int i = 0; i < 600; ++i) {
    Answer a = api.Get("/api/v1/migrations/" + id);
    seen += a.body;
    auto j = json::Parse(a.body);
    if (j && j->is_object() && ((*j)["status"] == "completed" || (*j)["status"] == "failed")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "migration " << id << " did not end";
}

// Passwords planted in every form a user can type them: URL, keyword/value,
// the JSON password field, and the malformed strings (a bad escape, an
// unencoded "@" or "/") that older versions stored and a client library reads
// differently from a URL parser. None may appear, whole or in pieces, in any
// answer, in the state beside the projects' own records, in the log, in a
// support bundle or on a tool's command line.
TEST(Secrets, PlantedPasswordsLeaveNoTrace) {
  auto pg_port = postgresURL();
  if (!pg_port) {
    if (std::getenv("CI")) FAIL() << "TAVRIN_TEST_POSTGRES is not set";
    GTEST_SKIP() << "TAVRIN_TEST_POSTGRES is not set; run scripts/test to start a test server";
  }
  const std::string port = *pg_port;
  const std::string source_db = "sec_src_" + std::to_string(::getpid());
  const std::string target_db = "sec_dst_" + std::to_string(::getpid());
  for (const auto& db : {source_db, target_db}) {
    ASSERT_TRUE(psql(port, "postgres", "DROP DATABASE IF EXISTS " + db));
    ASSERT_TRUE(psql(port, "postgres", "CREATE DATABASE " + db));
  }
  ASSERT_TRUE(psql(port, source_db,
                   "CREATE TABLE items (id int PRIMARY KEY, name text); CREATE INDEX items_name ON items (name);"
                   "INSERT INTO items SELECT g, 'n' || g FROM generate_series(1, 50) g"));

  TempDir home;
  std::string seen;  // every answer body
  const std::string closed = std::to_string(FreePort());
  std::vector<std::string> ids;
  {
    ServiceProcess service(home.path());
    ASSERT_TRUE(service.WaitReady()) << service.ErrText();
    Api api(service);
    // PostgreSQL to PostgreSQL (the tools' path): URL and keyword/value forms.
    Answer a = api.Post("/api/v1/projects",
                        projectBody("pg-native",
                                    dsnConfig("postgres", "postgres://postgres:Cnry1Url%2Fx@127.0.0.1:" + port + "/" +
                                                              source_db + "?sslmode=disable"),
                                    dsnConfig("postgres", "host=127.0.0.1 port=" + port + " dbname=" + target_db +
                                                              " user=postgres password='Cnry2Kv x'")));
    seen += a.body;
    ASSERT_EQ(a.status, 201) << a.body;
    ids.push_back(idOf(a));
    // The JSON password field, against a port nobody listens on.
    Json fields = Json::object();
    fields["type"] = "postgres";
    fields["host"] = "127.0.0.1";
    fields["port"] = std::stoi(closed);
    fields["username"] = "u";
    fields["password"] = "Cnry3Json";
    fields["database"] = "d";
    a = api.Post("/api/v1/projects", projectBody("fields", fields, fields));
    seen += a.body;
    ASSERT_EQ(a.status, 201) << a.body;
    ids.push_back(idOf(a));
    // Two valid projects whose strings are made malformed in the store below.
    for (const char* name : {"old-escape", "old-at"}) {
      a = api.Post("/api/v1/projects", projectBody(name, dsnConfig("postgres", "postgres://u@127.0.0.1:" + closed + "/d"),
                                                   dsnConfig("postgres", "postgres://u@127.0.0.1:" + closed + "/d")));
      seen += a.body;
      ASSERT_EQ(a.status, 201) << a.body;
      ids.push_back(idOf(a));
    }
    // Malformed strings are refused at creation, quoting nothing of the password.
    for (const std::string dsn : {"postgres://u:Cnry4Pct%zzQ@127.0.0.1/d", "postgres://u:Cnry5At@Cnry6At@127.0.0.1/d",
                                  "postgres://u:Cnry7Sl/Cnry8Sl@127.0.0.1/d", "mongodb://u:Cnry9M@Cnry0M@h1,h2/d",
                                  "host=127.0.0.1 password='Cnry1Open", "mysql://u:Cnry2My@Cnry3My@h/d"}) {
      SCOPED_TRACE(dsn);
      const std::string type = dsn.starts_with("mongodb") ? "mongodb" : dsn.starts_with("mysql") ? "mysql" : "postgres";
      a = api.Post("/api/v1/projects", projectBody("bad", dsnConfig(type, dsn), dsnConfig("sqlite", "sqlite:///x.db")));
      seen += a.body;
      EXPECT_EQ(a.status, 400) << a.body;
    }
  }
  // As an older version would have stored them.
  const fs::path state = home.path() / ".tavrin" / "state.db";
  const std::string bad_escape = "postgres://u:Cnry4Pct%zzQ@127.0.0.1:" + closed + "/d";
  const std::string bad_at = "postgres://u:Cnry5At@Cnry6At@127.0.0.1:" + closed + "/d";
  execState(state, "UPDATE projects SET source_config = json_set(source_config, '$.dsn', '" + bad_escape +
                       "'), target_config = json_set(target_config, '$.dsn', '" + bad_escape +
                       "') WHERE name = 'old-escape';"
                       "UPDATE projects SET source_config = json_set(source_config, '$.dsn', '" +
                       bad_at + "'), target_config = json_set(target_config, '$.dsn', '" + bad_at +
                       "') WHERE name = 'old-at'");

  const fs::path argv_log = home.path() / "tool-argv.log";
  writeToolRecorders(home.path() / "bin", argv_log);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((home.path() / "bin").string() + ":" + old_path).c_str(), 1);
  const fs::path log_file = home.path() / "service.jsonl";
  std::string bundles;
  std::string service_err;
  {
    ServiceProcess service(home.path(), {"--log-file", log_file.string(), "--log-level", "debug"});
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(service.WaitReady()) << service.ErrText();
    Api api(service);
    seen += api.Get("/api/v1/projects").body;
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      seen += api.Get("/api/v1/projects/" + id).body;
      seen += api.Post("/api/v1/projects/" + id + "/preflight", "").body;
      Answer started = api.Post("/api/v1/projects/" + id + "/migrations", "{}");
      seen += started.body;
      ASSERT_EQ(started.status, 201) << started.body;
      waitForEnd(api, idOf(started), seen);
      seen += api.Get("/api/v1/projects/" + id + "/migrations").body;
      seen += api.Get("/api/v1/migrations/" + idOf(started) + "/stats").body;
      Answer bundle = api.Get("/api/v1/projects/" + id + "/support-bundle");
      ASSERT_EQ(bundle.status, 200);
      const fs::path archive = home.path() / ("bundle-" + id + ".tar.gz");
      std::ofstream(archive, std::ios::binary) << bundle.body;
      ProcessCommand untar;
      untar.args = {"tar", "-xzOf", archive.string()};
      ProcessOutput out;
      ASSERT_TRUE(RunProcess(Context::Background(), untar, out)) << out.err;
      bundles += out.out;
    }
    service_err = service.ErrText();
  }
  // The tools' path ran, and the planted rows arrived.
  if (!LookPath("pg_dump").empty()) {
    EXPECT_NE(ReadFile(argv_log).find("pg_dump"), std::string::npos);
  }

  struct Place {
    const char* name;
    std::string text;
  };
  const Place places[] = {
      {"answers", seen},
      {"state beside the projects", dumpStateExceptProjects(state)},
      {"log file", ReadFile(log_file)},
      {"standard error", service_err},
      {"support bundles", bundles},
      {"tool command lines", ReadFile(argv_log)},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.name);
    const size_t at = p.text.find(kCanary);
    EXPECT_EQ(at, std::string::npos) << p.text.substr(at == std::string::npos ? 0 : (at < 200 ? 0 : at - 200), 400);
  }
  for (const auto& db : {source_db, target_db}) (void)psql(port, "postgres", "DROP DATABASE IF EXISTS " + db);
}


std::string sqliteProject(const std::string& name, const std::string& source, const std::string& target,
                          const std::string& extra = "") {
  return R"({"name":)" + json::Dump(Json(name)) + R"(,"source_config":{"type":"sqlite","dsn":)" +
         json::Dump(Json(source)) + R"(},"target_config":{"type":"sqlite","dsn":)" + json::Dump(Json(target)) + "}" +
         extra + "}";
}

void makeSource(const fs::path& path, int rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) + ") INSERT INTO items SELECT i, 'item ' || i FROM n;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

int64_t countRows(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    log_file_ = home_.path() / "service.jsonl";
    service_ = std::make_unique<ServiceProcess>(
        home_.path(), std::vector<std::string>{"--log-file", log_file_.string(), "--log-level", "debug",
                                               "--test-page-holds", holds_.path().string()});
    ASSERT_TRUE(service_->WaitReady()) << service_->ErrText();
    api_ = std::make_unique<Api>(*service_);
    source_ = work_.path() / "source.db";
    makeSource(source_, 100);
  }
  fs::path state() const { return home_.path() / ".tavrin" / "state.db"; }
  std::string create(const std::string& body) {
    Answer a = api_->Post("/api/v1/projects", body);
    EXPECT_EQ(a.status, 201) << a.body;
    return idOf(a);
  }

  TempDir home_, work_;
  const engine::test::PageHoldFolder holds_{home_.path() / "holds"};  // the service's page holds
  fs::path log_file_, source_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<Api> api_;
};

// What a careless or hostile request can ask for, and the answer it gets: the
// state file as data, numbers that would exhaust threads, texts of any size.
TEST_F(Hostile, RequestsAreRefusedWithAClearAnswer) {
  fs::create_symlink(state(), work_.path() / "link.db");
  fs::create_hard_link(state(), work_.path() / "hard.db");
  const std::string ok_target = (work_.path() / "copy.db").string();
  const std::string src = source_.string();
  const std::string ok = create(sqliteProject("ok", src, ok_target));
  struct Case {
    std::string what, path, body;
    int status;
    std::string message;  // part of the answer
  };
  const Case cases[] = {
      {"state file as source", "/api/v1/projects", sqliteProject("s1", "sqlite://" + state().string(), ok_target), 400,
       "own state file"},
      {"state file as target", "/api/v1/projects", sqliteProject("s2", src, "sqlite://" + state().string()), 400,
       "own state file"},
      {"its write-ahead log", "/api/v1/projects", sqliteProject("s3", src, "sqlite://" + state().string() + "-wal"),
       400, "own state file"},
      {"its shared memory file", "/api/v1/projects", sqliteProject("s4", "sqlite://" + state().string() + "-shm", ok_target),
       400, "own state file"},
      {"a path through ..", "/api/v1/projects",
       sqliteProject("s5", src, "sqlite://" + (home_.path() / ".tavrin" / ".." / ".tavrin" / "state.db").string()), 400,
       "own state file"},
      {"a symbolic link", "/api/v1/projects", sqliteProject("s6", (work_.path() / "link.db").string(), ok_target), 400,
       "own state file"},
      {"a hard link", "/api/v1/projects", sqliteProject("s7", src, (work_.path() / "hard.db").string()), 400,
       "own state file"},
      {"table workers", "/api/v1/projects",
       sqliteProject("w1", src, ok_target, R"(,"transfer_config":{"table_workers":100000})"), 400,
       "table_workers must be at most 64"},
      {"segment workers", "/api/v1/projects",
       sqliteProject("w2", src, ok_target, R"(,"transfer_config":{"segment_workers":50000})"), 400,
       "segment_workers must be at most 64"},
      {"batch size", "/api/v1/projects",
       sqliteProject("w3", src, ok_target, R"(,"transfer_config":{"batch_size":1000001})"), 400,
       "batch_size must be at most 1000000"},
      {"table workers at start", "/api/v1/projects/" + ok + "/migrations", R"({"table_workers":100000})", 400,
       "table_workers must be at most 64"},
      {"segment workers at start", "/api/v1/projects/" + ok + "/migrations", R"({"segment_workers":50000})", 400,
       "segment_workers must be at most 64"},
      {"a long name", "/api/v1/projects", sqliteProject(std::string(256, 'n'), src, ok_target), 400,
       "name must be at most 255 bytes"},
      {"a control character in the name", "/api/v1/projects", sqliteProject("a\nb", src, ok_target), 400,
       "control characters"},
      {"a long description", "/api/v1/projects",
       sqliteProject("d1", src, ok_target, R"(,"description":")" + std::string(4097, 'd') + "\""), 400,
       "description must be at most 4096 bytes"},
      {"a body above 1 MB", "/api/v1/projects",
       sqliteProject("d2", src, ok_target, R"(,"description":")" + std::string(2 << 20, 'd') + "\""), 413,
       "too large"},
      {"a duplicate name", "/api/v1/projects", sqliteProject("ok", src, ok_target), 409, "already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = api_->Post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.message), std::string::npos) << a.body;
  }
  // A project stored by an older version with the state file as its target is
  // refused at preflight and at migration start, and the store stays whole.
  execState(state(), "INSERT INTO projects (id, name, description, source_config, target_config, transfer_config) "
                     "SELECT 'old', 'old', '', source_config, json_set(target_config, '$.dsn', '" +
                         state().string() + "'), transfer_config FROM projects WHERE id = '" + ok + "'");
  for (const std::string path : {"/api/v1/projects/old/preflight", "/api/v1/projects/old/migrations"}) {
    SCOPED_TRACE(path);
    Answer a = api_->Post(path, R"({"recreate_schema":true})");
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_NE(a.body.find("own state file"), std::string::npos) << a.body;
  }
  EXPECT_EQ(api_->Get("/api/v1/projects").status, 200);
  EXPECT_EQ(api_->Get("/api/v1/health").status, 200);
}

// A mistyped SQLite source is an error naming the path; nothing is created.
TEST_F(Hostile, AMissingSQLiteSourceIsNotCreated) {
  const fs::path missing = work_.path() / "mistyped.db";
  // A mistyped path is refused when the project is made ...
  Answer refused = api_->Post("/api/v1/projects", sqliteProject("typo", missing.string(), (work_.path() / "copy.db").string()));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_FALSE(fs::exists(missing));
  // ... and a source that goes away afterwards is never made anew by a preflight or a run.
  std::ofstream(missing).flush();
  const std::string id = create(sqliteProject("typo", missing.string(), (work_.path() / "copy.db").string()));
  fs::remove(missing);
  Answer a = api_->Post("/api/v1/projects/" + id + "/preflight", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"status\":\"failed\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(missing.string()), std::string::npos) << a.body;
  Answer started = api_->Post("/api/v1/projects/" + id + "/migrations", "{}");
  ASSERT_EQ(started.status, 201) << started.body;
  std::string seen;
  waitForEnd(*api_, idOf(started), seen);
  EXPECT_NE(seen.find("\"status\":\"failed\""), std::string::npos) << seen;
  EXPECT_FALSE(fs::exists(missing));
}

// Deleting a project stops its run, waits for it, and leaves no row of it in
// the store. The run is held at its fourth page, so the delete meets it
// running, with three pages on the target.
TEST_F(Hostile, DeletingAProjectStopsItsRunAndRemovesItsRecords) {
  const fs::path target = work_.path() / "copy.db";
  const std::string id =
      create(sqliteProject("busy", source_.string(), target.string(), R"(,"transfer_config":{"batch_size":10})"));
  holds_.Hold("items", 4);
  Answer started = api_->Post("/api/v1/projects/" + id + "/migrations", "{}");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string mid = idOf(started);
  ASSERT_TRUE(holds_.WaitHeld("items")) << service_->ErrText();
  EXPECT_EQ(api_->Delete("/api/v1/projects/" + id).status, 204);
  holds_.Release("items");
  EXPECT_EQ(countRows(target, "SELECT count(*) FROM items"), 30) << "the run went on after the delete";
  EXPECT_EQ(api_->Get("/api/v1/migrations/" + mid).status, 404);
  for (const std::string table : {"migrations", "migration_tables", "checkpoints", "migration_stats"}) {
    SCOPED_TRACE(table);
    const std::string key = table == "migrations" ? "id" : "migration_id";
    EXPECT_EQ(countRows(state(), "SELECT count(*) FROM " + table + " WHERE " + key + " = '" + mid + "'"), 0);
  }
  EXPECT_EQ(countRows(state(), "SELECT count(*) FROM project_tables WHERE project_id = '" + id + "'"), 0);
}

// The folder and files that hold passwords and descriptions of the user's
// databases are the owner's alone, and debug logging writes debug records.
TEST_F(Hostile, PrivateFilesAndDebugLogging) {
  const std::string id = create(sqliteProject("modes", source_.string(), (work_.path() / "copy.db").string()));
  EXPECT_EQ(api_->Post("/api/v1/projects/" + id + "/preflight", "").status, 200);
  auto r = RunTavrin({"project", "use", "modes", "--server", service_->url()}, home_.path(), work_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  r = RunTavrin({"support-bundle", "modes", "-o", "b.tar.gz", "--server", service_->url()}, home_.path(), work_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  struct Case {
    fs::path path;
    fs::perms want;
  };
  const Case cases[] = {
      {home_.path() / ".tavrin", fs::perms::owner_all},
      {state(), fs::perms::owner_read | fs::perms::owner_write},
      {log_file_, fs::perms::owner_read | fs::perms::owner_write},
      {home_.path() / ".tavrin" / "current_project", fs::perms::owner_read | fs::perms::owner_write},
      {work_.path() / "b.tar.gz", fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    ASSERT_TRUE(fs::exists(c.path));
    EXPECT_EQ(fs::status(c.path).permissions() & fs::perms::mask, c.want);
  }
  EXPECT_NE(ReadFile(log_file_).find(R"("level":"DEBUG")"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::testing
