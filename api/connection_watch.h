// Cancels a request's context when its client goes away.
//
// The HTTP library gives handlers no view of the connection, so the watcher finds
// the request's socket by its address pair (findConnectionSocket) and polls the
// watched sockets on one thread of its own for a hang-up (POLLRDHUP, POLLHUP,
// POLLERR). Readable data alone (a pipelined next request) is not a hang-up.
// A watch lasts as long as the handle Watch returns; dropping it stops the
// watch before the library can close and reuse the descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/context.h"

namespace tavrin::api {

class ConnectionWatcher {
 public:
  ConnectionWatcher();
  ~ConnectionWatcher();  // stops and joins the polling thread
  ConnectionWatcher(const ConnectionWatcher&) = delete;
  ConnectionWatcher& operator=(const ConnectionWatcher&) = delete;

  // A context cancelled when `fd` reports a hang-up, and the handle that keeps
  // the watch. A negative fd gives a context that is never cancelled.
  std::pair<Context, std::shared_ptr<void>> Watch(int fd);

 private:
  struct Entry {
    int fd;
    CancelFunc cancel;
  };
  void unwatch(uint64_t id);
  void wake();
  void loop();

  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  uint64_t next_id_ = 1;               // guarded by mu_
  int wake_fds_[2] = {-1, -1};         // a pipe that interrupts poll()
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

// The descriptor of this process's TCP socket whose local port is `local_port`
// and whose peer is `remote_addr`:`remote_port`; -1 when there is none.
int findConnectionSocket(int local_port, const std::string& remote_addr, int remote_port);

}  // namespace tavrin::api
