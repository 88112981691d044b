// The whole program as a user runs it: a real `tavrin server` on a free loopback
// port with its state under a throw-away HOME, and the client commands against
// it, moving SQLite databases built from the quickstart fixture.
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "clients/mongo/test_server.h"
#include "core/json.h"
#include "engine/page_holds_test_support.h"
#include "tests/harness.h"

namespace tavrin::testing {
namespace {

using json::Json;

// A SQLite file opened through the C interface, for building sources and
// checking targets independently of the program under test.
class Db {
 public:
  // sqlite3_open creates a file that does not exist yet, so the same class builds new sources and
  // opens finished targets.
  explicit Db(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path.string());
  }
  ~Db() { sqlite3_close(db_); }
  // Runs every statement in the string, so a whole SQL script can be passed in one call. SQLite
  // allocates the error text, which is why it is copied into a std::string before sqlite3_free.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }
  // Returns -1 when the query cannot be prepared or gives no row, so a missing table is told apart
  // from an empty one, which gives 0. Finalizing a null statement does nothing, so the failure
  // path needs no branch.
  int64_t Count(const std::string& table) {
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db_, ("SELECT count(*) FROM \"" + table + "\"").c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }
  // The first column of each row, as text ("NULL" for null).
  std::vector<std::string> Column(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    while (sqlite3_step(st) == SQLITE_ROW) {
      // SQLite converts numbers to text here. The pointer is valid only until the next step or
      // finalize, so the value is copied into the vector at once.
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    holds_ = new engine::test::PageHoldFolder(home_->path() / "holds");
    service_ = new ServiceProcess(home_->path(), {"--test-page-holds", holds_->path().string()});
    ASSERT_TRUE(service_->WaitReady()) << service_->ErrText();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete holds_;
    delete home_;
    service_ = nullptr;
    holds_ = nullptr;
    home_ = nullptr;
  }
  void SetUp() override {
    std::filesystem::remove(home_->path() / ".tavrin" / "current_project");
  }

  // Takes the arguments by value so it can append the server's address, which differs from run to
  // run. The HOME passed on is the service's own, which is how the commands find the token.
  RunResult Run(std::vector<std::string> args, std::chrono::seconds deadline = std::chrono::seconds(120)) {
    args.push_back("--server");
    args.push_back(service_->url());
    return RunTavrin(args, home_->path(), work_.path(), deadline);
  }

  // The quickstart fixture as a SQLite file.
  std::filesystem::path ShopSource() {
    auto path = work_.path() / "shop.db";
    Db db(path);
    db.Exec(ReadFile(std::filesystem::path(TAVRIN_SOURCE_DIR) / "scripts" / "quickstart-fixture.sql"));
    return path;
  }

  // Returns the new project's id, or an empty string if the output did not match. The checks are
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string CreateProject(const std::string& name, const std::filesystem::path& source,
                            const std::filesystem::path& target, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"project", "create", "--name", name, "--source", "sqlite://" + source.string(),
                                     "--target", "sqlite://" + target.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // The name goes into the pattern unescaped, so it must hold no regex metacharacters; letters
    // and hyphens are fine. regex_match covers the whole output, so any additional line fails. The
    // id is 36 characters: 32 hex digits and 4 hyphens.
    std::regex created("Created project \"" + name + "\" \\(id: ([0-9a-f-]{36})\\)\n");
    EXPECT_TRUE(std::regex_match(r.out, m, created)) << r.out;
    return m.size() > 1 ? m[1].str() : "";
  }

  // rfind with position 0 is a prefix test. The newline after the message means the first line
  // must match in full, while further lines may follow it.
  static void ExpectError(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err.rfind("Error: " + message + "\n", 0), 0u) << r.err;
  }

