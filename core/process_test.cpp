/*
 * Exercises process running and path lookup against real programs such as sh, cat and sleep, so it
 * needs a Unix-like system that has them. The cases cover data flow in both directions, start
 * failures, a child that ignores its input, and a deadline.
 */
#include "core/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavrin {
namespace {

TEST(RunProcess, PassesInputArgumentsAndEnvironment) {
  ProcessCommand command;
  // With sh -c, the argument after the script becomes $0, hence arg=first. The nonzero exit shows
  // that output is still collected when the run fails.
  command.args = {"sh", "-c", "cat; echo \"arg=$0 var=$TAVRIN_X\" >&2; exit 3", "first"};
  // This list replaces the whole environment, so PATH is given again for the shell to find cat.
  command.env = std::vector<std::string>{"TAVRIN_X=42", "PATH=/usr/bin:/bin"};
  // More than a pipe buffer, so input and output must flow at the same time.
  command.stdin_data = std::string(1 << 20, 'x') + "end";
  ProcessOutput out;
  auto r = RunProcess(Context::Background(), command, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 3");
  EXPECT_EQ(out.out, command.stdin_data);
  EXPECT_EQ(out.err, "arg=first var=42\n");

  command.args = {"true"};
  command.stdin_data.clear();
  command.capture_stdout = false;
  EXPECT_TRUE(RunProcess(Context::Background(), command, out));
}

TEST(RunProcess, ReportsProgramsThatCannotStartOrStopReading) {
  ProcessOutput out;
  auto missing = RunProcess(Context::Background(), ProcessCommand{{"tavrin-no-such-program"}}, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"tavrin-no-such-program\": executable file not found in $PATH");

  // A child that exits without reading its input does not take this process down.
  ProcessCommand command;
  command.args = {"sh", "-c", "exit 0"};
  // 4 MiB is far more than a socket normally buffers, so input is still unsent when the child
  // exits.
  command.stdin_data = std::string(4 << 20, 'y');
  EXPECT_TRUE(RunProcess(Context::Background(), command, out));
}

TEST(RunProcess, CancellationKillsTheChild) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  ProcessOutput out;
  auto r = RunProcess(ctx, ProcessCommand{{"sleep", "30"}}, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled()) << r.error().message();
  // The bound lies between the 200 ms deadline and the 30 s sleep, so waiting for the child's
  // natural end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(LookPath, FindsExecutablesOnThePath) {
  EXPECT_FALSE(LookPath("sh").empty());
  EXPECT_EQ(LookPath("tavrin-no-such-program"), "");
  EXPECT_EQ(LookPath("/bin/sh"), "/bin/sh");
}

}  // namespace
}  // namespace tavrin
