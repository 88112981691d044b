// Runs the built `tavrin` binary as a user would: a fresh HOME per test, a
// working directory, captured output and a deadline after which the child is
// killed (so a hang fails the test instead of stalling the suite).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/temp_dir.h"

namespace tavrin::testing {

struct RunResult {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out, err;
  bool timed_out = false;
  bool interrupted = false;  // stopped with SIGINT (as by Ctrl+C) by RunTavrinUntil
};

// The path of the binary under test: set by the build, or TAVRIN_E2E_BINARY.
std::string TavrinBinary();

// A throw-away directory removed at destruction.
using TempDir = ::tavrin::TempDir;

// Runs `tavrin args...` with HOME=home in `cwd`, waits at most `deadline`.
RunResult RunTavrin(const std::vector<std::string>& args, const std::filesystem::path& home,
                    const std::filesystem::path& cwd, std::chrono::seconds deadline = std::chrono::seconds(60));

// The same, interrupted with SIGINT (as by Ctrl+C) once `stop` holds; `stop` is
// asked with the output so far after each read, and at least every 50 ms.
RunResult RunTavrinUntil(const std::vector<std::string>& args, const std::filesystem::path& home,
                         const std::filesystem::path& cwd, const std::function<bool(const RunResult&)>& stop,
                         std::chrono::seconds deadline = std::chrono::seconds(60));

// The same on a pseudo-terminal: standard input, output and error are the
// terminal, and `out` holds everything written to it (with the terminal's
// "\r\n" line ends); `err` stays empty. `on_output`, when given, is called
// with everything written so far after each read.
RunResult RunTavrinOnTerminal(const std::vector<std::string>& args, const std::filesystem::path& home,
                              const std::filesystem::path& cwd,
                              std::chrono::seconds deadline = std::chrono::seconds(60),
                              const std::function<void(const std::string&)>& on_output = {});

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();

std::string ReadFile(const std::filesystem::path& p);

// A `tavrin server` child on 127.0.0.1:<free port> with its own HOME; stopped
// (by its pid) at destruction.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::filesystem::path& home, std::vector<std::string> extra_args = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until the health endpoint answers; false on timeout or early exit.
  bool WaitReady(std::chrono::seconds deadline = std::chrono::seconds(30));
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string ErrText() const;  // what the service wrote on standard error so far
  std::string OutText() const;  // what it wrote on standard output so far
  // The access token the service keeps in its HOME (read at each call).
  std::string Token() const;
  // Ends the service at once with SIGKILL, as a crash would, and reaps it.
  void Kill();

 private:
  int pid_ = -1;
  int port_ = 0;
  std::filesystem::path home_;
  std::filesystem::path err_path_, out_path_;
};

}  // namespace tavrin::testing
