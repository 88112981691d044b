#include "engine/progress.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

namespace tavrin::engine {

namespace {

constexpr double kMiB = 1048576.0;

// Threads of this process, from the "Threads:" line of /proc/self/status.
int64_t threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) != 0) continue;
    try {
      return std::max<int64_t>(1, std::stoll(line.substr(8)));
    } catch (...) {
      return 1;
    }
  }
  return 1;
}

// Resident bytes from /proc/self/statm (second field, in pages); 0 when unreadable.
uint64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  long page = sysconf(_SC_PAGESIZE);
  return resident * static_cast<uint64_t>(page > 0 ? page : 4096);
}

// Busy CPU time of the process (user + system, all threads), in seconds.
double cpuSeconds() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The previous sample of this process, shared by every collector.
struct PreviousSample {
  std::mutex mu;
  bool present = false;                          // guarded by mu
  std::chrono::steady_clock::time_point when;    // guarded by mu
  double cpu = 0;                                // guarded by mu
};

PreviousSample& previous() {
  static PreviousSample p;
  return p;
}

}  // namespace

ResourceSample SampleResource() {
  ResourceSample s;
  s.tasks = threadCount();

  struct mallinfo2 mi = mallinfo2();
  s.mem_alloc_mb = static_cast<double>(mi.uordblks + mi.hblkhd) / kMiB;
  // Memory obtained from the system: the resident set where /proc is readable,
  // else the allocator's arenas plus its mmapped blocks.
  uint64_t sys = residentBytes();
  if (sys == 0) sys = mi.arena + mi.hblkhd;
  s.mem_sys_mb = static_cast<double>(sys) / kMiB;
  s.gc_num = 0;

  const double busy = cpuSeconds();
  const auto now = std::chrono::steady_clock::now();
  auto& prev = previous();
  std::lock_guard lock(prev.mu);
  if (prev.present) {
    const double t = std::chrono::duration<double>(now - prev.when).count();
    if (t > 0) s.cpu_percent = (busy - prev.cpu) / t * 100.0;
  }
  prev.present = true;
  prev.when = now;
  prev.cpu = busy;
  return s;
}

}  // namespace tavrin::engine
