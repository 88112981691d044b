// The command tree of the `tavrin` executable: parses the arguments, runs the
// chosen command and reports a failure as "Error: <text>" on standard error.
#pragma once

#include "core/error.h"

namespace tavrin::cmd {

inline constexpr const char* kVersion = "0.5.0";

// Runs the command the arguments name. Help and version requests succeed. On
// failure the "Error:" line has already been written; the caller logs the error
// once more and exits with status 1.
Result<> Execute(int argc, char** argv);

}  // namespace tavrin::cmd
