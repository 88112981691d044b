// Times a whole migration of one generated SQLite table into another SQLite file
// through Engine::Run, with a real state store, against the sqlite3 shell's
// ATTACH ... INSERT INTO ... SELECT in the same run. Prints each time, its
// ratio to the ATTACH copy, the peak resident memory of each configuration and
// the share of the run spent writing checkpoints and table progress to the
// state store.
//
// The source is made by bench/gen_sqlite.sql (its `orders` table: integer key,
// integers, floats, short and long text, a blob, a timestamp, two indexes).
// Each engine configuration runs in a fresh child process (this program again,
// with --run), so its peak memory is its own.
//
// Environment: TAVRIN_BENCH_ROWS (rows of the table, default 1000000),
// TAVRIN_BENCH_ROUNDS (rounds of the ATTACH copy and every configuration,
// default 1; more print the medians too), TAVRIN_BENCH_SQLITE3 (the sqlite3
// shell, default "sqlite3"),
// TAVRIN_BENCH_GEN_SQL (the generator script, default the one beside this file),
// TAVRIN_BENCH_KEEP (set: keep the temporary directory).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"

#include "clients/sqlite/sqlite.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/temp_dir.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "state/metadb.h"

extern char** environ;

namespace {

using namespace tavrin;
using namespace tavrin::bench;
namespace fs = std::filesystem;

constexpr const char* kTable = "orders";
// The table as bench/gen_sqlite.sql declares it; the ATTACH copy creates it
// first, loads it and then builds the indexes, as the engine does.
constexpr const char* kCreateTable =
    "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES customers (id), "
    "quantity INTEGER NOT NULL, amount REAL, ratio REAL, code TEXT NOT NULL, note TEXT, payload BLOB, "
    "created_at TIMESTAMP, flags INTEGER)";
constexpr const char* kCreateIndexes =
    "CREATE INDEX idx_orders_customer ON orders (customer_id); CREATE INDEX idx_orders_created ON orders (created_at)";

int64_t envInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n < 1) die(fmt::format("{} must be a positive integer", name));
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string sqlite3Shell() {
  const char* shell = std::getenv("TAVRIN_BENCH_SQLITE3");
  return shell && *shell ? shell : "sqlite3";
}

