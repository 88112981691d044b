#include "api/connection_watch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tavrin::api {

namespace {

// Port and text address of a socket address (IPv4 or IPv6).
bool describe(const sockaddr_storage& sa, std::string* addr, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *port = ntohs(in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    *port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  *addr = buf;
  return true;
}

}  // namespace

int findConnectionSocket(int local_port, const std::string& remote_addr, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t len = sizeof peer;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    len = sizeof local;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    std::string peer_addr, local_addr;
    int peer_port = 0, lport = 0;
    if (!describe(peer, &peer_addr, &peer_port) || !describe(local, &local_addr, &lport)) continue;
    if (peer_port == remote_port && lport == local_port && peer_addr == remote_addr) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

ConnectionWatcher::ConnectionWatcher() {
  if (pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) wake_fds_[0] = wake_fds_[1] = -1;
  thread_ = std::jthread([this] { loop(); });
}

ConnectionWatcher::~ConnectionWatcher() {
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_fds_)
    if (fd >= 0) close(fd);
}

std::pair<Context, std::shared_ptr<void>> ConnectionWatcher::Watch(int fd) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  if (fd < 0) return {ctx, nullptr};
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    entries_.emplace(id, Entry{fd, cancel});
  }
  wake();
  // The handle ends the watch (and cancels the context: the request is over).
  struct Handle {
    Handle(ConnectionWatcher* w, uint64_t i, CancelFunc c) : watcher(w), id(i), cancel(std::move(c)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ConnectionWatcher* watcher;
    uint64_t id;
    CancelFunc cancel;
    ~Handle() {
      watcher->unwatch(id);
      cancel();
    }
  };
  return {ctx, std::make_shared<Handle>(this, id, cancel)};
}

void ConnectionWatcher::unwatch(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  wake();
}

void ConnectionWatcher::wake() {
  if (wake_fds_[1] < 0) return;
  char b = 1;
  [[maybe_unused]] auto n = write(wake_fds_[1], &b, 1);
}

void ConnectionWatcher::loop() {
  constexpr int kPollMillis = 1000;  // bounds the wait even if a wake-up is lost
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!stop_) {
    fds.clear();
    ids.clear();
    fds.push_back({wake_fds_[0], POLLIN, 0});
    ids.push_back(0);
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, e] : entries_) {
        fds.push_back({e.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
    }
    if (poll(fds.data(), fds.size(), kPollMillis) < 0) continue;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (read(wake_fds_[0], buf, sizeof buf) > 0) {
      }
    }
    std::vector<CancelFunc> to_cancel;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
        // Only entries still registered count: a handle dropped meanwhile may have
        // let the descriptor be closed and reused.
        auto it = entries_.find(ids[i]);
        if (it == entries_.end()) continue;
        to_cancel.push_back(it->second.cancel);
        entries_.erase(it);
      }
    }
    for (auto& cancel : to_cancel) cancel();
  }
}

}  // namespace tavrin::api
