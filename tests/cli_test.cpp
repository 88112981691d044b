// The client side of `tavrin` run as a user would, without the real service:
// help and argument errors, an unreachable service, and canned service replies
// that the real service gives only in rare situations (errors, failures, odd
// headers).
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "tests/fake_service.h"
#include "tests/harness.h"

namespace tavrin::testing {
namespace {

using json::Json;

class CommandLine : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args) { return RunTavrin(args, home_.path(), work_.path()); }
  // Runs a client command against the fake service.
  RunResult RunAt(const FakeService& svc, std::vector<std::string> args) {
    args.push_back("--server");
    args.push_back(svc.url());
    return Run(std::move(args));
  }
  void SetContext(const std::string& content) {
    std::filesystem::create_directories(home_.path() / ".tavrin");
    std::ofstream(home_.path() / ".tavrin" / "current_project") << content;
  }
  std::string Context() { return ReadFile(home_.path() / ".tavrin" / "current_project"); }

  // A failure shows "Error: <msg>" once, and nothing else, on standard error.
  static void ExpectFailure(const RunResult& r, const std::string& message, int status = 1) {
    EXPECT_EQ(r.status, status) << r.out << r.err;
    EXPECT_EQ(r.err, "Error: " + message + "\n");
  }

  static void Projects(FakeService& svc) {
    svc.OnJSON("GET", "/api/v1/projects", 200,
               R"([{"id":"p1","name":"shop","description":"","created_at":"2026-03-14T09:30:15.5+02:00",
                    "source_config":{"type":"sqlite","password":"","dsn":"sqlite:///a.db"},"b_key":"<&>"},
                   {"id":"p2","name":"Shop","description":"","created_at":"2026-03-15T23:59:00Z"}])");
  }

  TempDir home_, work_;
};

