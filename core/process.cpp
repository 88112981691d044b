/*
 * Runs a child process and moves its input, output and errors through a single poll loop, so that
 * neither side blocks on a full buffer while the other waits. Cancellation enters the same loop as
 * a byte on a wake pipe, which leads to a kill. Once both output streams have ended, or the child
 * was killed, the child is reaped and its wait status becomes the result. Descriptors are held by
 * an owner type, so early returns close them.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

// POSIX leaves this declaration to the program; the child gets this environment when the command
// carries none.
extern char** environ;

namespace tavrin {
namespace {

// A file descriptor closed on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is set to -1 so that only one owner closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::unexpected<Error> sysError(std::string_view what) {
  return Fail(ErrorKind::kInternal, "{}: {}", what, std::strerror(errno));
}

// Pointers into `items` with a terminating null, as exec wants them.
std::vector<char*> cStrings(const std::vector<std::string>& items) {
  // The pointers borrow from items, which must stay alive and unmodified until the spawn call has
  // returned. The cast is there because exec-style calls take char* without const.
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // Gives the name without its prefix, so SIGTERM reads "signal: TERM". It is null for a signal
    // it does not know, and the number is printed instead.
    const char* name = sigabbrev_np(WTERMSIG(status));
    if (WTERMSIG(status) == SIGKILL) return "signal: killed";
    return fmt::format("signal: {}", name ? name : std::to_string(WTERMSIG(status)));
  }
  return fmt::format("wait status {}", status);
}

// Waiting also reaps the child, which would otherwise remain a zombie. A wait interrupted by a
// signal handler is started again.
int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    // Directories usually carry execute bits too, so the regular-file test is needed besides
    // access.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // Entries are tried in order and the first match wins. An empty entry means the current
  // directory: "/a::/b" tries /a, then ".", then /b.
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

Result<> RunProcess(const Context& ctx, const ProcessCommand& command, ProcessOutput& output) {
  // Cleared before the first check, so a reused object never shows an earlier run's output, even
  // on an early failure.
  output = {};
  if (command.args.empty()) return Fail(ErrorKind::kInvalid, "exec: no program given");
  if (ctx.Done()) return Unexpected(ctx.Err());
  const std::string program = LookPath(command.args[0]);
  if (program.empty()) return Fail(ErrorKind::kNotFound, "exec: \"{}\": executable file not found in $PATH", command.args[0]);

  // Standard input is a socket so that writing to a child that has gone away
  // fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in this process.
  int in_pair[2], out_pipe[2], err_pipe[2], wake_pipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return sysError("socketpair");
  Fd in_parent(in_pair[0]), in_child(in_pair[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return sysError("pipe");
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return sysError("pipe");
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return sysError("pipe");
  Fd wake_read(wake_pipe[0]), wake_write(wake_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive the exec while the
  // close-on-exec originals disappear with it.
  posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
  if (command.capture_stdout) posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);

  // The child starts with default signal handling and an empty signal mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = cStrings(command.args);
  std::vector<char*> envp;
  if (command.env) envp = cStrings(*command.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), command.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, hence rc here.
  if (rc != 0) return Fail(ErrorKind::kInternal, "exec: \"{}\": {}", command.args[0], std::strerror(rc));

  // The child holds its own ends now.
  in_child.Close();
  out_write.Close();
  err_write.Close();
  ::fcntl(in_parent.get(), F_SETFL, O_NONBLOCK);

  // The callback only writes a byte to make poll return; the kill is left to the loop. The hook is
  // declared after wake_write and is therefore destroyed before that descriptor closes.
  const int wake_fd = wake_write.get();
  CancelHook hook(ctx, [wake_fd] {
    char b = 1;
    (void)!::write(wake_fd, &b, 1);
  });

  size_t written = 0;
  // With nothing to send, closing at once gives the child end of file instead of an endless wait.
  if (command.stdin_data.empty()) in_parent.Close();
  bool killed = false;
  char buf[65536];
  // Runs until both outputs end. Without stdout capture, no write end of that pipe remains after
  // the spawn, so its reader ends straight away.
  while (out_read.get() >= 0 || err_read.get() >= 0) {
    pollfd fds[4];
    int n = 0;
    fds[n++] = {wake_read.get(), POLLIN, 0};
    // Closed streams are left out, so positions shift: with input closed, output is at 1 and
    // errors at 2. An index of -1 marks a stream not polled this round.
    int in_at = -1, out_at = -1, err_at = -1;
    if (in_parent.get() >= 0) {
      in_at = n;
      fds[n++] = {in_parent.get(), POLLOUT, 0};
    }
    if (out_read.get() >= 0) {
      out_at = n;
      fds[n++] = {out_read.get(), POLLIN, 0};
    }
    if (err_read.get() >= 0) {
      err_at = n;
      fds[n++] = {err_read.get(), POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      waitChild(pid);
      return sysError("poll");
    }
    if (fds[0].revents != 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Any event counts, not just POLLOUT: after a hangup the send fails, and that failure closes
    // the input.
    if (in_at >= 0 && fds[in_at].revents != 0) {
      ssize_t w = ::send(in_parent.get(), command.stdin_data.data() + written, command.stdin_data.size() - written,
                         MSG_NOSIGNAL);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading (or exits) ends the input; its status tells the rest.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == command.stdin_data.size()) in_parent.Close();
    }
    // Reads at most one buffer per round. After a hangup, data still in the pipe is read in later
    // rounds, and the stream closes only when read returns 0 or fails for good.
    auto drain = [&](int at, Fd& fd, std::string& into) {
      if (at < 0 || fds[at].revents == 0) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) into.append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN)) fd.Close();
    };
    drain(out_at, out_read, output.out);
    drain(err_at, err_read, output.err);
  }
  // A child may close its outputs yet still read input; it needs this end of file before the wait.
  in_parent.Close();
  int status = waitChild(pid);
  // Reports the context's error, not the "signal: killed" that the kill itself produced.
  if (killed) return Unexpected(ctx.Err());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return Fail("{}", statusText(status));
}

}  // namespace tavrin
