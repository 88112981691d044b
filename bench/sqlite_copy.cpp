// Copies a generated SQLite table into another SQLite file through the adapters
// (Source::ReadBatch / Target::WriteBatch, as a migration does) and through the
// sqlite3 shell's ATTACH ... INSERT INTO ... SELECT, in the same run, and prints
// both times, their ratio and the peak resident memory of this process.
//
// Environment: TAVRIN_BENCH_ROWS (rows to generate, default 1000000),
// TAVRIN_BENCH_SQLITE3 (the sqlite3 shell, default "sqlite3"),
// TAVRIN_BENCH_KEEP (set: keep the temporary directory).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"

#include "adapters/value.h"
#include "clients/sqlite/sqlite.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/temp_dir.h"
#include "registry/registry.h"

// Fills a temporary database with rows from a fixed-seed generator, then times several copies of
// it, each into a new file. The two sqlite3 shell copies run first, because their times are the
// divisors for the adapter ratios printed later. The adapter copies follow, first reading and
// writing in turn, then with a reader thread feeding the writer through a bounded queue. After
// each copy, a digest of aggregates is compared with the source's digest, which is taken once
// before any copying.
extern char** environ;

namespace {

using namespace tavrin;
using namespace tavrin::bench;

// The SQL texts in this file spell the name items out, so a change here must be made there too.
constexpr const char* kTable = "items";
// Creates the source table and the shell copies' targets; the adapter copies build theirs from
// GetSchema instead. The column order matters: generate binds ten values by position, and SELECT *
// copies by position.
constexpr const char* kCreateTable =
    "CREATE TABLE items (id INTEGER PRIMARY KEY, qty INTEGER NOT NULL, ref INTEGER, price REAL, ratio REAL, "
    "code TEXT, title TEXT, body TEXT, payload BLOB, created_at TIMESTAMP)";

// Unset and empty both give the default. The whole text must be a number, so "500k" stops at the k
// and is refused.
int64_t envRows() {
  const char* v = std::getenv("TAVRIN_BENCH_ROWS");
  if (!v || !*v) return 1'000'000;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n < 1) die("TAVRIN_BENCH_ROWS must be a positive integer");
  return n;
}

