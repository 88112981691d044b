// Migrations whose service is killed (SIGKILL, as a crash) in the middle of a
// table and then resumed, again and again: each must end with exactly the
// source's rows (count and content), no run may leave a checkpoint ahead of
// the target's rows, and the run that finishes must copy only what was not
// recorded yet, plus at most one batch per table. (Rows the target committed
// and the store had not recorded when the service died are written again: at
// most one write group per table, the moment between a group's commit and its
// checkpoints.) Each kill lands while the run holds at a page chosen at random
// among those of a table it has still to copy (engine/page_holds.h), with
// what it wrote of that table committed; a table copied beside it by another
// worker is wherever its own copy has got to.
//
// The size comes from the environment, so that the full-size run
// (scripts/resume-kill) uses this same test: TAVRIN_RESUME_ROWS rows per table,
// TAVRIN_RESUME_KILLS kills per migration, TAVRIN_RESUME_BATCH rows per batch,
// TAVRIN_RESUME_CASES (a substring of the case names to run), and
// TAVRIN_RESUME_SEED to repeat the pages of an earlier run.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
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

int64_t envInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoll(v) : fallback;
}

struct Answer {
  int status = 0;
  Json json;
  std::string body;
};

class Api {
 public:
  explicit Api(const ServiceProcess& service) : client_("127.0.0.1", service.port()) {
    client_.set_read_timeout(60, 0);
    client_.set_default_headers({{"Authorization", "Bearer " + service.Token()}});
  }
  Answer Get(const std::string& path) { return wrap(client_.Get(path)); }
  Answer Post(const std::string& path, const Json& body) {
    return wrap(client_.Post(path, json::Dump(body), "application/json"));
  }

 private:
  static Answer wrap(const httplib::Result& r) {
    if (!r) return {};
    auto j = json::Parse(r->body);
    return {r->status, j ? *j : Json(), r->body};
  }
  httplib::Client client_;
};

// The rows of a table as one text each ("a|b"), in any order; compared sorted,
// so a repeated row counts as often as it occurs.
struct Fingerprint {
  size_t rows = 0;
  uint64_t hash = 0;
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprint(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const auto& line : lines) {
    for (unsigned char c : line) h = (h ^ c) * 1099511628211ull;
    h = (h ^ '\n') * 1099511628211ull;
  }
  return {lines.size(), h};
}

std::ostream& operator<<(std::ostream& os, const Fingerprint& f) {
  return os << f.rows << " rows, hash " << std::hex << f.hash << std::dec;
}

// One text per row, the same expression on SQLite and PostgreSQL.
const char* rowText(const std::string& table) {
  return table == "keyed" ? "SELECT id || '|' || payload FROM keyed"
                          : "SELECT coalesce(a, -1) || '|' || coalesce(b, '~') FROM loose";
}

// The service may still hold the file (a run closes its target just after
// recording its end), so the read waits for locks like the service does. A
// killed run may have left the journal of its open transaction: a connection
// that may write rolls it back, as the next run would, where a read-only one
// could not read the file at all.
std::vector<std::string> sqliteLines(const fs::path& file, const std::string& sql, bool must_exist = true) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  char* err = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    rc = sqlite3_exec(
        db, sql.c_str(),
        [](void* o, int, char** v, char**) {
          static_cast<std::vector<std::string>*>(o)->emplace_back(v[0] ? v[0] : "NULL");
          return 0;
        },
        &out, &err);
  }
  if (rc != SQLITE_OK && must_exist) ADD_FAILURE() << file << ": " << sql << ": " << (err ? err : sqlite3_errmsg(db));
  sqlite3_free(err);
  sqlite3_close(db);
  return out;
}

Result<std::string> psql(const std::string& port, const std::string& db, const std::string& sql) {
  ProcessCommand c;
  c.args = {"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", port, "-U", "postgres",
            "-d", db, "-c", sql};
  ProcessOutput out;
  if (auto r = RunProcess(Context::Background(), c, out); !r)
    return Fail("psql: {}: {}", r.error().message(), out.err);
  return out.out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A keyed table, and a table without a key whose rows repeat, of `rows` rows each.
void buildSource(const fs::path& file, int64_t rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "CREATE TABLE keyed (id INTEGER PRIMARY KEY, payload TEXT NOT NULL);"
      "CREATE TABLE loose (a INTEGER, b TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ") "
      "INSERT INTO keyed SELECT i, printf('row %d %s', i, hex(randomblob(6))) FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ") "
      "INSERT INTO loose SELECT CASE WHEN i % 50 = 0 THEN NULL ELSE i % 977 END, printf('v%d', i % 1013) FROM n;";
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The last "rows_written=N" the service logged, or -1.
int64_t rowsWrittenLogged(const std::string& log) {
  static const std::regex re("msg=migration\\.rows_written[^\n]* rows_written=(\\d+)");
  int64_t last = -1;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    last = std::stoll((*it)[1].str());
  return last;
}

