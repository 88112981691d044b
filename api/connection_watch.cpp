#include "api/connection_watch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace tavrin::api {

namespace {

// The inode of the TCP socket with local port `local_port` and peer
// `remote_addr`:`remote_port`, from the kernel's socket tables (/proc/net/tcp
// and tcp6). Addresses there are the in-memory 32-bit words printed in hex.
std::optional<uint64_t> socketInode(int local_port, const std::string& remote_addr, int remote_port) {
  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = inet_pton(AF_INET, remote_addr.c_str(), &v4) == 1;
  const bool is_v6 = !is_v4 && inet_pton(AF_INET6, remote_addr.c_str(), &v6) == 1;
  if (!is_v4 && !is_v6) return std::nullopt;
  const char* table = is_v4 ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto lcolon = local.find(':'), rcolon = remote.find(':');
    if (lcolon == std::string::npos || rcolon == std::string::npos) continue;
    if (std::strtol(local.c_str() + lcolon + 1, nullptr, 16) != local_port) continue;
    if (std::strtol(remote.c_str() + rcolon + 1, nullptr, 16) != remote_port) continue;
    const std::string addr = remote.substr(0, rcolon);
    bool same = false;
    if (is_v4) {
      same = addr.size() == 8 && static_cast<uint32_t>(std::strtoul(addr.c_str(), nullptr, 16)) == v4.s_addr;
    } else if (addr.size() == 32) {
      same = true;
      for (int w = 0; w < 4 && same; ++w) {
        uint32_t word = static_cast<uint32_t>(std::strtoul(addr.substr(w * 8, 8).c_str(), nullptr, 16));
        uint32_t want;
        std::memcpy(&want, v6.s6_addr + w * 4, 4);
        same = word == want;
      }
    }
    if (same) return inode;
  }
  return std::nullopt;
}

}  // namespace

// Looks the socket up by its inode among this process's descriptors through
// their /proc links only: no call touches a descriptor, so a scan running
// beside threads that open and close files acts on nothing of theirs.
int findConnectionSocket(int local_port, const std::string& remote_addr, int remote_port) {
  const auto inode = socketInode(local_port, remote_addr, remote_port);
  if (!inode) return -1;
  const std::string want = "socket:[" + std::to_string(*inode) + "]";
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  char target[64];
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string_view(target, static_cast<size_t>(n)) == want) {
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
