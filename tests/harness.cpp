#include "tests/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

extern char** environ;

namespace tavrin::testing {

// An empty variable counts as unset, so the path set by the build is used then too.
std::string TavrinBinary() {
  // The full-size runs of scripts/ point the tests at a release build.
  const char* other = std::getenv("TAVRIN_E2E_BINARY");
  return other && *other ? other : TAVRIN_BINARY;
}

// A file that can't be opened reads as an empty string, which callers can't tell from an empty
// file.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// The environment of the test process with HOME replaced.
std::vector<std::string> ChildEnv(const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  env.push_back("HOME=" + home.string());
  return env;
}

// The pointers refer to the strings inside `v`, so `v` must outlive the result and stay
// unmodified. The closing null is the end mark that exec expects of argv and envp.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int Spawn(const std::vector<std::string>& args, const std::filesystem::path& home, const std::filesystem::path& cwd,
          int out_fd, int err_fd) {
  std::vector<std::string> argv = {TavrinBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = ChildEnv(home);
  auto c_argv = CStrings(argv);
  auto c_env = CStrings(env);
  // The actions run in the child in the order they are added. dup2 leaves descriptors 1 and 2 open
  // across exec, while the originals, opened close-on-exec by the callers, vanish there.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // The directory changes before the exec, so a relative binary path would be resolved against
  // `cwd`, not the test's own directory.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// An exit with code 3 gives 3; death by a signal gives -1.
int DecodeStatus(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

}  // namespace

RunResult RunTavrin(const std::vector<std::string>& args, const std::filesystem::path& home,
                    const std::filesystem::path& cwd, std::chrono::seconds deadline) {
  return RunTavrinUntil(args, home, cwd, {}, deadline);
}

RunResult RunTavrinUntil(const std::vector<std::string>& args, const std::filesystem::path& home,
                         const std::filesystem::path& cwd, const std::function<bool(const RunResult&)>& stop,
                         std::chrono::seconds deadline) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  int pid = Spawn(args, home, cwd, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  auto until = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const auto wait = stop ? std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(50)) : left;
    int n = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
    if (stop && !result.interrupted && stop(result)) {
      ::kill(pid, SIGINT);
      result.interrupted = true;
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = result.timed_out ? -1 : DecodeStatus(wstatus);
  return result;
}

RunResult RunTavrinOnTerminal(const std::vector<std::string>& args, const std::filesystem::path& home,
                              const std::filesystem::path& cwd, std::chrono::seconds deadline,
                              const std::function<void(const std::string&)>& on_output) {
  RunResult result;
  // Everything the child needs is made before the fork: between fork and exec
  // it calls only async-signal-safe functions.
  std::vector<std::string> argv = {TavrinBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = ChildEnv(home);
  auto c_argv = CStrings(argv);
  auto c_env = CStrings(env);
  const std::string dir = cwd.string();
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) {
    if (::chdir(dir.c_str()) == 0) ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  auto until = std::chrono::steady_clock::now() + deadline;
  pollfd fd{master, POLLIN, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    char buf[8192];
    ssize_t r = ::read(master, buf, sizeof buf);
    if (r > 0) {
      result.out.append(buf, static_cast<size_t>(r));
      if (on_output) on_output(result.out);
    } else if (r == 0 || errno != EINTR) {
      break;  // EIO: the child closed its side of the terminal
    }
  }
  ::close(master);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = result.timed_out ? -1 : DecodeStatus(wstatus);
  return result;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took. The function returns
  // 0 if either call fails.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

ServiceProcess::ServiceProcess(const std::filesystem::path& home, std::vector<std::string> extra_args) {
  port_ = FreePort();
  home_ = home;
  err_path_ = home / "service.stderr";
  out_path_ = home / "service.stdout";
  // Truncated at each start, so a service restarted on the same HOME shows only its own output,
  // not that of the process before it.
  int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::string> args = {"server", "--addr", "127.0.0.1:" + std::to_string(port_)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = Spawn(args, home, home, out_fd, err_fd);
  ::close(err_fd);
  ::close(out_fd);
}

ServiceProcess::~ServiceProcess() {
  // The check matters because kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int wstatus = 0;
    // Give it a moment, then make sure it is gone.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &wstatus, 0);
  }
}

void ServiceProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid_, &wstatus, 0);
  // The reaped pid may be reused by the system, so the destructor must not signal it again.
  pid_ = -1;
}

bool ServiceProcess::WaitReady(std::chrono::seconds deadline) {
  if (pid_ <= 0) return false;
  auto until = std::chrono::steady_clock::now() + deadline;
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(1);
  while (std::chrono::steady_clock::now() < until) {
    int wstatus = 0;
    // Notices a service that exited early, so the caller needn't sit out the deadline. This call
    // also reaps it, hence the reset of `pid_`.
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // The result is empty while nothing accepts the connection yet, which simply leads to another
    // try.
    if (auto res = client.Get("/api/v1/health"); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string ServiceProcess::ErrText() const { return ReadFile(err_path_); }
std::string ServiceProcess::OutText() const { return ReadFile(out_path_); }

// Line ends are stripped so that the token can go straight into a header; a token file not yet
// written gives an empty string.
std::string ServiceProcess::Token() const {
  std::string token = ReadFile(home_ / ".tavrin" / "token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

}  // namespace tavrin::testing
