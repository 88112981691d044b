// Child processes: run a program with arguments, an environment and standard
// input, collect what it writes, and kill it when the caller's context ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tavrin {

struct ProcessCommand {
  // args[0] is the program, looked up on the search path when it has no slash.
  std::vector<std::string> args;
  // The whole environment as "KEY=value" entries; absent: this process's own.
  std::optional<std::vector<std::string>> env;
  // Written to the child's standard input, which is then closed.
  std::string stdin_data;
  // When false, the child's standard output goes to /dev/null.
  bool capture_stdout = true;
};

struct ProcessOutput {
  std::string out;  // standard output, when captured
  std::string err;  // standard error
};

// Runs the program to its end. Succeeds when it exits with status 0. Fails with
// "exit status N" or "signal: NAME" when it ends otherwise, with the start error
// ("exec: \"prog\": No such file or directory") when it cannot be started, and
// with the context's error once ctx ends (the child is killed and reaped first).
// `output` holds what was collected in every case.
Result<> RunProcess(const Context& ctx, const ProcessCommand& command, ProcessOutput& output);

// The full path of an executable found on the search path ($PATH), or empty.
std::string LookPath(const std::string& name);

}  // namespace tavrin