struct Case {
  const char* name;
  bool postgres;  // target: PostgreSQL, else a SQLite file
  Json settings;  // the start request's overrides
};

class ResumeAfterKill : public ::testing::Test {
 protected:
  void SetUp() override {
  }
};

TEST_F(ResumeAfterKill, EveryRunEndsWithTheSourceRowsAndCopiesOnlyWhatWasMissing) {
  const int64_t rows = envInt("TAVRIN_RESUME_ROWS", 20000);
  const int64_t kills = envInt("TAVRIN_RESUME_KILLS", 2);
  const int64_t batch = envInt("TAVRIN_RESUME_BATCH", 250);
  const char* only = std::getenv("TAVRIN_RESUME_CASES");
  const char* pg_url = std::getenv("TAVRIN_TEST_POSTGRES");
  const char* pg_port = std::getenv("TAVRIN_TEST_POSTGRES_PORT");
  if ((!pg_url || !pg_port) && std::getenv("CI")) FAIL() << "TAVRIN_TEST_POSTGRES is not set";

  const unsigned seed = static_cast<unsigned>(
      envInt("TAVRIN_RESUME_SEED", std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff));
  std::mt19937 random(seed);
  std::cout << "kill points from seed " << seed << " (TAVRIN_RESUME_SEED)\n";

  const Json base = {{"batch_size", batch}};
  auto with = [&](Json extra) {
    Json j = base;
    j.update(extra);
    return j;
  };
  const std::vector<Case> cases = {
      {"sqlite sequential", false, base},
      {"sqlite pipelined, two tables at once", false, with({{"async_pipeline", true}, {"table_workers", 2}})},
      {"sqlite segmented", false, with({{"segment_workers", 2}})},
      {"postgres sequential", true, base},
      {"postgres bulk copy, pipelined", true, with({{"bulk_copy", true}, {"async_pipeline", true}})},
  };

  TempDir work;
  const fs::path source = work.path() / "source.db";
  buildSource(source, rows);
  std::map<std::string, Fingerprint> expected;
  for (const std::string table : {"keyed", "loose"}) expected[table] = fingerprint(sqliteLines(source, rowText(table)));

  int resumed_total = 0;
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    if (only && std::string(c.name).find(only) == std::string::npos) continue;
    SCOPED_TRACE(c.name);
    if (c.postgres && (!pg_url || !pg_port)) {
      std::cout << "TAVRIN_TEST_POSTGRES is not set; skipped \"" << c.name << "\" (run scripts/test)\n";
      continue;
    }
    // The target, and what it holds now.
    Json target = Json::object();
    std::function<Fingerprint(const std::string&)> targetRows;
    std::function<int64_t(const std::string&)> targetCount;
    const std::string db_name = "resume_" + std::to_string(::getpid()) + "_" + std::to_string(n);
    if (c.postgres) {
      ASSERT_TRUE(psql(pg_port, "postgres", "DROP DATABASE IF EXISTS " + db_name));
      ASSERT_TRUE(psql(pg_port, "postgres", "CREATE DATABASE " + db_name));
      target = {{"type", "postgres"},
                {"dsn", "postgres://postgres@127.0.0.1:" + std::string(pg_port) + "/" + db_name + "?sslmode=disable"}};
      targetRows = [&](const std::string& table) {
        auto out = psql(pg_port, db_name, rowText(table));
        return out ? fingerprint(splitLines(*out)) : Fingerprint{};
      };
      targetCount = [&](const std::string& table) -> int64_t {
        auto out = psql(pg_port, db_name, "SELECT count(*) FROM " + table);
        return out ? std::stoll(*out) : 0;
      };
    } else {
      const fs::path file = work.path() / (db_name + ".db");
      target = {{"type", "sqlite"}, {"database", file.string()}};
      targetRows = [file](const std::string& table) { return fingerprint(sqliteLines(file, rowText(table))); };
      targetCount = [file](const std::string& table) -> int64_t {
        // Before its schema phase ended, the target has no tables yet.
        auto lines = sqliteLines(file, "SELECT count(*) FROM " + table, false);
        return lines.empty() ? 0 : std::stoll(lines[0]);
      };
    }

    TempDir home;
    const engine::test::PageHoldFolder holds(home.path() / "holds");
    const std::vector<std::string> service_args = {"--test-page-holds", holds.path().string()};
    const fs::path state_db = home.path() / ".tavrin" / "state.db";
    auto service = std::make_unique<ServiceProcess>(home.path(), service_args);
    ASSERT_TRUE(service->WaitReady()) << service->ErrText();
    auto api = std::make_unique<Api>(*service);
    Answer a = api->Post("/api/v1/projects", {{"name", "resume"},
                                              {"source_config", {{"type", "sqlite"}, {"database", source.string()}}},
                                              {"target_config", target}});
    ASSERT_EQ(a.status, 201) << a.body;
    const std::string project = a.json.value("id", "");
    EXPECT_EQ(api->Post("/api/v1/migrations/no-such-migration/resume", Json::object()).status, 404);

    // The next run holds at a random page of tables it has still to copy: one
    // table for each table worker, taken in turn from kill to kill, so that
    // a single worker is killed in one table and then in the other.
    const int64_t workers = c.settings.value("table_workers", 1);
    std::string id;  // the migration's, once started
    auto holdNextRun = [&](int64_t k) {
      std::vector<std::string> left;
      for (const std::string table : {"keyed", "loose"}) {
        const auto status = sqliteLines(state_db,
                                        "SELECT status FROM migration_tables WHERE migration_id = '" + id +
                                            "' AND table_name = '" + table + "'",
                                        false);
        if (status.empty() || status[0] != "completed") left.push_back(table);
      }
      std::vector<std::string> held;
      for (size_t i = 0; i < left.size() && static_cast<int64_t>(i) < workers; ++i) {
        const std::string& table = left[(k + i) % left.size()];
        const auto recorded = sqliteLines(state_db,
                                          "SELECT rows_transferred FROM migration_tables WHERE migration_id = '" +
                                              id + "' AND table_name = '" + table + "'",
                                          false);
        const int64_t done = std::max<int64_t>(recorded.empty() ? 0 : std::stoll(recorded[0]), targetCount(table));
        // At the latest halfway through what is left, so the hold is reached;
        // page 1 holds the table before its first row of this run.
        const int64_t last = std::max<int64_t>(1, (rows - done) / batch / 2);
        const int64_t page = std::uniform_int_distribution<int64_t>(1, last)(random);
        std::cout << c.name << ": kill " << k + 1 << " at page " << page << " of " << table << "\n";
        holds.Hold(table, page);
        held.push_back(table);
      }
      return held;
    };

    std::vector<std::string> held = holdNextRun(0);
    a = api->Post("/api/v1/projects/" + project + "/migrations", c.settings);
    ASSERT_EQ(a.status, 201) << a.body;
    id = a.json.value("id", "");

    int64_t recorded = 0;  // rows the store had recorded when the finishing run started
    int64_t resumed = 0;
    for (int64_t k = 0; k < kills && !held.empty(); ++k) {
      for (const auto& table : held) ASSERT_TRUE(holds.WaitHeld(table)) << table << "\n" << service->ErrText();
      service->Kill();
      for (const auto& table : held) {
        holds.Release(table);
        holds.ForgetKilledHold(table);
      }
      service = std::make_unique<ServiceProcess>(home.path(), service_args);
      ASSERT_TRUE(service->WaitReady()) << service->ErrText();
      api = std::make_unique<Api>(*service);
      a = api->Get("/api/v1/migrations/" + id);
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.json.value("status", ""), "failed") << a.body;
      EXPECT_EQ(a.json.value("error", ""), "interrupted by server restart") << a.body;
      // A table with a key continues after its last checkpoint, one without
      // after the rows the target holds.
      const int64_t keyed_rows = targetCount("keyed");
      const auto progress = sqliteLines(state_db,
                                        "SELECT rows_transferred FROM migration_tables WHERE migration_id = '" + id +
                                            "' AND table_name = 'keyed'",
                                        false);
      const int64_t keyed_recorded = progress.empty() ? 0 : std::stoll(progress[0]);
      EXPECT_LE(keyed_recorded, keyed_rows) << "a checkpoint is ahead of the target";
      recorded = keyed_recorded + targetCount("loose");
      held = k + 1 < kills ? holdNextRun(k + 1) : std::vector<std::string>{};
      a = api->Post("/api/v1/migrations/" + id + "/resume", Json::object());
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.json.value("status", ""), "pending") << a.body;
      EXPECT_EQ(a.json.value("error", ""), "") << a.body;
      ++resumed;
      // Resuming a migration that runs is refused.
      EXPECT_EQ(api->Post("/api/v1/migrations/" + id + "/resume", Json::object()).status, 409);
    }
    EXPECT_EQ(resumed, kills) << "a kill found no table left to hold";
    resumed_total += static_cast<int>(resumed);
    // The last run goes to its end.
    std::string status;
    for (int i = 0; i < 1200 && status != "completed" && status != "failed"; ++i) {
      status = api->Get("/api/v1/migrations/" + id).json.value("status", "");
      if (status != "completed" && status != "failed") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(status, "completed") << api->Get("/api/v1/migrations/" + id).body << service->ErrText();

    for (const std::string table : {"keyed", "loose"})
      EXPECT_EQ(targetRows(table), expected[table]) << table << "\n" << service->ErrText();
    // Each run read the source at an instant of its own, and every resumed
    // one says so.
    {
      const Json snapshots = api->Get("/api/v1/migrations/" + id).json.value("snapshots", Json::array());
      ASSERT_EQ(snapshots.size(), static_cast<size_t>(resumed + 1)) << snapshots.dump();
      for (size_t i = 0; i < snapshots.size(); ++i) {
        EXPECT_EQ(snapshots[i].value("run", 0), static_cast<int64_t>(i + 1));
        EXPECT_EQ(snapshots[i].value("resumed", false), i > 0) << snapshots.dump();
        EXPECT_NE(snapshots[i].value("mode", ""), "none") << snapshots.dump();
      }
    }
    const bool segmented = c.settings.value("segment_workers", 1) > 1;
    if (recorded > 0 || segmented) {
      // The finishing run continued after the recorded rows: it wrote what was
      // missing and at most one batch per table again (segmented tables, which
      // keep no checkpoints, start over).
      const int64_t written = rowsWrittenLogged(service->ErrText());
      ASSERT_GE(written, 0) << service->ErrText();
      if (segmented) {
        EXPECT_LE(written, 2 * rows);
      } else {
        EXPECT_LE(written, 2 * rows - recorded + 2 * batch) << "recorded before the last resume: " << recorded;
        EXPECT_LT(written, 2 * rows);
      }
    }
    a = api->Post("/api/v1/migrations/" + id + "/resume", Json::object());
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(a.json.value("error", ""), "migration " + id + " is already completed");
    if (c.postgres) {
      service.reset();
      (void)psql(pg_port, "postgres", "DROP DATABASE IF EXISTS " + db_name);
    }
  }
  std::cout << "migrations resumed after a kill: " << resumed_total << "\n";
}