// Runs a program with arguments (no shell), optionally feeding `input` on its
// standard input, and waits for it; fails the benchmark when it fails.
void spawnAndWait(std::vector<std::string> args, const std::string& input = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (!input.empty()) {
    if (pipe(pipe_fds) != 0) die("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // The generator's pragmas echo their settings; nothing of it is wanted.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die(fmt::format("cannot run {}: {}", args[0], std::strerror(rc)));
  if (!input.empty()) {
    close(pipe_fds[0]);
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(pipe_fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(pipe_fds[1]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) die("waitpid failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("{} failed", args[0]));
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A digest of the copied table, to check every copy holds the source's rows.
// Times are compared as instants: the SQLite target writes them with their
// offset ("... 02:00:00+00:00"), the same instant as the source's text.
std::string digest(const std::string& path) {
  const Context ctx = Context::Background();
  clients::sqlite::Pool pool(path);
  auto lease = must(pool.Acquire(ctx), "open " + path);
  auto stmt = must(lease->Prepare("SELECT count(*), sum(id), sum(customer_id), sum(quantity), total(amount), "
                                  "total(ratio), sum(length(code)), sum(length(note)), count(note), "
                                  "sum(length(payload)), sum(unicode(substr(payload, 3, 1))), "
                                  "sum(strftime('%s', created_at)), count(created_at), sum(flags) FROM orders"),
                   "digest");
  if (!must(stmt.Step(), "digest")) die("digest: no row");
  std::string out;
  for (int i = 0; i < stmt.ColumnCount(); ++i) out += std::string(stmt.ColumnText(i)) + "|";
  return out;
}

// The index names of the copied table, to check the copy built them too.
std::string indexNames(const std::string& path) {
  const Context ctx = Context::Background();
  clients::sqlite::Pool pool(path);
  auto lease = must(pool.Acquire(ctx), "open " + path);
  auto stmt = must(lease->Prepare("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                                  "WHERE type = 'index' AND tbl_name = 'orders' AND sql IS NOT NULL ORDER BY name)"),
                   "index names");
  if (!must(stmt.Step(), "index names")) return {};
  return std::string(stmt.ColumnText(0));
}

// What one engine configuration measured, as its child process reports it.
struct EngineResult {
  double wall = 0, cpu = 0, store = 0, read = 0, write = 0, copy = 0, indexes = 0;
  long peak_kb = 0;
};

// The child side: one whole migration of `orders` through Engine::Run with a
// fresh state store; writes "wall cpu store read write copy indexes" (seconds)
// to `result_path`.
int runOne(const std::string& source, const std::string& target, const std::string& state_path,
           int64_t batch_size, int64_t segment_workers, const std::string& result_path) {
  const Context ctx = Context::Background();
  auto db = must(state::MetaDB::Open(state_path), "open state store");
  adapters::Project project;
  project.id = must(NewUUID(), "uuid");
  project.name = "bench-" + project.id;
  project.source_config = {.type = "sqlite", .database = source, .dsn = source};
  project.target_config = {.type = "sqlite", .database = target, .dsn = target};
  project.transfer_config.batch_size = batch_size;
  project.transfer_config.segment_workers = segment_workers;
  project.transfer_config.tables = std::vector<std::string>{kTable};
  project.created_at = Now();
  must(db->CreateProject(ctx, project), "create project");
  adapters::Migration migration{
      .id = must(NewUUID(), "uuid"), .project_id = project.id, .status = "pending", .created_at = Now()};
  must(db->CreateMigration(ctx, migration), "create migration");

  // A reader drains the events as the service's collector would.
  auto events = std::make_shared<Channel<engine::ProgressEvent>>(engine::kEventQueueSize);
  // It also sums the batches' read and write times (over all workers) and
  // notes when the table copy starts and when the index phase starts and ends.
  std::chrono::nanoseconds reading{0}, writing{0};
  Clock::time_point copy_start{}, post_start{}, post_end{};
  std::jthread drain([&, events] {
    while (auto ev = events->Receive(Context::Background())) {
      if (ev->kind == engine::kEventBatch) {
        reading += ev->read_duration;
        writing += ev->write_duration;
      } else if (ev->kind == engine::kEventTableStart) {
        copy_start = Clock::now();
      } else if (ev->kind == engine::kEventPostSchemaPhase) {
        post_start = Clock::now();
      } else if (ev->kind == engine::kEventComplete) {
        post_end = Clock::now();
      }
    }
  });
  engine::Engine eng(migration.id, project, db.get(), events, std::make_shared<Channel<engine::Signal>>(1),
                     std::make_shared<Channel<engine::Signal>>(1));
  const auto t0 = Clock::now();
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  must(eng.Run(ctx), "engine run");
  const double wall = seconds(t0);
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  drain.join();
  const double store = std::chrono::duration<double>(eng.StoreWriteTime()).count();
  (void)db->Close();
  std::ofstream out(result_path);
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  out << fmt::format("{:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f}\n", wall, cpu, store, secs(reading),
                     secs(writing), secs(post_start - copy_start), secs(post_end - post_start));
  return out ? 0 : 1;
}

// The parent side: runs one configuration in a child process and reads what it
// measured; the child's peak memory comes from wait4's resource usage.
EngineResult runChild(const fs::path& dir, const std::string& source, const std::string& target,
                      int64_t batch_size, int64_t segment_workers) {
  const fs::path result = dir / "result.txt";
  const std::string state_path = (dir / fmt::format("state_{}_{}.db", batch_size, segment_workers)).string();
  std::vector<std::string> args = {"/proc/self/exe", "--run", source, target, state_path,
                                   std::to_string(batch_size), std::to_string(segment_workers), result.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0)
    die(fmt::format("cannot run the engine child: {}", std::strerror(rc)));
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) die("wait4 failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the engine child failed");
  EngineResult r;
  std::istringstream in(readFile(result));
  if (!(in >> r.wall >> r.cpu >> r.store >> r.read >> r.write >> r.copy >> r.indexes)) die("the engine child wrote no result");
  r.peak_kb = usage.ru_maxrss;
  return r;
}

int64_t parseInt(const char* s) {
  char* end = nullptr;
  long long n = std::strtoll(s, &end, 10);
  if (*end != '\0') die(fmt::format("not an integer: {}", s));
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--run")
    return runOne(argv[2], argv[3], argv[4], parseInt(argv[5]), parseInt(argv[6]), argv[7]);
  if (argc != 1) die("usage: tavrin_bench_engine_copy (no arguments; see the environment variables)");

  const int64_t rows = envInt("TAVRIN_BENCH_ROWS", 1'000'000);
  const char* gen_env = std::getenv("TAVRIN_BENCH_GEN_SQL");
  const std::string gen_sql = gen_env && *gen_env ? gen_env : TAVRIN_BENCH_GEN_SQL_DEFAULT;
  TempDir tmp("tavrin-bench-");
  if (std::getenv("TAVRIN_BENCH_KEEP")) tmp.Keep();
  const fs::path dir = tmp.path();
  const std::string source = (dir / "source.db").string();

  fmt::print("generating {} rows of {} into {}\n", rows, kTable, source);
  auto t0 = Clock::now();
  spawnAndWait({sqlite3Shell(), "-batch", "-bail", source},
               fmt::format("CREATE TABLE n (v INTEGER); INSERT INTO n VALUES ({});\n", rows) + readFile(gen_sql));
  fmt::print("generated in {:.2f} s ({:.1f} MB)\n", seconds(t0),
             static_cast<double>(fs::file_size(source)) / (1024.0 * 1024.0));
  const std::string want = digest(source);
  const std::string want_indexes = indexNames(source);

  struct Config {
    const char* label;
    int64_t batch;
    int64_t segments;
  };
  const Config configs[] = {{"default settings, batch 10000", 10000, 0},
                            {"default settings, batch  1000", 1000, 0},
                            {"4 segment workers, batch 10000", 10000, 4}};
  constexpr size_t kConfigs = std::size(configs);
  const int64_t rounds = envInt("TAVRIN_BENCH_ROUNDS", 1);

  // Each round times the ATTACH copy and then every configuration, so that a
  // busy disk or CPU weighs on both sides of a round's ratios alike.
  std::vector<double> attach_walls;
  std::vector<EngineResult> results[kConfigs];
  int status = 0;
  for (int64_t round = 1; round <= rounds; ++round) {
    if (rounds > 1) fmt::print("round {} of {}\n", round, rounds);
    // The reference: the shell copies the table inside one SQLite process.
    const std::string attach_target = (dir / "attach.db").string();
    const double attach_cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    t0 = Clock::now();
    spawnAndWait({sqlite3Shell(), "-batch", "-bail", attach_target,
                  "ATTACH " + sqlQuote(source) + " AS src; " + kCreateTable +
                      "; INSERT INTO orders SELECT * FROM src." + kTable + "; " + kCreateIndexes + ";"});
    const double attach = seconds(t0);
    const double attach_cpu = cpuSeconds(RUSAGE_CHILDREN) - attach_cpu0;
    if (digest(attach_target) != want) die("the ATTACH copy differs from the source");
    fs::remove(attach_target);
    attach_walls.push_back(attach);
    fmt::print("sqlite3 ATTACH ... INSERT INTO ... SELECT (+ indexes):  {:6.2f} s  cpu {:6.2f} s\n", attach,
               attach_cpu);

    for (size_t i = 0; i < kConfigs; ++i) {
      const Config& c = configs[i];
      const std::string target = (dir / fmt::format("engine_{}_{}.db", c.batch, c.segments)).string();
      const EngineResult r = runChild(dir, source, target, c.batch, c.segments);
      const std::string got = digest(target);
      if (got != want) {
        fmt::print(stderr, "{}: the copy differs:\n  want {}\n  got  {}\n", c.label, want, got);
        status = 1;
      }
      if (indexNames(target) != want_indexes) {
        fmt::print(stderr, "{}: indexes {} instead of {}\n", c.label, indexNames(target), want_indexes);
        status = 1;
      }
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(target + suffix);
      results[i].push_back(r);
      fmt::print("Engine::Run, {:<31} {:6.2f} s  cpu {:6.2f} s  ratio to ATTACH {:.2f}x  peak RSS {:6.1f} MB  "
                 "store writes {:.2f} s ({:.1f}% of wall)  ({:.0f} rows/s)\n",
                 std::string(c.label) + ":", r.wall, r.cpu, r.wall / attach,
                 static_cast<double>(r.peak_kb) / 1024.0, r.store, 100.0 * r.store / r.wall,
                 static_cast<double>(rows) / r.wall);
      fmt::print("    ({:.2f} s copying rows, {:.2f} s building indexes; summed over workers: {:.2f} s in ReadBatch, "
                 "{:.2f} s in WriteBatch)\n",
                 r.copy, r.indexes, r.read, r.write);
    }
  }

  if (rounds > 1) {
    const double attach = median(attach_walls);
    fmt::print("medians of {} rounds: ATTACH {:.2f} s\n", rounds, attach);
    for (size_t i = 0; i < kConfigs; ++i) {
      std::vector<double> walls, shares, peaks;
      for (const auto& r : results[i]) {
        walls.push_back(r.wall);
        shares.push_back(100.0 * r.store / r.wall);
        peaks.push_back(static_cast<double>(r.peak_kb) / 1024.0);
      }
      fmt::print("  Engine::Run, {:<31} {:6.2f} s  ratio to ATTACH {:.2f}x  store writes {:.1f}% of wall  "
                 "peak RSS (max) {:.1f} MB\n",
                 std::string(configs[i].label) + ":", median(walls), median(walls) / attach, median(shares),
                 *std::max_element(peaks.begin(), peaks.end()));
    }
  }

  return status;
}
