#include "cmd/tavrin/commands/follow.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cmd/tavrin/commands/format.h"
#include "cmd/tavrin/commands/project.h"
#include "core/json.h"
#include "core/strings.h"

namespace tavrin::cmd {

using json::Json;

namespace {

// The error texts the service stores for the two endings that are not the
// run's own failure.
constexpr std::string_view kCancelledText = "cancelled by user";
constexpr std::string_view kInterruptedText = "interrupted by server restart";

// Polls without statistics (the run registers them as it starts) before the
// loop stops waiting for them.
constexpr int kNoStatsPatience = 10;
// Off a terminal, a progress line at most this often while nothing else changes.
constexpr auto kLineEvery = std::chrono::seconds(10);
// How often a sleeping loop looks at the interrupt flag.
constexpr auto kInterruptCheck = std::chrono::milliseconds(50);

std::string Str(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// --- Ctrl+C ------------------------------------------------------------------

// Set by the signal handler when the loop handles the interrupt itself.
std::atomic<bool> g_interrupted{false};
// The detach message, written by the handler with write(2) alone.
char g_detach_message[512];
size_t g_detach_length = 0;

extern "C" void detachOnInterrupt(int) {
  ssize_t ignored = ::write(STDERR_FILENO, g_detach_message, g_detach_length);
  (void)ignored;
  ::_exit(kExitDetached);
}

extern "C" void flagInterrupt(int) { g_interrupted.store(true); }

// Installs the loop's SIGINT handler for its lifetime.
class InterruptScope {
 public:
  InterruptScope(bool detach, const std::string& hint) {
    g_interrupted.store(false);
    std::string message = "\nDetached — " + hint + "\n";
    g_detach_length = std::min(message.size(), sizeof g_detach_message);
    std::memcpy(g_detach_message, message.data(), g_detach_length);
    struct sigaction sa {};
    sa.sa_handler = detach ? detachOnInterrupt : flagInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_);
  }
  ~InterruptScope() { ::sigaction(SIGINT, &old_, nullptr); }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction old_ {};
};

// --- what the loop sees ------------------------------------------------------

struct Observation {
  enum Kind { kStats, kNoStats, kNoAnswer } kind = kNoAnswer;
  Json snapshot;  // kStats
  Error error;    // kNoAnswer: why
};

// One look at the run's statistics.
Observation Observe(const ApiClient& api, const std::string& path) {
  Observation o;
  auto reply = api.Get(path);
  if (!reply) {
    o.error = reply.error();
    return o;
  }
  if (reply->status == 404) {
    o.kind = Observation::kNoStats;
    return o;
  }
  if (reply->status != 200) {
    o.error = Error(ErrorKind::kUnavailable, ServerErrorText(reply->status, reply->body));
    return o;
  }
  o.kind = Observation::kStats;
  o.snapshot = reply->Json();
  return o;
}

// The migration's stored record, or null when it cannot be read.
Json MigrationRecord(const ApiClient& api, const std::string& id) {
  auto reply = api.Get("/api/v1/migrations/" + PercentEncode(id));
  if (!reply || reply->status != 200) return Json();
  Json j = reply->Json();
  return j.is_object() ? j : Json();
}

// --- drawing -----------------------------------------------------------------

class Display {
 public:
  virtual ~Display() = default;
  virtual void Show(const StatsView& s) = 0;
  // A line about the loop itself (the service does not answer, ...).
  virtual void Note(const std::string& line) = 0;
};

// The panel redrawn in place: the cursor moves up over the last panel and
// every line is erased before it is written again.
class Panel final : public Display {
 public:
  void Show(const StatsView& s) override {
    if (drawn_ > 0) fmt::print("\033[{}A", drawn_);
    auto lines = RenderProgress(s);
    for (const auto& line : lines) fmt::print("\033[2K{}\n", line);
    // Lines of an earlier, longer panel are erased below the new one.
    for (size_t i = lines.size(); i < drawn_; ++i) fmt::print("\033[2K\n");
    drawn_ = std::max(drawn_, lines.size());
    std::fflush(stdout);
  }
  void Note(const std::string& line) override {
    fmt::print("\033[2K{}\n", line);
    ++drawn_;  // the next panel is drawn over the note
    std::fflush(stdout);
  }