// A small deterministic generator, so every run copies the same data.
struct Rng {
  // The seed must not be zero: shifts and XORs of zero give zero, so the generator would return 0
  // for ever.
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// One draw r per row decides the text lengths and the value of each column except id and payload;
// further draws pick the characters and payload bytes. For an r ending in 012345, qty is 345,
// price 123.45, code C012345, and ref is not null because the last digit is not 0.
void generate(const std::string& path, int64_t rows) {
  const Context ctx = Context::Background();
  clients::sqlite::Pool pool(path);
  auto lease = must(pool.Acquire(ctx), "open source");
  must(lease->Exec(kCreateTable), "create source table");
  // A single transaction holds all the inserts; without it SQLite would commit each row
  // separately, and generating would take far longer.
  must(lease->Exec("BEGIN"), "begin");
  auto stmt = must(lease->Prepare("INSERT INTO items VALUES (?,?,?,?,?,?,?,?,?,?)"), "prepare");
  Rng rng;
  static const char kAlpha[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  std::string title, body, payload;
  for (int64_t i = 1; i <= rows; ++i) {
    const uint64_t r = rng.next();
    title.clear();
    body.clear();
    payload.clear();
    // Titles have 24 to 39 characters, bodies 180 to 299. The modulus 63 is the number of
    // characters in kAlpha without its terminating NUL, so it must change with the alphabet.
    for (int k = 0; k < 24 + static_cast<int>(r % 16); ++k) title += kAlpha[rng.next() % 63];
    for (int k = 0; k < 180 + static_cast<int>(r % 120); ++k) body += kAlpha[rng.next() % 63];
    // Payload bytes take any value, zero included, so this column has to be handled by length and
    // not as a C string.
    for (int k = 0; k < 48; ++k) payload += static_cast<char>(rng.next() & 0xff);
    // Spreads the timestamps over 100 million seconds, a little more than three years, and
    // gmtime_r keeps the text independent of the machine's time zone.
    const int64_t t = 1600000000 + static_cast<int64_t>(r % 100000000);
    const time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    must(stmt.BindInt64(1, i), "bind");
    must(stmt.BindInt64(2, static_cast<int64_t>(r % 1000)), "bind");
    if (r % 10 == 0) {
      must(stmt.BindNull(3), "bind");
    } else {
      // The shift leaves at most 44 bits, so the value fits a signed 64-bit integer without
      // turning negative.
      must(stmt.BindInt64(3, static_cast<int64_t>(r >> 20)), "bind");
    }
    must(stmt.BindDouble(4, static_cast<double>(r % 100000) / 100.0), "bind");
    // Keeps the top 53 bits, which a double holds exactly, and scales them into [0, 1): a shifted
    // value of 2^52 gives 0.5.
    must(stmt.BindDouble(5, static_cast<double>(r >> 11) * 0x1.0p-53), "bind");
    must(stmt.BindText(6, fmt::format("C{:06}", r % 1000000)), "bind");
    must(stmt.BindText(7, title), "bind");
    must(stmt.BindText(8, body), "bind");
    must(stmt.BindBlob(9, payload), "bind");
    must(stmt.BindText(10, when), "bind");
    must(stmt.Run(), "insert");
    // SQLite refuses new bindings on a statement that has been run and not reset, so this must
    // come before the next row's binds.
    must(stmt.Reset(), "reset");
  }
  must(lease->Exec("COMMIT"), "commit");
}

// User and system CPU time so far of this process (RUSAGE_SELF) or of its
// finished children (RUSAGE_CHILDREN). On a shared machine the CPU times are
// steadier than the wall-clock times, which include waiting for the disk.
struct Timing {
  // Both in seconds, each the difference between a reading before the copy and one after it.
  double wall = 0, cpu = 0;
};

// Copies through the registry's adapters, as a sequential migration does.
Timing copyWithAdapters(const std::string& source_path, const std::string& target_path, int64_t batch_size,
                        int64_t expect_rows) {
  const Context ctx = Context::Background();
  auto source = must(registry::NewSource("sqlite"), "new source");
  auto target = must(registry::NewTarget("sqlite"), "new target");
  // The clock starts before connecting, so opening the files and creating the table count, just as
  // process start and CREATE TABLE count for the shell copies.
  const auto t0 = Clock::now();
  const double cpu0 = cpuSeconds();
  must(source->Connect(ctx, must(registry::ParseConnectionString("sqlite://" + source_path), "parse source")),
       "connect source");
  must(target->Connect(ctx, must(registry::ParseConnectionString("sqlite://" + target_path), "parse target")),
       "connect target");
  auto schema = must(source->GetSchema(ctx, kTable), "schema");
  must(target->CreateTable(ctx, schema), "create table");
  adapters::BatchOptions options{.limit = batch_size};
  int64_t copied = 0;
  double reading = 0, writing = 0;
  while (true) {
    auto r0 = Clock::now();
    auto batch = must(source->ReadBatch(ctx, kTable, options), "read batch");
    reading += seconds(r0);
    // An empty batch marks the end, so a full pass makes one more read than it has batches with
    // rows; that last read is counted in the reading time.
    if (batch.Size() == 0) break;
    auto w0 = Clock::now();
    must(target->WriteBatch(ctx, kTable, batch), "write batch");
    writing += seconds(w0);
    copied += batch.Size();
    // With a key, the next read continues after the last row seen; without one, it skips the
    // number of rows already read.
    if (batch.last_key.empty()) {
      options.offset += batch.Size();
    } else {
      options.after_key = batch.last_key;
    }
  }
  (void)source->Close();
  (void)target->Close();
  const Timing took{seconds(t0), cpuSeconds() - cpu0};
  fmt::print("  (batches of {}: {:.2f} s in ReadBatch, {:.2f} s in WriteBatch)\n", batch_size, reading, writing);
  if (copied != expect_rows) die(fmt::format("copied {} rows, expected {}", copied, expect_rows));
  return took;
}

// The same copy with reading and writing overlapped, as the engine's pipelined
// transfer does: a reader task fills a queue of two batches, this thread writes.
Timing copyPipelined(const std::string& source_path, const std::string& target_path, int64_t batch_size,
                     int64_t expect_rows) {
  const Context ctx = Context::Background();
  auto source = must(registry::NewSource("sqlite"), "new source");
  auto target = must(registry::NewTarget("sqlite"), "new target");
  const auto t0 = Clock::now();
  const double cpu0 = cpuSeconds();
  must(source->Connect(ctx, must(registry::ParseConnectionString("sqlite://" + source_path), "parse source")),
       "connect source");
  must(target->Connect(ctx, must(registry::ParseConnectionString("sqlite://" + target_path), "parse target")),
       "connect target");
  auto schema = must(source->GetSchema(ctx, kTable), "schema");
  must(target->CreateTable(ctx, schema), "create table");
  // The bound limits memory: when the writer is slower, at most two batches wait here, besides the
  // one in each thread's hands.
  Channel<adapters::Batch> queue(2);
  // The reader alone uses source while it runs, and this thread alone uses target, so the queue is
  // the only thing both work on at once.
  std::jthread reader([&] {
    adapters::BatchOptions options{.limit = batch_size};
    while (true) {
      auto batch = must(source->ReadBatch(ctx, kTable, options), "read batch");
      if (batch.Size() == 0) break;
      options.after_key = batch.last_key;
      // A refused batch means nobody will take further ones, so reading stops.
      if (!queue.Send(ctx, std::move(batch))) break;
    }
    // Ends the Receive loop below once the queued batches are drained; without it the writer would
    // wait for ever after the last batch.
    queue.Close();
  });
  int64_t copied = 0;
  while (auto batch = queue.Receive(ctx)) {
    must(target->WriteBatch(ctx, kTable, *batch), "write batch");
    copied += batch->Size();
  }
  // Must come before source is closed, since the reader calls ReadBatch on it.
  reader.join();
  (void)source->Close();
  (void)target->Close();
  // The process CPU time sums all threads, so the reader's work is included and cpu can exceed
  // wall when the two overlap.
  const Timing took{seconds(t0), cpuSeconds() - cpu0};
  if (copied != expect_rows) die(fmt::format("copied {} rows, expected {}", copied, expect_rows));
  return took;
}

// Runs the sqlite3 shell on `db` with one SQL text; no shell is involved.
Timing runSqlite3(const std::string& db, const std::string& sql) {
  const char* shell = std::getenv("TAVRIN_BENCH_SQLITE3");
  std::string program = shell && *shell ? shell : "sqlite3";
  // The argv pointers below point into these strings, so the vector must stay unchanged until the
  // process is spawned. With -bail the shell stops at the first SQL error.
  std::vector<std::string> args = {program, "-batch", "-bail", db, sql};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
  pid_t pid = 0;
  // posix_spawnp searches PATH for a bare name and returns the error number itself instead of
  // setting errno.
  if (int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    die(fmt::format("cannot run {}: {}", program, std::strerror(rc)));
  int status = 0;
  // The child's CPU time is added to RUSAGE_CHILDREN only once it has been waited for, so the
  // second reading has to follow this call.
  if (waitpid(pid, &status, 0) < 0) die("waitpid failed");
  const Timing took{seconds(t0), cpuSeconds(RUSAGE_CHILDREN) - cpu0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("{} failed", program));
  return took;
}

// A digest of the copied table, to check both copies hold the same rows.
std::string digest(const std::string& path) {
  const Context ctx = Context::Background();
  clients::sqlite::Pool pool(path);
  auto lease = must(pool.Acquire(ctx), "open " + path);
  // ref uses total(), which adds in floating point: its values reach 44 bits, and over millions of
  // rows an integer sum() could overflow and fail the query.
  auto stmt = must(lease->Prepare("SELECT count(*), sum(id), sum(qty), total(ref), total(price), "
                                  "sum(length(title)), sum(length(body)), sum(length(payload)), "
                                  "sum(unicode(substr(body, 7, 1))), max(code) FROM items"),
                   "digest");
  if (!must(stmt.Step(), "digest")) die("digest: no row");
  std::string out;
  for (int i = 0; i < stmt.ColumnCount(); ++i) out += std::string(stmt.ColumnText(i)) + "|";
  return out;
}

// Linux reports ru_maxrss in kilobytes. It is a high-water mark that never falls, so main also
// reads it right after generating, as a baseline for the final figure.
long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  const int64_t rows = envRows();
  TempDir tmp("tavrin-bench-");
  if (std::getenv("TAVRIN_BENCH_KEEP")) tmp.Keep();
  const std::filesystem::path dir = tmp.path();
  const std::string source = (dir / "source.db").string();

  fmt::print("generating {} rows into {}\n", rows, source);
  auto t0 = Clock::now();
  generate(source, rows);
  fmt::print("generated in {:.2f} s ({:.1f} MB)\n", seconds(t0),
             static_cast<double>(std::filesystem::file_size(source)) / (1024.0 * 1024.0));
  const long rss_after_generate = peakRssKb();
  const std::string want = digest(source);

  const std::string attach_target = (dir / "attach.db").string();
  const Timing attach = runSqlite3(attach_target, "ATTACH " + sqlQuote(source) + " AS src; " + kCreateTable +
                                                      "; INSERT INTO items SELECT * FROM src.items;");
  if (digest(attach_target) != want) die("the ATTACH copy differs from the source");
  fmt::print("sqlite3 ATTACH ... INSERT ... SELECT:                        {:6.2f} s  cpu {:6.2f} s\n", attach.wall,
             attach.cpu);
  // The plain form above copies whole records without decoding them (SQLite's
  // transfer optimisation); a WHERE clause turns that off and shows what moving
  // the rows one by one costs inside SQLite itself.
  const std::string rowwise_target = (dir / "attach_rowwise.db").string();
  const Timing rowwise = runSqlite3(rowwise_target, "ATTACH " + sqlQuote(source) + " AS src; " + kCreateTable +
                                                        "; INSERT INTO items SELECT * FROM src.items WHERE 1;");
  if (digest(rowwise_target) != want) die("the row-wise ATTACH copy differs from the source");
  fmt::print("sqlite3 ATTACH ... INSERT ... SELECT ... WHERE 1 (row-wise): {:6.2f} s  cpu {:6.2f} s\n", rowwise.wall,
             rowwise.cpu);

  int status = 0;
  for (auto [batch, pipelined] : {std::pair{int64_t{1000}, false}, std::pair{int64_t{10000}, false},
                                  std::pair{int64_t{1000}, true}, std::pair{int64_t{10000}, true}}) {
    const std::string target = (dir / fmt::format("adapter_{}{}.db", batch, pipelined ? "_pipelined" : "")).string();
    const Timing took =
        pipelined ? copyPipelined(source, target, batch, rows) : copyWithAdapters(source, target, batch, rows);
    const std::string got = digest(target);
    if (got != want) {
      fmt::print(stderr, "adapter copy differs:\n  want {}\n  got  {}\n", want, got);
      status = 1;
    }
    fmt::print("adapters, {}, batches of {:>5}:            {:6.2f} s  cpu {:6.2f} s  ratio to ATTACH {:.2f}x "
               "(cpu {:.2f}x), to row-wise ATTACH {:.2f}x  ({:.0f} rows/s)\n",
               pipelined ? "pipelined " : "sequential", batch, took.wall, took.cpu, took.wall / attach.wall,
               took.cpu / attach.cpu, took.wall / rowwise.wall, static_cast<double>(rows) / took.wall);
  }
  fmt::print("peak RSS: {:.1f} MB (after generating: {:.1f} MB)\n", peakRssKb() / 1024.0, rss_after_generate / 1024.0);

  return status;
}
