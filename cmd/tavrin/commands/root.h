// The command tree of the `tavrin` executable: parses the arguments, runs the
// chosen command and reports a failure as "Error: <text>" on standard error.
#pragma once

#include "core/error.h"

namespace tavrin::cmd {

inline constexpr const char* kVersion = "0.5.0";
// The commit the binary was built from ("-dirty" when the work tree had
// changes, "unknown" outside a git checkout) and the day it was built (UTC,
// YYYY-MM-DD; SOURCE_DATE_EPOCH when set). Written by the build into a file of
// their own (cmd/tavrin/build_info.cmake), so a new commit recompiles only it.
const char* BuildCommit();
const char* BuildDate();

// Runs the command the arguments name and returns the process's exit status:
// 0 on success (help and version requests included); on failure the error has
// been written once as "Error: <text>" on standard error, and the status says
// what kind of failure it was (follow.h lists them).
int Execute(int argc, char** argv);

}  // namespace tavrin::cmd