 private:
  size_t drawn_ = 0;
};

// Plain lines for a log or a pipe: the phase when it changes, each table as it
// ends, and the rows now and then.
class Lines final : public Display {
 public:
  void Show(const StatsView& s) override {
    const auto now = std::chrono::steady_clock::now();
    bool changed = false;
    if (s.phase != phase_) {
      phase_ = s.phase;
      fmt::print("phase: {}\n", s.phase.empty() ? "(none)" : s.phase);
      changed = true;
    }
    for (const auto& t : s.tables) {
      auto& seen = tables_[t.name];
      if (seen == t.status) continue;
      seen = t.status;
      if (t.status == "done") {
        std::string line = fmt::format("  ✓ {}: {} rows", t.name, FmtInt(t.transferred));
        if (t.seconds >= 0) line += " in " + FmtSeconds(t.seconds);
        if (t.values_changed > 0) line += fmt::format(", {} values changed", FmtInt(t.values_changed));
        fmt::print("{}\n", line);
      } else if (t.status == "failed") {
        fmt::print("  ✗ {}: failed{}\n", t.name, t.error.empty() ? "" : ": " + t.error);
      }
    }
    const bool copying = s.phase == "in_progress" || s.phase == "paused";
    if (copying && (changed || now - last_line_ >= kLineEvery)) {
      fmt::print("  {}\n", ProgressLine(s));
      last_line_ = now;
    }
    std::fflush(stdout);
  }
  void Note(const std::string& line) override {
    fmt::print("{}\n", line);
    std::fflush(stdout);
  }

 private:
  std::string phase_ = "\x01";  // no phase seen yet
  std::map<std::string, std::string> tables_;
  std::chrono::steady_clock::time_point last_line_{};
};

class Silent final : public Display {
 public:
  void Show(const StatsView&) override {}
  void Note(const std::string&) override {}
};

// Sleeps one interval; false when Ctrl+C was pressed meanwhile.
bool Pause(std::chrono::milliseconds interval) {
  const auto until = std::chrono::steady_clock::now() + interval;
  while (std::chrono::steady_clock::now() < until) {
    if (g_interrupted.load()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kInterruptCheck, until - std::chrono::steady_clock::now()));
  }
  return !g_interrupted.load();
}

// The error a run's end becomes, after its outcome has been printed.
Result<> Ending(RunOutcome outcome, const std::string& id, const std::string& errors) {
  switch (outcome) {
    case RunOutcome::kCompleted: return {};
    case RunOutcome::kCancelled: return Fail(ErrorKind::kCancelled, "migration {} was cancelled", id);
    case RunOutcome::kInterrupted:
      return Fail(ErrorKind::kUnavailable,
                  "migration {} was interrupted by a restart of the service — `tavrin migrate --resume` continues it "
                  "from its last checkpoints",
                  id);
    default: return Fail("migration failed: {}", errors);
  }
}

}  // namespace

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int ExitStatusFor(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::kCancelled: return kExitCancelled;
    case ErrorKind::kUnavailable: return kExitUnavailable;
    default: return kExitFailure;
  }
}

RunOutcome OutcomeOf(std::string_view status, std::string_view error) {
  if (status == "completed") return RunOutcome::kCompleted;
  if (status != "failed") return RunOutcome::kRunning;
  if (error == kCancelledText) return RunOutcome::kCancelled;
  if (error == kInterruptedText) return RunOutcome::kInterrupted;
  return RunOutcome::kFailed;
}

