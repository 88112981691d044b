// The pages a source has sent ahead of their reads (ReadAhead): each page's
// query runs on a connection of its own, and the read that starts where the
// page starts, with the same limit and format, collects the result instead of
// asking again. A page sent ahead is dropped with its connection when the read
// that comes asks for it differently, and when the source closes. Which pages
// are sent ahead is the caller's to decide (the engine's page reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/records.h"

namespace tavrin::adapters {

// Where a read starts: within a key range, after a key, or at an offset.
inline std::string ReadStart(const BatchOptions& o) {
  if (!o.pk_col.empty())
    return "r" + std::to_string(o.pk_min) + (o.pk_max_incl ? "..=" : "..") + std::to_string(o.pk_max) + " " +
           o.pk_col;
  return o.after_key && !o.after_key->empty() ? "k" + *o.after_key : "o" + std::to_string(o.offset);
}

// The pages of one source sent ahead and not collected yet. `Lease` is the
// client's lease of the connection the query runs on (a lease ended before
// its result was collected closes the connection); `Query` is what the
// source needs to read the result (its statement, its key columns).
template <class Lease, class Query>
class PagesAhead {
 public:
  struct Sent {
    std::string table;
    std::string start;  // ReadStart of the read it serves
    int64_t limit = 0;
    bool binary = false;  // the result format asked for, where a source has two
    Query query;
    Lease lease;
    bool any_limit = false;  // the rest of a table, read by pages of any size
  };

  // Keeps a page sent; beyond `kMax` the oldest is given up.
  void Put(std::unique_ptr<Sent> sent) {
    std::unique_ptr<Sent> dropped;  // its connection is closed outside the lock
    std::lock_guard lock(mu_);
    if (sent_.size() >= kMax) {
      dropped = std::move(sent_.front());
      sent_.erase(sent_.begin());
    }
    sent_.push_back(std::move(sent));
  }

  // The page sent for this read, if one was sent as the read asks for it. One
  // sent for the same start but another limit (unless it serves any) or
  // format is given up.
  std::unique_ptr<Sent> Take(const std::string& table, const BatchOptions& options, bool binary = false) {
    const std::string start = ReadStart(options);
    std::unique_ptr<Sent> found;
    std::vector<std::unique_ptr<Sent>> stale;  // closed outside the lock
    std::lock_guard lock(mu_);
    for (auto it = sent_.begin(); it != sent_.end();) {
      if ((*it)->table != table || (*it)->start != start) {
        ++it;
        continue;
      }
      if (((*it)->limit == options.limit || (*it)->any_limit) && (*it)->binary == binary) found = std::move(*it);
      else stale.push_back(std::move(*it));
      it = sent_.erase(it);
    }
    return found;
  }

  // Gives up every page sent.
  void Clear() {
    std::vector<std::unique_ptr<Sent>> pending;  // closed outside the lock
    std::lock_guard lock(mu_);
    pending.swap(sent_);
  }

 private:
  // One per reader of a table is the most the engine's readers use.
  static constexpr size_t kMax = 16;
  std::mutex mu_;
  std::vector<std::unique_ptr<Sent>> sent_;  // guarded by mu_
};

}  // namespace tavrin::adapters
