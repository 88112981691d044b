// The command tree of the `tavrin` executable: parses the arguments, runs the
// chosen command and reports a failure as "Error: <text>" on standard error.
#pragma once

#include "core/error.h"

namespace tavrin::cmd {

inline constexpr const char* kVersion = "0.5.0";
// The commit and the day the binary was built from, set by the build.
#ifndef TAVRIN_BUILD_COMMIT
#define TAVRIN_BUILD_COMMIT "unknown"
#endif
#ifndef TAVRIN_BUILD_DATE
#define TAVRIN_BUILD_DATE "unknown"
#endif
inline constexpr const char* kBuildCommit = TAVRIN_BUILD_COMMIT;
inline constexpr const char* kBuildDate = TAVRIN_BUILD_DATE;

// Runs the command the arguments name and returns the process's exit status:
// 0 on success (help and version requests included); on failure the error has
// been written once as "Error: <text>" on standard error, and the status says
// what kind of failure it was (follow.h lists them).
int Execute(int argc, char** argv);

}  // namespace tavrin::cmd
