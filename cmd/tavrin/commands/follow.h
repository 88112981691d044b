// Following a run on the service until it ends: the one loop behind `migrate`,
// `migrate --status`, `migrate --resume`, `project verify` and `copy`.
//
// The loop asks the service for the run's statistics, draws them (a panel
// redrawn in place on a terminal, plain lines elsewhere), and ends when the run
// has ended — completed, failed, cancelled, or interrupted by a restart of the
// service — or when the service stops answering. Where the statistics come from
// is one small piece (`Observe` in follow.cpp: today one request per interval),
// so that a feed that learns of the end at once can replace it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cmd/tavrin/commands/client.h"
#include "core/error.h"

namespace tavrin::cmd {

// Exit statuses beyond 0 (success) and 1 (any other failure), for scripts:
// a run that was cancelled, a service that could not be reached (or went away
// under a run, or restarted and so ended it), and a client detached by Ctrl+C.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitCancelled = 3;
inline constexpr int kExitUnavailable = 4;
inline constexpr int kExitDetached = 130;

// The process's exit status for a command's failure, by its kind.
int ExitStatusFor(const Error& e);

// How a run ended, from its stored status and error text.
enum class RunOutcome { kRunning, kCompleted, kFailed, kCancelled, kInterrupted };
RunOutcome OutcomeOf(std::string_view status, std::string_view error);

struct FollowOptions {
  // Between two looks at the run.
  std::chrono::milliseconds interval{1000};
  // Redraw a panel in place (a terminal); otherwise print plain lines as the
  // run moves on, without control codes.
  bool panel = true;
  // Print nothing at all: for a caller that prints the run's record itself.
  bool quiet = false;
  // Looks in a row without an answer from the service after which it counts
  // as lost.
  int patience = 10;
  // Ctrl+C while following. Empty: the client detaches (it says how to follow
  // the run again and exits with kExitDetached) and the run goes on. Otherwise
  // called once, on the loop's thread, and the loop goes on until the run ends.
  std::function<void()> on_interrupt;
  // A line printed once Ctrl+C is handled, before the first look.
  std::string banner;
  // Printed once when the user detaches, after "Detached — ".
  std::string detach_hint =
      "the migration goes on in the service; `tavrin migrate --status` to follow it again, `--cancel` to stop it.";
};

// Follows the migration until it ends and prints its outcome (the summary of
// a completed run, the verification table when the run compared its tables).
// Success only when the run completed; a failed run fails with "migration
// failed: <errors>", a cancelled one with kind kCancelled, an interrupted one
// and a lost service with kind kUnavailable.
Result<> FollowMigration(const ApiClient& api, const std::string& id, const FollowOptions& opts = {});

// True when standard output is a terminal.
bool StdoutIsTerminal();

}  // namespace tavrin::cmd
