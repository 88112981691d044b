// Reads every table of a PostgreSQL database through the source adapter
// (ReadBatch page after page, as a sequential migration does) and throws the
// rows away, then prints the rows read, the wall time, this process's CPU
// seconds and its peak resident memory: the cost of reading alone.
//
//   tavrin_bench_pg_read DSN [batch_size] [table ...]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapters/postgres/postgres.h"
#include "bench/bench_util.h"
#include "core/context.h"

namespace {

using namespace tavrin;
using namespace tavrin::bench;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: tavrin_bench_pg_read DSN [batch_size] [table ...]");
  const int64_t batch_size = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 10000;
  if (batch_size < 1) die("batch_size must be a positive integer");
  Context ctx = Context::Background();
  auto source = adapters::postgres::NewSource();
  adapters::ConnectionConfig config;
  config.type = "postgres";
  config.dsn = argv[1];
  must(source->Connect(ctx, config), "connect");
  std::vector<std::string> tables;
  for (int i = 3; i < argc; ++i) tables.emplace_back(argv[i]);
  if (tables.empty())
    for (const auto& t : must(source->ListTables(ctx), "list tables")) tables.push_back(t.name);

  const auto start = Clock::now();
  const double cpu_start = cpuSeconds();
  int64_t rows = 0;
  for (const auto& table : tables) {
    adapters::BatchOptions options;
    options.limit = batch_size;
    while (true) {
      auto batch = must(source->ReadBatch(ctx, table, options), "read " + table);
      if (batch.rows == 0) break;
      rows += batch.rows;
      if (batch.last_key.empty()) options.offset += batch.rows;
      else options.after_key = batch.last_key;
    }
  }
  const double wall = seconds(start);
  const double cpu = cpuSeconds() - cpu_start;
  (void)source->Close();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  fmt::print("{{\"rows\": {}, \"seconds\": {:.3f}, \"cpu_s\": {:.3f}, \"peak_rss_mb\": {:.1f}}}\n", rows, wall, cpu,
             static_cast<double>(u.ru_maxrss) / 1024.0);
  return 0;
}