  static TempDir* home_;
  static engine::test::PageHoldFolder* holds_;  // the service's page holds
  static ServiceProcess* service_;
  TempDir work_;
};

TempDir* EndToEnd::home_ = nullptr;
engine::test::PageHoldFolder* EndToEnd::holds_ = nullptr;
ServiceProcess* EndToEnd::service_ = nullptr;

// The service makes its access token at first start, keeps it private, prints
// the dashboard's address with it, and refuses the API without it; the client
// commands find it beside the state.
TEST_F(EndToEnd, ServiceRequiresItsToken) {
  const auto token_path = home_->path() / ".tavrin" / "token";
  const std::string token = service_->Token();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  // Masking with perms::all leaves the nine read, write and execute bits, so this demands exactly
  // 0600: no access for group or others.
  EXPECT_EQ(std::filesystem::status(token_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(service_->OutText().find("Dashboard: " + service_->url() + "/?token=" + token + "\n"), std::string::npos)
      << service_->OutText();
  EXPECT_EQ(service_->ErrText().find(token), std::string::npos) << "the token must stay out of the log";

  // A plain HTTP client adds no token of its own, so the first request shows the refusal and the
  // second, alike but for the header, shows that the header is what opens the API.
  httplib::Client raw("127.0.0.1", service_->port());
  auto r = raw.Get("/api/v1/projects");
  // The result is empty when no response arrived, so it must be tested before it is dereferenced.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = raw.Get("/api/v1/projects", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  EXPECT_EQ(Run({"project", "list"}).status, 0);
  // A client without the token file is refused with the service's reason, also
  // by commands that take any answer.
  TempDir stranger;
  auto refused = RunTavrin({"project", "list", "--server", service_->url()}, stranger.path(), work_.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("401"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("missing or invalid access token"), std::string::npos) << refused.err;
}

TEST_F(EndToEnd, ProjectLifecycle) {
  auto source = ShopSource();
  std::string id = CreateProject("lifecycle", source, work_.path() / "copy.db", {"-d", "first one"});

  auto r = Run({"project", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("   " + id + "  lifecycle "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No active project."), std::string::npos);

  r = Run({"project", "use", "lifecycle"});
  EXPECT_EQ(r.out, "Now using project \"lifecycle\"\n");
  EXPECT_EQ(ReadFile(home_->path() / ".tavrin" / "current_project"), "lifecycle");
  r = Run({"project", "list"});
  EXPECT_NE(r.out.find(" → " + id + "  lifecycle "), std::string::npos) << r.out;

  r = Run({"project", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json shown = Json::parse(r.out);
  EXPECT_EQ(shown.at("id"), id);
  EXPECT_EQ(shown.at("description"), "first one");
  EXPECT_EQ(shown.at("source_config").at("database"), source.string());
  EXPECT_EQ(shown.at("source_config").at("password"), "");
  EXPECT_EQ(shown.at("transfer_config").at("batch_size"), 1000);
  EXPECT_LT(r.out.find("\"created_at\""), r.out.find("\"description\""));

  r = Run({"project", "preflight"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Project:  lifecycle\nStatus:   ready\n\nSource: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  Tables:   4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nTarget: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;

  r = Run({"project", "create", "-n", "lifecycle", "--source", "sqlite://" + source.string(), "--target",
           "sqlite://" + (work_.path() / "b.db").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: server error 409: ", 0), 0u) << r.err;

  r = Run({"project", "delete", "lifecycle"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted project \"lifecycle\"\nCleared active project context.\n");
  EXPECT_EQ(ReadFile(home_->path() / ".tavrin" / "current_project"), "");
  ExpectError(Run({"project", "show"}), "current project context is empty — run 'tavrin project use <name>'");
  ExpectError(Run({"project", "use", "lifecycle"}), "project \"lifecycle\" not found");
  ExpectError(Run({"project", "delete", "lifecycle"}), "project \"lifecycle\" not found");
}

// What a project names is checked when it is made: a SQLite source that does
// not exist and a target folder that does not are said at once, and the usual
// spellings of the other engines are taken.
TEST_F(EndToEnd, ProjectCreationChecksWhatItNames) {
  const auto source = ShopSource();
  const std::string missing = (work_.path() / "nope.db").string();
  const std::string no_folder = (work_.path() / "no-dir" / "copy.db").string();
  struct Case {
    std::string name, source, target;
    std::string error;  // "" when the project is created
  };
  const Case cases[] = {
      {"missing-source", "sqlite://" + missing, "sqlite://" + (work_.path() / "c.db").string(),
       "server error 400: source_config: SQLite file \"" + missing +
           "\" does not exist — check the path (sqlite:/// and an absolute path)"},
      {"missing-folder", "sqlite://" + source.string(), "sqlite://" + no_folder,
       "server error 400: target_config: the folder \"" + (work_.path() / "no-dir").string() +
           "\" of the SQLite target does not exist — create it first, or check the path"},
      {"host-form", "sqlite://data/x.db", "sqlite://" + no_folder,
       "parse --source: invalid connection string: \"data\" after sqlite:// is read as a host — name the file by "
       "its absolute path: sqlite:///path/to/file.db (three slashes)"},
      {"postgresql-spelling", "postgresql://reader@127.0.0.1:1/shop", "sqlite://" + (work_.path() / "p.db").string(), ""},
      {"mysql-native", "root@tcp(127.0.0.1:1)/shop", "sqlite://" + (work_.path() / "m.db").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run({"project", "create", "-n", c.name, "--source", c.source, "--target", c.target});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      ExpectError(r, c.error);
    }
  }
  auto shown = Run({"project", "list", "--json"});
  std::vector<std::string> types;
  for (const auto& p : Json::parse(shown.out)) types.push_back(p["source_config"]["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"postgres", "mysql"})) << shown.out;
  for (const char* name : {"postgresql-spelling", "mysql-native"}) Run({"project", "delete", name});
}

TEST_F(EndToEnd, ProjectUpdateChangesOnlyWhatItIsGiven) {
  const auto source = ShopSource();
  const std::string id = CreateProject("to-change", source, work_.path() / "first.db", {"-d", "kept", "--batch-size", "700"});
  Run({"project", "use", "to-change"});
  const auto second = work_.path() / "second.db";
  auto r = Run({"project", "update", "to-change", "--target", "sqlite://" + second.string(), "--name", "changed",
                "--table-workers", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Updated project \"changed\": name, target_config, transfer_config\nNow using project \"changed\"\n");
  Json shown = Json::parse(Run({"project", "show"}).out);
  EXPECT_EQ(shown["id"], id);
  EXPECT_EQ(shown["description"], "kept");
  EXPECT_EQ(shown["source_config"]["database"], source.string());
  EXPECT_EQ(shown["target_config"]["database"], second.string());
  EXPECT_EQ(shown["transfer_config"]["batch_size"], 700);
  EXPECT_EQ(shown["transfer_config"]["table_workers"], 3);

  ExpectError(Run({"project", "update", "changed"}),
              "nothing to change: give --name, --source, --target, --description, --batch-size or --table-workers");
  ExpectError(Run({"project", "update", "changed", "--source", "sqlite://" + (work_.path() / "typo.db").string()}),
              "server error 400: source_config: SQLite file \"" + (work_.path() / "typo.db").string() +
                  "\" does not exist — check the path (sqlite:/// and an absolute path)");
  ExpectError(Run({"project", "update", "to-change", "-d", "x"}), "project \"to-change\" not found");
  // The copy goes where the project now says.
  ASSERT_EQ(Run({"migrate"}).status, 0);
  EXPECT_EQ(Db(second).Count("orders"), 2500);
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "first.db"));
  Run({"project", "delete", "changed"});
}

TEST_F(EndToEnd, MigrationRunsToCompletionThroughThePanel) {
  auto source = ShopSource();
  auto target = work_.path() / "copy.db";
  CreateProject("complete", source, target, {"--batch-size", "700"});
  // A table that is not there is said before any run is made.
  ExpectError(Run({"migrate", "-p", "complete", "--tables", "ordrs"}),
              "server error 400: tables not found in source: ordrs (did you mean \"orders\"?)");
  ExpectError(Run({"migrate", "-p", "complete", "--status"}),
              "no migrations found for this project — run 'tavrin migrate' to start one");

  auto r = Run({"migrate", "-p", "complete", "--table-workers", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("^Migration started: ([0-9a-f-]{36})\n"))) << r.out;
  std::string migration = m[1].str();
  // Through a pipe the progress comes as plain lines.
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  ✓ order_items: 5,000 rows"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nMigration complete\\. Transferred 8,350 rows in \\d+\\.\\ds\\.\n")))
      << r.out;

  Db copy(target);
  for (auto [table, rows] : {std::pair{"customers", 600}, {"products", 250}, {"orders", 2500}, {"order_items", 5000}})
    EXPECT_EQ(copy.Count(table), rows) << table;

  // Re-attaching to the finished migration shows its last panel at once.
  r = Run({"migrate", "-p", "complete", "--status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Attaching to migration " + migration + "...\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Transferred 8,350 rows"), std::string::npos);

  ExpectError(Run({"migrate", "-p", "complete", "--cancel"}),
              "migration " + migration + " is not running (already finished or never started)");

  // The service records the run's last statistics once the run has ended,
  // which may be just after the panel saw it complete.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    r = Run({"migrate", "-p", "complete", "--history"});
    ASSERT_EQ(r.status, 0) << r.err;
  } while (r.out == "No recorded stats for this migration.\n" && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(r.out.rfind("Migration " + migration + " - ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Elapsed   Phase         Rows"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  complete  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nStart: "), std::string::npos) << r.out;
}

TEST_F(EndToEnd, VerifyAfterTheCopyAndAgainOnItsOwn) {
  auto source = ShopSource();
  auto target = work_.path() / "copy.db";
  CreateProject("verified", source, target);

  auto r = Run({"migrate", "-p", "verified", "--verify"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Verification:\n"), std::string::npos) << r.out;
  // Column widths are left open by matching runs of spaces. The last column is blank for a table
  // that matches.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  order_items +matched +5,000 +5,000 +\n"))) << r.out;

  r = Run({"project", "verify", "verified"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Source and target match.\n")) << r.out;

  // The temporary Db closes at the end of the statement, so the change is committed and the file
  // released before verify reads it.
  Db(target).Exec("UPDATE orders SET note = 'changed' WHERE id = 42");
  r = Run({"project", "verify", "verified"});
  EXPECT_EQ(r.status, 1) << r.out;
  // One changed note leaves both counts at 2,500, so the mismatch must come from comparing
  // content. The report names the id range 1 to 2500 that holds the changed row, not row 42
  // itself.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  orders +mismatch +2,500 +2,500 +rows with id in \\[1, 2500\\] differ")))
      << r.out;
  EXPECT_NE(r.err.find("verification failed: 1 of 4 table(s) differ: orders: rows with id in [1, 2500] differ"),
            std::string::npos)
      << r.err;
}

// The client is stopped while it follows the panel, and the migration goes on
// until it is cancelled. The run is held at its third page, so it is still
// running when the client leaves and when the cancel comes.
TEST_F(EndToEnd, DetachThenCancelARunningMigration) {
  auto source = work_.path() / "events.db";
  {
    Db db(source);
    db.Exec("CREATE TABLE events (id INTEGER PRIMARY KEY, payload TEXT NOT NULL);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
            "INSERT INTO events SELECT i, printf('event %d', i) FROM n;");
  }
  const auto target = work_.path() / "copy.db";
  CreateProject("cancel-me", source, target, {"--batch-size", "50"});
  Run({"project", "use", "cancel-me"});
  holds_->Hold("events", 3);

  std::vector<std::string> args = {"migrate", "--server", service_->url()};
  auto r = RunTavrinUntil(args, home_->path(), work_.path(), [](const RunResult& so_far) {
    return so_far.out.find("Tracking progress") != std::string::npos && holds_->Held("events");
  });
  ASSERT_TRUE(r.interrupted) << r.out << r.err;
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("Detached — the migration goes on in the service"), std::string::npos) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("^Migration started: ([0-9a-f-]{36})\n"))) << r.out << r.err;
  std::string migration = m[1].str();

  r = Run({"migrate", "--cancel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Migration " + migration + " cancelled.\n");
  // Nothing was copied past the hold: the two pages before it, committed.
  EXPECT_EQ(Db(target).Count("events"), 100);
  holds_->Release("events");

  // Following the cancelled run ends at once, saying so, with its own status.
  r = Run({"migrate", "--status"}, std::chrono::seconds(15));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.err, "Error: migration " + migration + " was cancelled\n");

  r = Run({"migrate", "--history"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A service killed under a run: the client following it gives up instead of
// warning forever, the restarted service reports the run interrupted from its
// store, and the resumed run goes on with the first run's start, time and
// finished tables.
TEST_F(EndToEnd, ARestartInterruptsTheRunAndTheResumedRunContinuesIt) {
  TempDir home;
  engine::test::PageHoldFolder holds(home.path() / "holds");
  auto source = work_.path() / "two.db";
  {
    Db db(source);
    db.Exec("CREATE TABLE early (id INTEGER PRIMARY KEY, v TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
            "INSERT INTO early SELECT i, 'x' FROM n;"
            "CREATE TABLE events (id INTEGER PRIMARY KEY, payload TEXT NOT NULL);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
            "INSERT INTO events SELECT i, printf('event %d', i) FROM n;");
  }
  const auto target = work_.path() / "copy.db";
  const std::vector<std::string> with_holds = {"--test-page-holds", holds.path().string()};
  auto service = std::make_unique<ServiceProcess>(home.path(), with_holds);
  ASSERT_TRUE(service->WaitReady()) << service->ErrText();
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--server", service->url()});
    return RunTavrin(args, home.path(), work_.path());
  };
  auto r = run({"project", "create", "-n", "restart", "--source", "sqlite://" + source.string(), "--target",
                "sqlite://" + target.string(), "--batch-size", "50"});
  ASSERT_EQ(r.status, 0) << r.err;
  holds.Hold("events", 3);

  RunResult followed;
  std::thread client([&, args = std::vector<std::string>{"migrate", "-p", "restart", "--table-workers", "2",
                                                         "--server", service->url()}] {
    followed = RunTavrin(args, home.path(), work_.path());
  });
  ASSERT_TRUE(holds.WaitHeld("events"));
  // The migration's record, straight from the API.
  auto record = [&](const std::string& id) {
    httplib::Client api("127.0.0.1", service->port());
    auto got = api.Get("/api/v1/migrations/" + id, {{"Authorization", "Bearer " + service->Token()}});
    return got && got->status == 200 ? Json::parse(got->body) : Json();
  };
  // The small table finishes while the other one holds.
  Json first;
  for (int i = 0; i < 600; ++i) {
    first = Json::parse(run({"migrate", "-p", "restart", "--status", "--json"}).out);
    const auto& details = first["TableDetails"];
    if (details.is_array() && !details.empty() && details[0]["Name"] == "early" && details[0]["Status"] == "done") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(first["TableDetails"][0]["Status"], "done") << first.dump();
  const std::string id = first["MigrationID"];
  const Json started = record(id)["started_at"];
  ASSERT_TRUE(started.is_string());

  service->Kill();
  client.join();
  EXPECT_EQ(followed.status, 4) << followed.out << followed.err;
  EXPECT_EQ(followed.err.rfind("Error: lost the service: ", 0), 0u) << followed.err;

  holds.ForgetKilledHold("events");
  holds.Release("events");
  service = std::make_unique<ServiceProcess>(home.path(), with_holds);
  ASSERT_TRUE(service->WaitReady()) << service->ErrText();
  r = run({"migrate", "-p", "restart", "--status"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("was interrupted by a restart of the service — `tavrin migrate --resume` continues it"),
            std::string::npos)
      << r.err;

  r = run({"migrate", "-p", "restart", "--resume"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  early +120"))) << r.out;
  Json after = Json::parse(run({"migrate", "-p", "restart", "--status", "--json"}).out);
  EXPECT_EQ(record(id)["started_at"], started) << "the first start is kept";
  EXPECT_EQ(after["StartedAt"], started);
  for (const auto& d : after["TableDetails"]) EXPECT_EQ(d["Status"], "done") << d.dump();
  EXPECT_EQ(Db(target).Count("early"), 120);
  EXPECT_EQ(Db(target).Count("events"), 1000);
}

TEST_F(EndToEnd, SupportBundleIsSaved) {
  CreateProject("bundle", ShopSource(), work_.path() / "copy.db");
  auto r = Run({"support-bundle", "bundle"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // The first group is the full path and the second the bare file name, with eight digits, a
  // hyphen and six digits in it.
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex("Support bundle saved to: (.*/(tavrin-support-bundle-\\d{8}-\\d{6}\\.tar\\.gz)) \\((.*)\\)\n")))
      << r.out;
  // Reading the bare name under work_ shows that the default output goes to the directory the
  // command was run with.
  std::string bytes = ReadFile(work_.path() / m[2].str());
  // The size is asserted first because the next lines index the first two bytes.
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);  // gzip
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  EXPECT_NE(r.out.find("\nBundle contents:\n  - system.json"), std::string::npos);

  // A relative name given with -o is reported back as a full path under the same directory.
  r = Run({"support-bundle", "bundle", "-o", "named.tar.gz"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Support bundle saved to: " + (work_.path() / "named.tar.gz").string() + " ("),
            std::string::npos)
      << r.out;
  ExpectError(Run({"support-bundle", "nobody"}), "project \"nobody\" not found");
}

// A MongoDB source from analysis to migration, through the commands a user
// types: the analysis stream (no spinner off a terminal), an override, the
// plan as shown, the migration by the plan, and the reset.
TEST_F(EndToEnd, MongoAnalyzeReviewAndMigrate) {
  TAVRIN_REQUIRE_MONGO();
  clients::mongo::testing::TestDatabase mongo;
  ASSERT_TRUE(mongo.error().empty()) << mongo.error();
  mongo.Insert("users", {R"({"name": "ada", "age": 36, "addr": {"city": "London", "zip": "N1"}})",
                         R"({"name": "bob", "addr": {"city": "Paris"}, "tags": ["x", "y"]})"});
  const auto target = work_.path() / "users.db";
  auto r = Run({"project", "create", "--name", "docs", "--source", mongo.url(), "--target", "sqlite://" + target.string()});
  ASSERT_EQ(r.status, 0) << r.err;

  r = Run({"project", "analyze", "docs"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Collection: users\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Analyzed 1 collection(s)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no spinner off a terminal";
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  r = Run({"project", "schema", "docs", "--set", "users.addr=flatten", "--set", "users.age=bigint"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Override applied: users.addr = flatten\nOverride applied: users.age = bigint\n");
  r = Run({"project", "schema", "docs", "--collection", "users"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("flatten"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("addr_city"), std::string::npos) << r.out;

  r = Run({"migrate", "-p", "docs"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Db copy(target);
  EXPECT_EQ(copy.Column("SELECT name || ' ' || coalesce(age, '-') || ' ' || addr_city || ' ' || coalesce(addr_zip, '-') "
                        "FROM users ORDER BY name"),
            (std::vector<std::string>{"ada 36 London N1", "bob - Paris -"}));
  // The array went to its own JSON column; nothing was left over for the extra column.
  EXPECT_EQ(copy.Column("SELECT coalesce(tags, '-') || ' ' || coalesce(_extra, '-') FROM users ORDER BY name"),
            (std::vector<std::string>{"- -", R"(["x","y"] -)"}));

  // The copy compared document by document, and a difference found.
  r = Run({"project", "verify", "docs"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("Source and target match.\n")) << r.out;
  copy.Exec("UPDATE users SET addr_city = 'Rome' WHERE name = 'bob'");
  r = Run({"project", "verify", "docs"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("users: rows differ (source 2 rows, target 2 rows)"), std::string::npos) << r.err;

  r = Run({"project", "schema", "docs", "--reset"});
  EXPECT_EQ(r.out, "All schema plans wiped. Run 'project analyze' to re-analyze.\n");
  r = Run({"project", "schema", "docs"});
  EXPECT_EQ(r.out, "No schema plan found. Run 'project analyze' first.\n");
}

// A collection whose analysis line is larger than any fixed line buffer, a
// misspelled strategy, a pattern override, and the plan moved to another
// project as a file.
TEST_F(EndToEnd, MongoWideCollectionAndPlanFiles) {
  TAVRIN_REQUIRE_MONGO();
  clients::mongo::testing::TestDatabase mongo;
  ASSERT_TRUE(mongo.error().empty()) << mongo.error();
  std::string wide = "{";
  for (int i = 0; i < 300; ++i) wide += (i ? ", " : "") + std::string("\"field_") + std::to_string(i) + "\": " + std::to_string(i);
  wide += R"(, "details": {"color": "red", "size": 3}})";
  mongo.Insert("wide", {wide});
  mongo.Insert("zlast", {R"({"x": 1})"});
  const auto target = work_.path() / "wide.db";
  ASSERT_EQ(Run({"project", "create", "--name", "wide", "--source", mongo.url(), "--target", "sqlite://" + target.string()}).status, 0);

  auto r = Run({"project", "analyze", "wide"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Collection: wide\n"), std::string::npos);
  EXPECT_NE(r.out.find("Collection: zlast\n"), std::string::npos) << "the collection after the wide one has its plan";
  EXPECT_NE(r.out.find("SQLite Type"), std::string::npos) << r.out.substr(0, 400);
  EXPECT_NE(r.out.find("Analyzed 2 collection(s)\n"), std::string::npos);

  ExpectError(Run({"project", "schema", "wide", "--set", "wide.details=flaten"}),
              "server error 400: invalid type: \"flaten\" (neither a known type nor a strategy: direct, as_jsonb, "
              "flatten, child_table, skip)");
  ExpectError(Run({"project", "schema", "wide", "--set", "wide.nothere=skip"}),
              "server error 400: unknown field \"nothere\" of collection \"wide\"");
  r = Run({"project", "schema", "wide", "--set", "wide.field_1*=skip", "--set", "wide.details=flatten"});
  ASSERT_EQ(r.status, 0) << r.err;

  const auto file = work_.path() / "plan.json";
  r = Run({"project", "schema", "wide", "--export", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Schema plan exported to " + file.string() + " (2 collection(s), 306 field(s)).\n");
  const Json exported = Json::parse(ReadFile(file));
  EXPECT_EQ(exported["tables"][0]["name"], "wide");

  ASSERT_EQ(Run({"project", "create", "--name", "wide2", "--source", mongo.url(), "--target",
                 "sqlite://" + (work_.path() / "wide2.db").string()}).status, 0);
  r = Run({"project", "schema", "wide2", "--import", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Schema plan imported from " + file.string() + ": 2 collection(s), 306 field(s).\n");
  r = Run({"migrate", "-p", "wide2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Db copy(work_.path() / "wide2.db");
  // _id, 189 fields (field_1, field_10..19 and field_100..199 were skipped),
  // details flattened into two, and _extra.
  EXPECT_EQ(copy.Column("SELECT count(*) FROM pragma_table_info('wide')"), (std::vector<std::string>{"193"}));
  EXPECT_EQ(copy.Column("SELECT details_color || details_size || field_299 FROM wide"),
            (std::vector<std::string>{"red3299"}));
}

TEST(Server, LogsToStandardErrorAndAppendsJSONToTheLogFile) {
  TempDir home;
  auto log = home.path() / "server.log";
  std::ofstream(log) << "{\"msg\":\"from an earlier run\"}\n";
  {
    ServiceProcess svc(home.path(), {"--log-file", log.string(), "--log-level", "DEBUG"});
    ASSERT_TRUE(svc.WaitReady()) << svc.ErrText();
    EXPECT_NE(svc.ErrText().find("msg=server.init"), std::string::npos) << svc.ErrText();
  }
  std::string text = ReadFile(log);
  EXPECT_EQ(text.rfind("{\"msg\":\"from an earlier run\"}\n", 0), 0u);
  bool saw_init = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line);
    if (j.value("msg", "") == "server.init") {
      saw_init = true;
      EXPECT_EQ(j.at("log_level"), "DEBUG");
      EXPECT_EQ(j.at("log_file"), log.string());
      EXPECT_EQ(j.at("state"), (home.path() / ".tavrin" / "state.db").string());
    }
  }
  EXPECT_TRUE(saw_init) << text;
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".tavrin" / "state.db"));

  // A log file that cannot be opened costs a warning, not the service.
  TempDir other;
  auto missing = other.path() / "no" / "such" / "dir.log";
  ServiceProcess svc(other.path(), {"--log-file", missing.string()});
  ASSERT_TRUE(svc.WaitReady()) << svc.ErrText();
  EXPECT_NE(svc.ErrText().find("level=WARN msg=\"could not open log file, logging to stderr only\""), std::string::npos)
      << svc.ErrText();
}

}  // namespace
}  // namespace tavrin::testing
