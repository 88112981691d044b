// What every engine's write group shares: one pooled connection of its client,
// the transaction begun on it for the group's writes, and the count of batches
// written. An engine's group adds how it writes a batch.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "adapters/adapter.h"
#include "clients/pool.h"

namespace tavrin::adapters {

template <class Conn>
class PooledWriteGroup : public WriteGroup {
 public:
  // With `turn`, the group holds that mutex from its start to its end (after
  // its transaction ended), for engines that admit one writer at a time.
  explicit PooledWriteGroup(clients::Lease<Conn> lease, std::mutex* turn = nullptr) : lease_(std::move(lease)) {
    if (turn) turn_ = std::unique_lock(*turn);
  }

  Result<bool> Commit(const Context&) override { return commitOpen(); }

 protected:
  Conn& conn() const { return *lease_; }
  // Begins the transaction unless one is open.
  Result<> begin() {
    if (tx_) return {};
    auto begun = clients::Transaction<Conn>::Begin(*lease_);
    if (!begun) return Wrap(std::move(begun.error()), "begin tx");
    tx_.emplace(std::move(*begun));
    return {};
  }
  // Commits the open transaction, if any.
  Result<bool> commitOpen() {
    if (!tx_) return true;
    auto r = tx_->Commit();
    tx_.reset();
    if (!r) return Unexpected(std::move(r.error()));
    return true;
  }
  // Counts a batch written (when `r` is a success).
  Result<bool> wrote(Result<> r = {}) {
    if (!r) return Unexpected(std::move(r.error()));
    ++batches_;
    return true;
  }
  int64_t batches() const { return batches_; }

  // Ended in reverse order: the transaction, then the turn, then the lease.
  clients::Lease<Conn> lease_;
  std::unique_lock<std::mutex> turn_;
  std::optional<clients::Transaction<Conn>> tx_;

 private:
  int64_t batches_ = 0;
};

}  // namespace tavrin::adapters