TEST_F(CommandLine, HelpVersionAndLocalCommands) {
  auto r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "tavrin version 0.5.0\n");

  r = Run({"version", "extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Tavrin v0\\.5\\.0 \\(commit \\S+, built \\S+\\)\n"))) << r.out;
  r = Run({"version", "--json"});
  EXPECT_EQ(Json::parse(r.out).at("version"), "0.5.0");
  EXPECT_TRUE(Json::parse(r.out).contains("commit"));

  r = Run({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Supported adapters:\n  postgres\n  mysql\n  sqlite\n  mongodb (source only)\n");
  r = Run({"list", "--output", "json"});
  EXPECT_EQ(Json::parse(r.out).at(3), Json::parse(R"({"name":"mongodb","source":true,"target":false})"));

  struct HelpCase {
    std::vector<std::string> args;
    std::vector<std::string> shows;
  };
  const HelpCase cases[] = {
      {{}, {"Tavrin migrates data between any supported databases.", "support-bundle", "--server string"}},
      {{"project"}, {"Manage migration projects", "preflight", "analyze"}},
      {{"help", "migrate"},
       {"Start a migration for the active project (set via 'tavrin project use') or --project.",
        "-p, --project string", "--segment-workers int", "(default 1)", "--async-pipeline"}},
      {{"server", "--help"}, {"--addr string", "(default \"127.0.0.1:8080\")", "--log-level string"}},
      {{"project", "schema", "-h"}, {"--set stringArray", "--reset", "--collection string"}},
      {{"project", "analyze", "--help"}, {"--sample-threshold int64", "--sample-pct float64", "--ai"}},
      {{"project", "create", "-h"}, {"-n, --name string", "-d, --description string", "(default 1000)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& s : c.shows) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  }
}

// The manual and the completions come from the command tree, so they name
// every command and flag the binary has; each shell completes with its script.
TEST_F(CommandLine, ManualAndCompletionsFollowTheTree) {
  auto man = Run({"man"});
  ASSERT_EQ(man.status, 0) << man.err;
  for (const char* want : {".TH TAVRIN 1", ".SS \"tavrin migrate\"", ".SS \"tavrin project use <name>\"",
                           ".B \\-\\-status", ".SS \"tavrin completion <shell>\"", ".SH EXIT STATUS"})
    EXPECT_NE(man.out.find(want), std::string::npos) << want;
  EXPECT_EQ(Run({"--help"}).out.find("man "), std::string::npos) << "the manual's own command stays out of help";

  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto r = Run({"completion", shell});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ofstream(work_.path() / shell) << r.out;
  }
  ExpectFailure(Run({"completion", "ksh"}), "no completion for shell \"ksh\": bash, zsh or fish");

  // What each shell offers after "tavrin project cr" and "tavrin migrate --st",
  // from a runner given the line to complete as its first argument.
  struct Case {
    const char* shell;
    const char* runner;
  };
  const Case cases[] = {
      {"bash", "source ./bash; COMP_WORDS=($1); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _tavrin; echo \"${COMPREPLY[@]}\"\n"},
      // zsh filters the candidates by what was typed itself; a stand-in compadd lists them.
      {"zsh", "compadd() { shift; print -- \"$@\"; }; words=(${=1}); CURRENT=${#words}; source ./zsh\n"},
      {"fish", "source ./fish; complete -C \"$argv[1]\" | cut -f1 | string join ' '\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    if (std::system((std::string("command -v ") + c.shell + " >/dev/null").c_str()) != 0) {
      ADD_FAILURE() << c.shell << " is not installed (scripts/deps installs it)";
      continue;
    }
    std::ofstream(work_.path() / (std::string(c.shell) + ".runner")) << c.runner;
    auto complete = [&](const std::string& line) {
      std::string cmd = "cd '" + work_.path().string() + "' && " + c.shell + " ./" + c.shell + ".runner '" + line + "'";
      std::string out;
      if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
      }
      return out;
    };
    EXPECT_NE(complete("tavrin project cr").find("create"), std::string::npos);
    std::string flags = complete("tavrin migrate --st");
    EXPECT_NE(flags.find("--status"), std::string::npos) << flags;
    EXPECT_EQ(flags.find("--name"), std::string::npos) << "another command's flag:\n" << flags;
  }
}

TEST_F(CommandLine, ArgumentAndFlagErrors) {
  FakeService svc;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"nonsense"}, "unknown command \"nonsense\" for \"tavrin\""},
      {{"migrat"}, "unknown command \"migrat\" for \"tavrin\" — did you mean \"migrate\"?"},
      {{"project", "nonsense"}, "unknown command \"nonsense\" for \"tavrin project\""},
      {{"project", "creat"}, "unknown command \"creat\" for \"tavrin project\" — did you mean \"create\"?"},
      {{"project", "Lst"}, "unknown command \"Lst\" for \"tavrin project\" — did you mean \"list\"?"},
      {{"help", "suport-bundle"}, "unknown help topic \"suport-bundle\" — did you mean \"support-bundle\"?"},
      {{"project", "list", "--output", "yaml"}, "--output must be text or json (got \"yaml\")"},
      {{"project", "use"}, "accepts 1 arg(s), received 0"},
      {{"project", "delete", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"project", "preflight", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"support-bundle", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"project", "create", "--name", "x", "--source", "sqlite:///a.db"}, "--name, --source, and --target are required"},
      {{"migrate", "--recreate-schema", "--truncate", "--status"}, "--recreate-schema and --truncate are mutually exclusive"},
      {{"migrate", "--bogus"}, "unknown flag: --bogus"},
      {{"project", "list", "-q"}, "unknown shorthand flag: 'q' in -q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ExpectFailure(RunAt(svc, c.args), c.message);
  }
  EXPECT_TRUE(svc.Seen().empty()) << "argument errors must not reach the service";

  auto r = RunAt(svc, {"project", "create", "--batch-size", "many"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

TEST_F(CommandLine, UnreachableServiceFailsEveryClientCommand) {
  std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  SetContext("shop");
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  };
  const Case cases[] = {
      {{"project", "list"}, "API request failed: Get \"" + dead + "/api/v1/projects\": "},
      {{"project", "show"}, "API request failed: "},
      {{"project", "delete", "shop"}, "API request failed: "},
      {{"project", "use", "shop"}, "list projects: Get \"" + dead + "/api/v1/projects\": "},
      {{"project", "preflight"}, "list projects: "},
      {{"migrate"}, "list projects: "},
      {{"migrate", "--history"}, "list projects: "},
      {{"support-bundle"}, "list projects: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto args = c.args;
    args.insert(args.end(), {"--server", dead});
    auto r = Run(args);
    EXPECT_EQ(r.status, 4) << "a service that does not answer has its own exit status";
    EXPECT_EQ(r.err.rfind("Error: " + c.prefix, 0), 0u) << r.err;
  }
  EXPECT_EQ(Context(), "shop") << "failures leave the context file alone";

  // A base URL that is not an HTTP URL fails the same way, without crashing.
  auto r = Run({"project", "list", "--server", "localhost:8080"});
  ExpectFailure(r, "API request failed: Get \"localhost:8080/api/v1/projects\": unsupported protocol scheme \"localhost\"");
  EXPECT_EQ(r.status, 1) << "a wrong address is a mistake, not an absent service";
}

TEST_F(CommandLine, ContextFileSelectsTheActiveProject) {
  FakeService svc;
  Projects(svc);

  ExpectFailure(RunAt(svc, {"project", "show"}),
                "no project selected — run 'tavrin project use <name>' or pass --project");
  SetContext("");
  ExpectFailure(RunAt(svc, {"project", "show"}), "current project context is empty — run 'tavrin project use <name>'");
  SetContext(" \n\t");
  ExpectFailure(RunAt(svc, {"project", "show"}), "current project context is empty — run 'tavrin project use <name>'");
  // Something that is not a readable file counts as no selection.
  std::filesystem::remove(home_.path() / ".tavrin" / "current_project");
  std::filesystem::create_directory(home_.path() / ".tavrin" / "current_project");
  ExpectFailure(RunAt(svc, {"migrate"}), "no project selected — run 'tavrin project use <name>' or pass --project");
  std::filesystem::remove(home_.path() / ".tavrin" / "current_project");

  SetContext("  shop \n");
  auto r = RunAt(svc, {"project", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Keys in ascending order, two-space indent, <, > and & escaped.
  EXPECT_EQ(r.out, R"({
  "b_key": "\u003c\u0026\u003e",
  "created_at": "2026-03-14T09:30:15.5+02:00",
  "description": "",
  "id": "p1",
  "name": "shop",
  "source_config": {
    "dsn": "sqlite:///a.db",
    "password": "",
    "type": "sqlite"
  }
}
)");

  // Names match exactly: "SHOP" is neither "shop" nor "Shop".
  SetContext("SHOP");
  ExpectFailure(RunAt(svc, {"project", "show"}), "project \"SHOP\" not found");
  ExpectFailure(RunAt(svc, {"project", "use", "SHOP"}), "project \"SHOP\" not found");
  EXPECT_EQ(Context(), "SHOP");

  r = RunAt(svc, {"project", "use", "Shop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Now using project \"Shop\"\n");
  EXPECT_EQ(Context(), "Shop");
}

TEST_F(CommandLine, ProjectCreateSendsParsedConnections) {
  FakeService svc;
  svc.OnJSON("POST", "/api/v1/projects", 201, R"({"id":"p9","name":"shop"})");
  auto r = RunAt(svc, {"project", "create", "-n", "shop", "--source", "sqlite:///data/src.db", "--target",
                       "postgres://app:p%40ss@db.local:6543/sales?sslmode=require", "-d", "nightly copy",
                       "--batch-size", "250"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Created project \"shop\" (id: p9)\n");
  ASSERT_EQ(svc.Seen().size(), 1u);
  EXPECT_EQ(svc.Seen()[0].content_type, "application/json");
  Json body = Json::parse(svc.Seen()[0].body);
  EXPECT_EQ(body.at("name"), "shop");
  EXPECT_EQ(body.at("description"), "nightly copy");
  EXPECT_EQ(body.at("source_config"), Json::parse(R"({"type":"sqlite","host":"","port":0,"database":"/data/src.db",
      "username":"","password":"","ssl_mode":"","dsn":"/data/src.db"})"));
  const Json& target = body.at("target_config");
  EXPECT_EQ(target.at("host"), "db.local");
  EXPECT_EQ(target.at("port"), 6543);
  EXPECT_EQ(target.at("password"), "p@ss");
  EXPECT_EQ(target.at("ssl_mode"), "require");
  const Json& transfer = body.at("transfer_config");
  EXPECT_EQ(transfer.at("batch_size"), 250);
  EXPECT_EQ(transfer.at("table_workers"), 1);
  EXPECT_EQ(transfer.at("segment_workers"), 0);
  EXPECT_EQ(transfer.at("on_error"), "abort");
  EXPECT_TRUE(transfer.at("tables").is_null());

  // A malformed connection string stops the command before any request.
  ExpectFailure(RunAt(svc, {"project", "create", "-n", "x", "--source", "sqlite:///a.db", "--target",
                            "sqlite://data/x.db"}),
                "parse --target: invalid connection string: \"data\" after sqlite:// is read as a host — name the "
                "file by its absolute path: sqlite:///path/to/file.db (three slashes)");
  ExpectFailure(RunAt(svc, {"project", "create", "-n", "x", "--source", "nosuch://h", "--target", "also://bad"}),
                "parse --source: unknown scheme \"nosuch\" in connection string");
  EXPECT_EQ(svc.Seen().size(), 1u);

  svc.OnJSON("POST", "/api/v1/projects", 500, R"({"error":"create project: UNIQUE constraint failed: projects.name"})");
  ExpectFailure(RunAt(svc, {"project", "create", "-n", "shop", "--source", "sqlite:///a.db", "--target", "sqlite:///b.db"}),
                "server error 500: create project: UNIQUE constraint failed: projects.name");
}

TEST_F(CommandLine, ProjectListLayout) {
  FakeService svc;
  Projects(svc);
  SetContext("Shop");
  auto r = RunAt(svc, {"project", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "     ID                                    Name                  Created\n" + std::string(77, '-') +
                       "\n"
                       "   p1                                    shop                  2026-03-14 09:30\n"
                       " → p2                                    Shop                  2026-03-15 23:59\n");

  SetContext("gone");
  r = RunAt(svc, {"project", "list"});
  EXPECT_EQ(r.out.find("→"), std::string::npos);
  EXPECT_EQ(r.out.find("No active project"), std::string::npos);

  std::filesystem::remove(home_.path() / ".tavrin" / "current_project");
  r = RunAt(svc, {"project", "list"});
  EXPECT_NE(r.out.find("\nNo active project. Run 'tavrin project use <name>' to set one.\n"), std::string::npos);

  FakeService empty;
  empty.OnJSON("GET", "/api/v1/projects", 200, "[]");
  SetContext("gone");
  r = RunAt(empty, {"project", "list"});
  EXPECT_EQ(r.out, "No projects found.\n\nActive project context: gone (not found)\n");
}

TEST_F(CommandLine, ServiceErrorsAreReported) {
  FakeService svc;
  Projects(svc);
  svc.OnJSON("DELETE", "/api/v1/projects/p1", 500, R"({"error":"delete project: database is locked"})");
  svc.On("DELETE", "/api/v1/projects/p2", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content("bad gateway", "text/plain");
  });
  SetContext("shop");
  ExpectFailure(RunAt(svc, {"project", "delete", "shop"}), "server error 500: delete project: database is locked");
  ExpectFailure(RunAt(svc, {"project", "delete", "Shop"}), "server error 502: <nil>");
  EXPECT_EQ(Context(), "shop");

  FakeService broken;
  broken.OnJSON("GET", "/api/v1/projects", 500, R"({"error":"list projects: disk I/O error"})");
  auto r = RunAt(broken, {"project", "use", "shop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: decode projects: ", 0), 0u) << r.err;

  // The base and the path are joined as they are.
  r = Run({"project", "list", "--server", svc.url() + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(svc.Seen().back().path, "//api/v1/projects");
}

TEST_F(CommandLine, PreflightReport) {
  FakeService svc;
  Projects(svc);
  svc.OnJSON("POST", "/api/v1/projects/p1/preflight", 200, R"({
      "source": {"can_read": true, "can_write": false, "can_create_table": false,
                 "errors": ["write probe: read-only"]},
      "target": null,
      "source_info": {"type": "sqlite", "version": "3.40.1", "host": "", "database": "/a.db", "tables": 3,
                      "size_human": "12.0 KB"},
      "status": "ready"})");
  svc.OnJSON("POST", "/api/v1/projects/p2/preflight", 200, R"({
      "source": {"can_read": false, "can_write": false, "can_create_table": false,
                 "errors": ["dial: connection refused — check that the host and port are correct and the server is running"]},
      "target": {"can_read": true, "can_write": true, "can_create_table": true},
      "target_info": {"type": "postgres", "version": "15.4", "host": "db", "database": "x", "tables": 0, "ssl": "off"},
      "status": "failed"})");

  auto r = RunAt(svc, {"project", "preflight", "shop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Project:  shop\nStatus:   ready\n\nSource: sqlite 3.40.1\n  Database: /a.db\n  Tables:   3\n"
            "  Size:     12.0 KB\n  Permissions:\n    can_read:         true\n    can_write:        false\n"
            "    can_create_table: false\n  ERROR: write probe: read-only\n");
  auto seen = svc.Seen().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.content_type, "application/json");

  r = RunAt(svc, {"migrate", "--preflight", "-p", "Shop"});
  ExpectFailure(r, "preflight check failed — fix the errors above before migrating");
  EXPECT_EQ(r.out,
            "Project:  Shop\nStatus:   failed\n\nSource:\n  Permissions:\n    can_read:         false\n"
            "    can_write:        false\n    can_create_table: false\n"
            "  ERROR: dial: connection refused — check that the host and port are correct and the server is running\n"
            "\nTarget: postgres 15.4\n  Host:     db\n  Database: x\n  Tables:   0\n  SSL:      off\n"
            "  Permissions:\n    can_read:         true\n    can_write:        true\n    can_create_table: true\n");

  FakeService gone;
  Projects(gone);
  gone.OnJSON("POST", "/api/v1/projects/p1/preflight", 404, R"({"error":"project not found"})");
  r = RunAt(gone, {"project", "preflight", "shop"});
  ExpectFailure(r, "preflight failed: project not found");
  EXPECT_EQ(r.out, "");
}

// Serves the snapshots in `phases` one per poll, the last one from then on.
void ServeSnapshots(FakeService& svc, const std::string& path, std::vector<Json> snapshots) {
  auto calls = std::make_shared<size_t>(0);
  svc.On("GET", path, [calls, snapshots](const httplib::Request&, httplib::Response& res) {
    const Json& s = snapshots[std::min(*calls, snapshots.size() - 1)];
    ++*calls;
    res.set_content(s.dump() + "\n", "application/json");
  });
}

Json Snapshot(const std::string& phase, int64_t done, std::vector<std::string> errors = {}) {
  Json s = {{"MigrationID", "m1"},
            {"Phase", phase},
            {"ElapsedSeconds", 2.04},
            {"Config", {{"batch_size", 500}, {"table_workers", 1}, {"segment_workers", 1}}},
            {"Rows", {{"Total", 1500}, {"Transferred", done}, {"RatePerSecond", 750.0}, {"ReadRate", 0}, {"WriteRate", 0}}},
            {"TableDetails", Json::array({{{"Name", "orders"}, {"Status", done == 1500 ? "done" : "in_progress"},
                                           {"Transferred", done}, {"Total", 1500}, {"Error", ""}}})},
            {"Errors", errors}};
  return s;
}

TEST_F(CommandLine, MigrateStartsAndFollowsThePanel) {
  FakeService svc;
  Projects(svc);
  svc.OnJSON("POST", "/api/v1/projects/p1/migrations", 201, R"({"id":"m1","project_id":"p1","status":"pending"})");
  svc.OnJSON("GET", "/api/v1/migrations/m1", 200,
             R"({"id":"m1","status":"completed","schema_warnings":["trigger \"t\" of table \"orders\" is not carried: )"
             R"(triggers are copied only between databases of the same engine","function \"f\" is not carried"]})");
  Json done = Snapshot("complete", 1500);
  done["TableDetails"][0]["Seconds"] = 1.25;
  done["TableDetails"][0]["ValuesChanged"] = 3;
  done["Phases"] = Json::parse(R"([{"Name":"schema","Seconds":0.05},{"Name":"in_progress","Seconds":1.9}])");
  ServeSnapshots(svc, "/api/v1/migrations/m1/stats", {Snapshot("in_progress", 500), done});
  SetContext("shop");

  // On a terminal: the panel, redrawn in place.
  auto r = RunTavrinOnTerminal({"migrate", "--tables", "orders, ,public.customers ,", "--segment-workers", "3",
                                "--bulk-copy", "--server", svc.url()},
                               home_.path(), work_.path());
  EXPECT_EQ(r.status, 0) << r.out;
  Json body;
  for (const auto& seen : svc.Seen())
    if (seen.method == "POST") body = Json::parse(seen.body);
  EXPECT_EQ(body, Json::parse(R"({"recreate_schema": false, "truncate": false, "table_workers": 1,
      "segment_workers": 3, "offset_fallback": false, "bulk_copy": true,
      "tables": ["orders", "public.customers"], "accurate_counts": false, "async_pipeline": false})"));
  std::string panel1 =
      "\033[2KPhase: in_progress     Elapsed: 2s  ETA: 0s\r\n"
      "\033[2KRows:  500 / 1,500   Rate: 750/s\r\n"
      "\033[2KBatch: 500 rows   Table workers: 1   Segment workers: 1\r\n";
  EXPECT_EQ(r.out.rfind("Migration started: m1\r\nTracking progress (Ctrl+C to detach)...\r\n" + panel1, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\033[2K  ●  orders                          500 / 1,500 rows  (33%)\r\n\033[5A\033[2KPhase: complete"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\033[2K  ✓  orders                          1,500 rows, 3 values changed\r\n"), std::string::npos);
  // The closing report: per table its rows, time and changed values, per phase its time, what stayed behind.
  EXPECT_TRUE(r.out.ends_with("\r\nMigration complete. Transferred 1,500 rows in 2.0s.\r\n\r\n"
                              "  Table           Rows      Time  Changed values\r\n"
                              "  orders         1,500      1.2s  3\r\n"
                              "  (values written other than as read: the service log names the columns)\r\n"
                              "\r\nPhases: schema 0.1s, rows 1.9s\r\n"
                              // Then what the run could not carry, from its record.
                              "Not carried to the target (2):\r\n"
                              "  - trigger \"t\" of table \"orders\" is not carried: triggers are copied only between "
                              "databases of the same engine\r\n"
                              "  - function \"f\" is not carried\r\n"))
      << r.out;

  // Through a pipe: plain lines, no control codes.
  ServeSnapshots(svc, "/api/v1/migrations/m1/stats", {Snapshot("schema", 0), Snapshot("in_progress", 500), done});
  r = RunAt(svc, {"migrate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("Migration started: m1\nTracking progress (Ctrl+C to detach)...\n"
                        "phase: schema\nphase: in_progress\n  in_progress: 500 / 1,500 rows (33%), 750/s\n"
                        "phase: complete\n  ✓ orders: 1,500 rows in 1.2s, 3 values changed\n\n"
                        "Migration complete. Transferred 1,500 rows in 2.0s.\n",
                        0),
            0u)
      << r.out;
}

TEST_F(CommandLine, MigrateReportsFailures) {
  FakeService svc;
  Projects(svc);
  svc.OnJSON("POST", "/api/v1/projects/p1/migrations", 201, R"({"id":"m1"})");
  ServeSnapshots(svc, "/api/v1/migrations/m1/stats", {Snapshot("failed", 500, {"copy orders: disk full", "second"})});
  svc.OnJSON("POST", "/api/v1/projects/p2/migrations", 409,
             R"({"error":"migration m0 is already in_progress for this project — follow it with 'tavrin migrate --status' or stop it with 'tavrin migrate --cancel'"})");

  auto r = RunAt(svc, {"migrate", "-p", "shop", "--batch-size", "500", "--tables", ",,,"});
  ExpectFailure(r, "migration failed: copy orders: disk full; second");
  EXPECT_TRUE(r.out.ends_with("  ERROR: copy orders: disk full\n  ERROR: second\n")) << r.out;
  Json body = Json::parse(svc.Seen()[1].body);
  EXPECT_EQ(body.at("batch_size"), 500);
  EXPECT_FALSE(body.contains("tables"));

  ExpectFailure(RunAt(svc, {"migrate", "-p", "Shop"}),
                "server error 409: migration m0 is already in_progress for this project — follow it with 'tavrin "
                "migrate --status' or stop it with 'tavrin migrate --cancel'");
  ExpectFailure(RunAt(svc, {"migrate", "-p", "nope"}), "project \"nope\" not found");
}

// The follow loop ends however the run does, and says how, with an exit
// status a script can tell apart.
TEST_F(CommandLine, FollowingEndsWithTheRunsOutcome) {
  struct Case {
    const char* name;
    int stats_status;  // 200: the snapshot below; 404: the service has no statistics of the run
    Json snapshot;
    std::string record;
    int exit_status;
    std::string error;  // "" for success
    std::string out_tail;
  };
  const Case cases[] = {
      {"cancelled while the collector still said in_progress", 404, Json(),
       R"({"id":"m1","status":"failed","error":"cancelled by user"})", 3, "migration m1 was cancelled", ""},
      {"failed with the cancel text", 200, Snapshot("failed", 500, {"cancelled by user"}),
       R"({"id":"m1","status":"failed","error":"cancelled by user"})", 3, "migration m1 was cancelled",
       "  ERROR: cancelled by user\n"},
      {"interrupted by a restart", 404, Json(),
       R"({"id":"m1","status":"failed","error":"interrupted by server restart"})", 4,
       "migration m1 was interrupted by a restart of the service — `tavrin migrate --resume` continues it from its "
       "last checkpoints",
       ""},
      {"paused when the service restarted", 404, Json(), R"({"id":"m1","status":"paused"})", 4,
       "migration m1 is paused and no run of it is going on in the service (it was restarted) — `tavrin migrate "
       "--resume` continues it",
       ""},
      {"completed, known from its record only", 404, Json(), R"({"id":"m1","status":"completed"})", 0, "",
       "\nMigration m1 completed.\n"},
      // After a restart the service answers the statistics from its store.
      {"paused, known from the store", 200, [] {
         Json s = Snapshot("paused", 500);
         s["FromStore"] = true;
         return s;
       }(),
       R"({"id":"m1","status":"paused"})", 4,
       "migration m1 is paused and no run of it is going on in the service (it was restarted) — `tavrin migrate "
       "--resume` continues it",
       "phase: paused\n  paused: 500 / 1,500 rows (33%), 750/s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    Projects(svc);
    svc.OnJSON("GET", "/api/v1/projects/p1/migrations", 200, R"([{"id":"m1"}])");
    svc.OnJSON("GET", "/api/v1/migrations/m1", 200, c.record);
    if (c.stats_status == 200)
      ServeSnapshots(svc, "/api/v1/migrations/m1/stats", {c.snapshot});
    else
      svc.OnJSON("GET", "/api/v1/migrations/m1/stats", 404, R"({"error":"no stats collector for migration"})");
    auto r = RunAt(svc, {"migrate", "-p", "shop", "--status"});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      ExpectFailure(r, c.error, c.exit_status);
    }
    EXPECT_TRUE(r.out.ends_with(c.out_tail)) << r.out;
  }
}

TEST_F(CommandLine, FollowingGivesUpOnALostService) {
  auto svc = std::make_unique<FakeService>();
  Projects(*svc);
  svc->OnJSON("GET", "/api/v1/projects/p1/migrations", 200, R"([{"id":"m1"}])");
  ServeSnapshots(*svc, "/api/v1/migrations/m1/stats", {Snapshot("in_progress", 500)});
  const std::string url = svc->url();
  RunResult r;
  std::thread client([&] { r = RunTavrin({"migrate", "-p", "shop", "--status", "--server", url}, home_.path(), work_.path()); });
  // The service goes away once the client has seen the run.
  for (int i = 0; i < 3000; ++i) {
    bool polled = false;
    for (const auto& seen : svc->Seen()) polled = polled || seen.path == "/api/v1/migrations/m1/stats";
    if (polled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  svc.reset();
  client.join();
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("Error: lost the service: Get \"" + url + "/api/v1/migrations/m1/stats\": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("the migration's outcome is unknown"), std::string::npos) << r.err;
  size_t warnings = 0;
  for (size_t at = r.out.find("[warn]"); at != std::string::npos; at = r.out.find("[warn]", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << "one warning, not one per second:\n" << r.out;
}

TEST_F(CommandLine, CtrlCDetachesAndSaysHowToComeBack) {
  FakeService svc;
  Projects(svc);
  svc.OnJSON("POST", "/api/v1/projects/p1/migrations", 201, R"({"id":"m1"})");
  ServeSnapshots(svc, "/api/v1/migrations/m1/stats", {Snapshot("in_progress", 500)});
  auto r = RunTavrinUntil({"migrate", "-p", "shop", "--server", svc.url()}, home_.path(), work_.path(),
                          [](const RunResult& so_far) { return so_far.out.find("phase: in_progress") != std::string::npos; });
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(r.err, "\nDetached — the migration goes on in the service; `tavrin migrate --status` to follow it again, "
                   "`--cancel` to stop it.\n");
  for (const auto& seen : svc.Seen()) EXPECT_NE(seen.method, "PATCH") << "detaching cancels nothing";
}

TEST_F(CommandLine, MigrateModes) {
  FakeService svc;
  Projects(svc);
  svc.OnJSON("GET", "/api/v1/projects/p1/migrations", 200,
             R"([{"id":"m2","status":"completed","created_at":"2026-03-14T09:30:15Z"},{"id":"m1","status":"failed"}])");
  svc.OnJSON("GET", "/api/v1/projects/p2/migrations", 200, "[]");
  ServeSnapshots(svc, "/api/v1/migrations/m2/stats", {Snapshot("complete", 1500)});
  svc.OnJSON("PATCH", "/api/v1/migrations/m2", 404, R"({"error":"no active engine for migration"})");
  svc.OnJSON("GET", "/api/v1/migrations/m2/stats/history", 200, "null");

  // --status wins over --cancel.
  auto r = RunAt(svc, {"migrate", "-p", "shop", "--cancel", "--status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Attaching to migration m2...\n", 0), 0u) << r.out;
  for (const auto& seen : svc.Seen()) EXPECT_NE(seen.method, "PATCH");

  r = RunAt(svc, {"migrate", "-p", "shop", "--cancel"});
  ExpectFailure(r, "migration m2 is not running (already finished or never started)");
  EXPECT_EQ(Json::parse(svc.Seen().back().body), Json::parse(R"({"action":"cancel"})"));

  r = RunAt(svc, {"migrate", "-p", "shop", "--history"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No recorded stats for this migration.\n");

  // For scripts: the service's documents.
  r = RunAt(svc, {"migrate", "-p", "shop", "--history", "--json"});
  EXPECT_EQ(r.out, "[]\n");
  r = RunAt(svc, {"migrate", "-p", "shop", "--status", "--output", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Snapshot("complete", 1500));
  r = RunAt(svc, {"project", "list", "--json"});
  EXPECT_EQ(Json::parse(r.out).at(1).at("name"), "Shop");

  ExpectFailure(RunAt(svc, {"migrate", "-p", "Shop", "--status"}),
                "no migrations found for this project — run 'tavrin migrate' to start one");

  FakeService running;
  Projects(running);
  running.OnJSON("GET", "/api/v1/projects/p1/migrations", 200, R"([{"id":"m9"}])");
  running.On("PATCH", "/api/v1/migrations/m9", [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  running.OnJSON("GET", "/api/v1/migrations/m9/stats/history", 500, R"({"error":"x"})");
  r = RunAt(running, {"migrate", "-p", "shop", "--cancel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Migration m9 cancelled.\n");
  ExpectFailure(RunAt(running, {"migrate", "-p", "shop", "--history"}), "server returned 500");
}

TEST_F(CommandLine, SupportBundleSavesTheDownload) {
  FakeService svc;
  svc.OnJSON("GET", "/api/v1/projects", 200,
             R"([{"id":"p1","name":"shop"},{"id":"p2","name":"my shop ü"},{"id":"p3","name":"gone"}])");
  svc.On("GET", "/api/v1/projects/p1/support-bundle", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"../evil/x.tar.gz\"");
    res.set_content("12345", "application/gzip");
  });
  svc.On("GET", "/api/v1/projects/p2/support-bundle", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2048, 'z'), "application/gzip");
  });
  svc.OnJSON("GET", "/api/v1/projects/p3/support-bundle", 404, R"({"error":"project not found"})");

  auto r = RunAt(svc, {"support-bundle", "shop"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto saved = work_.path() / "x.tar.gz";
  EXPECT_EQ(ReadFile(saved), "12345");
  EXPECT_EQ(r.out, "Generating support bundle for project \"shop\"...\n"
                   "Support bundle saved to: " + saved.string() + " (5 bytes)\n\nBundle contents:\n"
                   "  - system.json         System and version info\n"
                   "  - project.json        Project config (credentials redacted)\n"
                   "  - source_info.json    Source database metadata\n"
                   "  - target_info.json    Target database metadata\n"
                   "  - preflight.json      Permissions check results\n"
                   "  - migrations.json     Migration history\n"
                   "  - checkpoints.json    Resume checkpoints\n"
                   "  - source_schema.json  Source table schemas\n"
                   "  - target_schema.json  Target table schemas\n"
                   "  - schema_plan.json    MongoDB schema plan (if applicable)\n");

  SetContext("my shop ü");
  r = RunAt(svc, {"support-bundle"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  std::regex saved_line("Support bundle saved to: (.*/(tavrin-support-my_shop___-\\d{8}-\\d{6}\\.tar\\.gz)) \\(2\\.0 KB\\)\n");
  ASSERT_TRUE(std::regex_search(r.out, m, saved_line)) << r.out;
  EXPECT_EQ(std::filesystem::file_size(work_.path() / m[2].str()), 2048u);

  r = RunAt(svc, {"support-bundle", "shop", "-o", (work_.path() / "out" / "b.tgz").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: create output file: ", 0), 0u) << r.err;

  r = RunAt(svc, {"support-bundle", "gone", "-o", "never.tgz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: server error 404: {\"error\":\"project not found\"}\n\n", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "never.tgz"));
}


TEST_F(CommandLine, AnalyzeStreamsCollectionsOffATerminal) {
  FakeService svc;
  Projects(svc);
  std::string stream =
      R"({"type":"progress","collection":"users","scanned":50.9,"target":200})" "\n"
      "\n"
      "not json\n"
      R"({"type":"collection","collection":"users","schema":{"estimated_count":1000,"sample_size":200,"fields":[)"
      R"({"plan_row":{"field_name":"_id","pg_type":"text","strategy":"direct"},)"
      R"("frequency":{"total_docs":200,"occurrences":200,"polymorphic":false}}]}})" "\n"
      R"({"type":"collection","collection":"broken","warnings":["sample failed: timeout"]})" "\n"
      R"({"type":"something_else"})" "\n"
      R"({"type":"done","total_collections":2})";
  svc.On("POST", "/api/v1/projects/p1/analyze", [stream](const httplib::Request&, httplib::Response& res) {
    res.set_content(stream, "application/x-ndjson");
  });
  svc.On("POST", "/api/v1/projects/p2/analyze", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"type":"collection","collection":"a","schema":{"estimated_count":0,"fields":[]}})" "\n"
                    R"({"type":"error","error":"sampling aborted"})" "\n",
                    "application/x-ndjson");
  });

  auto r = RunAt(svc, {"project", "analyze", "shop", "--sample-size", "200", "--ai"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(svc.Seen().back().body), Json::parse(R"({"sample_size":200,"ai":true})"));
  EXPECT_EQ(r.out,
            "Collection: users\n  Sampled: 200 / 1000 documents (20.00%)\n"
            "  Field                           Type                  Strategy     Coverage\n  " +
                std::string(75, '-') +
                "\n  _id                             text                  direct       100%\n\n"
                "Collection: broken\n  WARNING: sample failed: timeout\n\n"
                "Analyzed 2 collection(s)\nRun 'tavrin project schema' to review and override field decisions.\n");

  r = RunAt(svc, {"project", "analyze", "Shop"});
  ExpectFailure(r, "server error: sampling aborted");
  EXPECT_EQ(r.out, "Collection: a\n\n");
  EXPECT_EQ(svc.Seen().back().body, "{}");
}

// On a terminal, a spinner line shows the collection being sampled while the
// stream is quiet, and is cleared before anything else is printed. The stream
// stays quiet until the spinner is on the terminal.
TEST_F(CommandLine, AnalyzeDrawsItsSpinnerOnlyOnATerminal) {
  FakeService svc;
  Projects(svc);
  std::promise<void> spinning;
  std::shared_future<void> spun = spinning.get_future().share();
  svc.On("POST", "/api/v1/projects/p1/analyze", [spun](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [spun](size_t, httplib::DataSink& sink) {
      const std::string progress = R"({"type":"progress","collection":"users","scanned":50,"target":200})" "\n";
      sink.write(progress.data(), progress.size());
      spun.wait_for(std::chrono::seconds(30));
      const std::string rest =
          R"({"type":"collection","collection":"users","warnings":["sample failed: timeout"]})" "\n"
          R"({"type":"done","total_collections":1})" "\n";
      sink.write(rest.data(), rest.size());
      sink.done();
      return true;
    });
  });

  bool spinner_seen = false;
  auto on_terminal = RunTavrinOnTerminal({"project", "analyze", "shop", "--server", svc.url()}, home_.path(),
                                         work_.path(), std::chrono::seconds(60), [&](const std::string& out) {
                                           if (spinner_seen || out.find("Sampling users") == std::string::npos) return;
                                           spinner_seen = true;
                                           spinning.set_value();
                                         });
  ASSERT_EQ(on_terminal.status, 0) << on_terminal.out;
  const std::string& out = on_terminal.out;
  const size_t spinner = out.find("Sampling users: 50 / 200 (25.0%)");
  ASSERT_NE(spinner, std::string::npos) << out;
  const size_t block = out.find("\rCollection: users\r\n  WARNING: sample failed: timeout\r\n");
  ASSERT_NE(block, std::string::npos) << "the spinner line is cleared before the collection is printed:\n" << out;
  EXPECT_LT(spinner, block);
  EXPECT_EQ(out.find("Sampling", block), std::string::npos) << out;
  EXPECT_NE(out.find("Analyzed 1 collection(s)\r\n", block), std::string::npos) << out;

  // Through a pipe the same stream prints no spinner and no carriage return.
  auto piped = RunAt(svc, {"project", "analyze", "shop"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "Collection: users\n  WARNING: sample failed: timeout\n\nAnalyzed 1 collection(s)\n"
                       "Run 'tavrin project schema' to review and override field decisions.\n");
}

TEST_F(CommandLine, AnalyzeRelationalAndErrors) {
  FakeService svc;
  Projects(svc);
  const std::string analysis = R"({"SourceType":"sqlite","TargetType":"postgres","Compatible":false,"Tables":[
      {"Name":"customers","Status":"compatible","Issues":null,"Suggestions":null},
      {"Name":"orders","Status":"incompatible","Issues":[
        {"Type":"missing_column","Column":"note","SourceType":"TEXT","TargetType":"","Severity":"error",
         "Suggestion":"Column \"note\" (TEXT) is missing on target; it will be skipped."}],"Suggestions":null},
      {"Name":"products","Status":"compatible","Issues":[
        {"Type":"missing_table","Column":"","SourceType":"","TargetType":"","Severity":"info",
         "Suggestion":"Table will be created on target."}],"Suggestions":null,
       "Definition":["id bigint NOT NULL PRIMARY KEY","name text"]}]})";
  svc.OnJSON("POST", "/api/v1/projects/p1/analyze", 200, analysis);
  svc.OnJSON("POST", "/api/v1/projects/p2/analyze", 502, R"({"error":"connect source: refused"})");
  SetContext("shop");
  auto r = RunAt(svc, {"project", "analyze"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Source sqlite → target postgres: 1 of 3 table(s) need attention\n\n"
            "  Table      Status\n"
            "  customers  compatible\n"
            "  orders     incompatible\n"
            "               error: column note (TEXT) is missing on the target\n"
            "                 Column \"note\" (TEXT) is missing on target; it will be skipped.\n"
            "  products   missing on the target\n"
            "               created as:\n"
            "                 id bigint NOT NULL PRIMARY KEY\n"
            "                 name text\n");
  r = RunAt(svc, {"project", "analyze", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Json::parse(analysis));
  ExpectFailure(RunAt(svc, {"project", "analyze", "Shop"}), "server error 502: connect source: refused");
}

TEST_F(CommandLine, SchemaPlanShowSetAndReset) {
  FakeService svc;
  Projects(svc);
  svc.OnJSON("GET", "/api/v1/projects/p1/schema-plan", 200, R"({
      "users": [{"field_name":"_id","pg_column":"id","pg_type":"text","strategy":"direct","is_pk":true,"overridden":false}],
      "orders": [{"field_name":"total","pg_column":"total","pg_type":"numeric","strategy":"direct","overridden":true}]})");
  svc.OnJSON("GET", "/api/v1/projects/p2/schema-plan", 200, "{}");
  svc.On("PUT", "/api/v1/projects/p1/schema-plan", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  std::string reset_query;
  svc.On("DELETE", "/api/v1/projects/p1/schema-plan", [&reset_query](const httplib::Request& req, httplib::Response& res) {
    reset_query = req.has_param("collection") ? req.get_param_value("collection") : "<none>";
    res.status = 204;
  });

  auto r = RunAt(svc, {"project", "schema", "shop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Collection: orders\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("Collection: users\n"), std::string::npos);
  EXPECT_NE(r.out.find("  total                           total                 numeric                             direct       "
                       "overridden\n"),
            std::string::npos)
      << r.out;

  r = RunAt(svc, {"project", "schema", "shop", "--collection", "users"});
  EXPECT_EQ(r.out.find("orders"), std::string::npos);
  r = RunAt(svc, {"project", "schema", "shop", "--collection", "absent"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = RunAt(svc, {"project", "schema", "Shop"});
  EXPECT_EQ(r.out, "No schema plan found. Run 'project analyze' first.\n");
  // A SQL source has no plan to review: say what the command is for.
  svc.OnJSON("GET", "/api/v1/projects/p2", 200, R"({"id":"p2","name":"Shop","source_config":{"type":"mysql"}})");
  r = RunAt(svc, {"project", "schema", "Shop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("'project schema' reviews the plan that maps a MongoDB source's fields to columns. This "
                        "project's source is mysql",
                        0),
            0u)
      << r.out;

  r = RunAt(svc, {"project", "schema", "shop", "--set", "users.address.city=text", "--set", "users.tags=as_jsonb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Override applied: users.address.city = text\nOverride applied: users.tags = as_jsonb\n");
  EXPECT_EQ(Json::parse(svc.Seen().back().body).size(), 2u);
  size_t before = svc.Seen().size();
  ExpectFailure(RunAt(svc, {"project", "schema", "shop", "--set", "users.a=int", "--set", "usersage"}),
                "--set format is collection.field=value, got \"usersage\"");
  EXPECT_EQ(svc.Seen().size(), before + 1) << "only the project lookup, no override request";

  r = RunAt(svc, {"project", "schema", "shop", "--reset", "--collection", "a b&c=d", "--set", "x.y=z"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(reset_query, "a b&c=d");
  EXPECT_EQ(r.out, "Schema plan for collection \"a b&c=d\" wiped. Run 'project analyze' to re-analyze.\n");
  r = RunAt(svc, {"project", "schema", "shop", "--reset"});
  EXPECT_EQ(reset_query, "<none>");
  EXPECT_EQ(r.out, "All schema plans wiped. Run 'project analyze' to re-analyze.\n");
}

}  // namespace
}  // namespace tavrin::testing
