// `tavrin copy SOURCE TARGET [migrate flags]`: one copy in one command. It
// uses the service at --server when one answers there; otherwise it runs a
// service inside the process for this copy alone, with its state in a
// temporary folder (or --state), follows the run and exits with its outcome.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/tavrin/commands/migrate.h"
#include "core/error.h"

namespace tavrin::cmd {

// A service the command started for itself; stopped when destroyed (its runs
// are cancelled and waited for).
class LocalService {
 public:
  virtual ~LocalService() = default;
  virtual std::string url() const = 0;    // "http://127.0.0.1:<port>"
  virtual std::string token() const = 0;  // the access token it requires
};

// Starts a service over the state kept in `state_dir` (created when missing),
// logging to a file there.
using LocalServiceStarter = std::function<Result<std::unique_ptr<LocalService>>(const std::string& state_dir)>;

struct CopyOptions {
  std::string source, target;
  std::string name;   // the project's name; empty: one made from the time
  std::string state;  // where a service of its own keeps its state; empty: a temporary folder, removed after
  MigrateOptions migrate;  // the run's settings (worker counts, --truncate, ...)
};

// `server` is the --server address and `server_given` whether the user named
// it (the fallback to a service of the command's own is then said).
Result<> RunCopy(const std::string& server, bool server_given, const CopyOptions& opts,
                 const LocalServiceStarter& start_local);

}  // namespace tavrin::cmd