// Threads of a process, and its child processes.
size_t threadsOf(int pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++n;
  return n;
}

std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::end(it); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // "pid (comm) state ppid ...": the command may hold blanks and brackets.
    const std::string stat = ReadFile(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// The target PostgreSQL database goes away in the middle of a run: its
// connections are terminated from another session, or it also refuses new
// ones. The run ends (failed, or completed if it got through) within 30 s,
// leaving no thread and no child process behind, and a failed run resumes to
// exactly the source's rows once the database is back. While the database
// goes, both tables are held at their second page with the hold left open:
// the first page's rows are in the target's COPY, not yet committed (a write
// group commits after a second, or 8 MB, of pages).
TEST_F(ResumeAfterKill, LosingTheTargetEndsTheRunCleanlyAndItResumes) {
  const char* pg_url = std::getenv("TAVRIN_TEST_POSTGRES");
  const char* pg_port = std::getenv("TAVRIN_TEST_POSTGRES_PORT");
  if (!pg_url || !pg_port) {
    if (std::getenv("CI")) FAIL() << "TAVRIN_TEST_POSTGRES is not set";
    GTEST_SKIP() << "TAVRIN_TEST_POSTGRES is not set; run scripts/test to start a test server";
  }
  const std::string port = pg_port;
  TempDir work;
  const fs::path source = work.path() / "source.db";
  const int64_t rows = 60000;
  buildSource(source, rows);
  std::map<std::string, Fingerprint> expected;
  for (const std::string table : {"keyed", "loose"}) expected[table] = fingerprint(sqliteLines(source, rowText(table)));

  struct Loss {
    const char* name;
    bool refuse;  // the database also refuses new connections until restored
  };
  for (const Loss loss : {Loss{"connections terminated", false}, Loss{"database refusing connections", true}}) {
    SCOPED_TRACE(loss.name);
    const std::string db = "lost_" + std::to_string(::getpid()) + (loss.refuse ? "_refusing" : "_terminated");
    ASSERT_TRUE(psql(port, "postgres", "DROP DATABASE IF EXISTS " + db));
    ASSERT_TRUE(psql(port, "postgres", "CREATE DATABASE " + db));
    TempDir home;
    const engine::test::PageHoldFolder holds(home.path() / "holds");
    ServiceProcess service(home.path(), {"--test-page-holds", holds.path().string()});
    ASSERT_TRUE(service.WaitReady()) << service.ErrText();
    Api api(service);
    Answer a = api.Post(
        "/api/v1/projects",
        {{"name", "lost"},
         {"source_config", {{"type", "sqlite"}, {"database", source.string()}}},
         {"target_config",
          {{"type", "postgres"}, {"dsn", "postgres://postgres@127.0.0.1:" + port + "/" + db + "?sslmode=disable"}}}});
    ASSERT_EQ(a.status, 201) << a.body;
    const size_t threads_idle = threadsOf(service.pid());
    for (const std::string table : {"keyed", "loose"}) holds.Hold(table, 2, /*open=*/true);
    a = api.Post("/api/v1/projects/" + a.json.value("id", "") + "/migrations",
                 {{"batch_size", 100}, {"table_workers", 2}, {"async_pipeline", true}});
    ASSERT_EQ(a.status, 201) << a.body;
    const std::string id = a.json.value("id", "");

    for (const std::string table : {"keyed", "loose"}) ASSERT_TRUE(holds.WaitHeld(table)) << table << service.ErrText();
    if (loss.refuse) {
      ASSERT_TRUE(psql(port, "postgres", "ALTER DATABASE " + db + " ALLOW_CONNECTIONS false"));
    }
    ASSERT_TRUE(psql(port, "postgres",
                     "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db +
                         "' AND pid <> pg_backend_pid()"));
    for (const std::string table : {"keyed", "loose"}) holds.Release(table);
    const auto lost_at = std::chrono::steady_clock::now();
    std::string status;
    while (std::chrono::steady_clock::now() - lost_at < std::chrono::seconds(40)) {
      status = api.Get("/api/v1/migrations/" + id).json.value("status", "");
      if (status == "completed" || status == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost_at);
    std::cout << loss.name << ": the run was " << status << " after " << took.count() << " ms\n";
    EXPECT_TRUE(status == "completed" || status == "failed") << status;
    EXPECT_LT(took, std::chrono::seconds(30));
    if (loss.refuse) {
      EXPECT_EQ(status, "failed") << "the database refused every connection";
    }

    // Everything the run started has ended.
    size_t threads = 0;
    for (int i = 0; i < 100; ++i) {
      threads = threadsOf(service.pid());
      if (threads <= threads_idle) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(threads, threads_idle) << "threads of the service before the run: " << threads_idle;
    EXPECT_TRUE(childrenOf(service.pid()).empty());

    // With the database back, the run resumes to the source's rows.
    if (loss.refuse) {
      ASSERT_TRUE(psql(port, "postgres", "ALTER DATABASE " + db + " ALLOW_CONNECTIONS true"));
    }
    if (status == "failed") {
      a = api.Post("/api/v1/migrations/" + id + "/resume", Json::object());
      ASSERT_EQ(a.status, 200) << a.body;
      for (int i = 0; i < 600; ++i) {
        status = api.Get("/api/v1/migrations/" + id).json.value("status", "");
        if (status == "completed" || status == "failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_EQ(status, "completed") << api.Get("/api/v1/migrations/" + id).body;
    }
    for (const std::string table : {"keyed", "loose"}) {
      auto out = psql(port, db, rowText(table));
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(fingerprint(splitLines(*out)), expected[table]) << table;
    }
    (void)psql(port, "postgres", "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  }
}

}  // namespace
}  // namespace tavrin::testing