Result<> FollowMigration(const ApiClient& api, const std::string& id, const FollowOptions& opts) {
  const std::string path = "/api/v1/migrations/" + PercentEncode(id) + "/stats";
  InterruptScope interrupts(!opts.on_interrupt, opts.detach_hint);
  if (!opts.banner.empty() && !opts.quiet) {
    fmt::print("{}\n", opts.banner);
    std::fflush(stdout);
  }
  Panel panel;
  Lines lines;
  Silent silent;
  Display& display = opts.quiet ? static_cast<Display&>(silent) : opts.panel ? static_cast<Display&>(panel) : lines;
  std::optional<StatsView> last;
  int unanswered = 0, without_stats = 0;
  bool interrupt_handled = false;

  // The run has ended: its outcome, printed, and what the command returns.
  auto ended = [&](const Json& record, const std::optional<StatsView>& stats) -> Result<> {
    RunOutcome outcome;
    std::string errors;
    if (record.is_object()) {
      outcome = OutcomeOf(Str(record, "status"), Str(record, "error"));
      errors = Str(record, "error");
    } else {
      // Without the record the snapshot's own words tell.
      outcome = stats && stats->phase == "complete" ? RunOutcome::kCompleted : RunOutcome::kFailed;
      if (stats)
        for (const auto& e : stats->errors)
          if (auto o = OutcomeOf("failed", e); o != RunOutcome::kFailed) outcome = o;
    }
    if (stats && !stats->errors.empty()) errors = Join(stats->errors, "; ");
    if (opts.quiet) return Ending(outcome, id, errors);
    if (!opts.panel && stats) {
      for (const auto& e : stats->errors) fmt::print("  ERROR: {}\n", e);
    }
    if (outcome == RunOutcome::kCompleted) {
      if (stats) {
        fmt::print("\n{}", RenderSummary(*stats));
      } else {
        fmt::print("\nMigration {} completed.\n", id);
      }
    } else if (opts.panel) {
      fmt::print("\n");
    }
    if (record.is_object()) {
      fmt::print("{}", RenderSnapshots(record));
      fmt::print("{}", RenderSchemaWarnings(record));
      // The comparison's table, also after a failure: it says which tables differ.
      if (auto it = record.find("verification"); it != record.end()) fmt::print("{}", RenderVerification(*it));
    }
    std::fflush(stdout);
    return Ending(outcome, id, errors);
  };

  while (true) {
    if (!Pause(opts.interval)) {
      if (!interrupt_handled) {
        interrupt_handled = true;
        opts.on_interrupt();
      }
      g_interrupted.store(false);
    }
    Observation o = Observe(api, path);
    if (o.kind == Observation::kNoAnswer) {
      if (++unanswered == 1) display.Note("  [warn] the service does not answer: " + o.error.message() + " (retrying)");
      if (unanswered >= opts.patience)
        return Fail(ErrorKind::kUnavailable,
                    "lost the service: {} — the migration's outcome is unknown; `tavrin migrate --status` follows it "
                    "once the service is back",
                    o.error.message());
      continue;
    }
    if (unanswered > 0) display.Note("  [info] the service answers again");
    unanswered = 0;

    std::optional<StatsView> stats;
    if (o.kind == Observation::kStats) stats = ParseStats(o.snapshot);
    if (o.kind == Observation::kNoStats || (stats && stats->from_store)) {
      // No run of the service follows the migration: it ended before the
      // service started (a restart), or it has not registered yet. Its record
      // says how it stands.
      if (stats) {
        display.Show(*stats);
        last = stats;
      }
      Json record = MigrationRecord(api, id);
      const std::string status = Str(record, "status");
      if (OutcomeOf(status, Str(record, "error")) != RunOutcome::kRunning) return ended(record, last);
      if (status == "paused")
        return Fail(ErrorKind::kUnavailable,
                    "migration {} is paused and no run of it is going on in the service (it was restarted) — "
                    "`tavrin migrate --resume` continues it",
                    id);
      if (++without_stats >= kNoStatsPatience)
        return Fail(ErrorKind::kUnavailable, "the service has no statistics for migration {}", id);
      continue;
    }
    without_stats = 0;
    display.Show(*stats);
    last = stats;
    if (stats->phase == "complete" || stats->phase == "failed") return ended(MigrationRecord(api, id), stats);
  }
}

}  // namespace tavrin::cmd
