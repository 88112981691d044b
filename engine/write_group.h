// The writing side of a table copy: items written into the target's write
// groups, many to a commit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/adapter.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrin::engine {

// When an open write group is committed: once it holds about `bytes` of
// values, or once it has been open `time`, whichever comes first. The
// defaults make few enough commits that the target's per-transaction cost
// stays small, and little enough that a resume writes at most a second's rows
// again.
struct GroupLimits {
  size_t bytes = size_t{8} << 20;
  std::chrono::steady_clock::duration time = std::chrono::seconds(1);
  // The clock the time is read from.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Writes the items of one target table, each a batch of rows with a mark of
// the caller's (where the reading stood after it: a page's cursor), and tells
// the caller through its hooks what became of each: `written` once the target
// took it (into the open group, or for good), `committed` with the marks of a
// commit's items, in order, once it is made, `dropped` with those of items a
// rolled-back group took with it. An item is the unit no commit splits.
// - A target that writes in groups (TargetCapabilities::groups) gets the items
//   into one open group until its limits are reached or Commit is called; a
//   target that does not writes each item as a commit of its own.
// - When the target rolls the open group back to change its way of writing
//   (WriteGroup::Write or Commit answered false), nothing uncommitted stands:
//   Write or Commit answer kReplay, and the caller writes the dropped items
//   (and the one Write was given) again from its last committed mark.
// - The error of `committed` ends the writing: it is returned as is.
// Used by one task at a time. An open group is rolled back when the
// accumulator is destroyed.
template <class Mark>
class WriteGroupAccumulator {
 public:
  using Clock = std::chrono::steady_clock;
  // An item written: its mark, and how long it took from the start the caller
  // gave to the end of its write.
  struct Written {
    Mark mark;
    std::chrono::nanoseconds write_dur{0};
  };
  struct Hooks {
    std::function<void(const Mark&)> written;
    std::function<Result<>(std::span<const Written>)> committed;
    std::function<void(std::span<const Written>)> dropped;
  };
  enum class Outcome { kWritten, kReplay };

  WriteGroupAccumulator(adapters::TargetAdapter& target, adapters::GroupWriter* groups, std::string table, Hooks hooks,
                        GroupLimits limits = {})
      : target_(target),
        groups_(groups),
        table_(std::move(table)),
        hooks_(std::move(hooks)),
        limits_(std::move(limits)) {}

  // Writes the batch as one item. A write's error is wrapped with `what`
  // (the item's name: "write batch t"); that of a commit it brings about,
  // with "commit batches of t".
  Result<Outcome> Write(const Context& ctx, const adapters::Batch& batch, Mark mark, std::string_view what,
                        Clock::time_point started) {
    if (!groups_) {
      if (auto r = target_.WriteBatch(ctx, table_, batch); !r) return Wrap(std::move(r.error()), "{}", what);
      const Written one{std::move(mark), limits_.now() - started};
      hooks_.written(one.mark);
      if (auto r = hooks_.committed(std::span(&one, 1)); !r) return Unexpected(std::move(r.error()));
      return Outcome::kWritten;
    }
    if (!group_) {
      auto begun = groups_->BeginGroup(ctx, table_);
      if (!begun) return Wrap(std::move(begun.error()), "{}", what);
      group_ = std::move(*begun);
      began_ = started;
    }
    auto kept = group_->Write(ctx, batch);
    if (!kept) return Wrap(std::move(kept.error()), "{}", what);
    if (!*kept) return rolledBack();
    held_.push_back({std::move(mark), limits_.now() - started});
    hooks_.written(held_.back().mark);
    bytes_ += batch.EstimatedPayloadBytes() + batch.values.size() * sizeof(adapters::Value);
    if (bytes_ >= limits_.bytes || limits_.now() - began_ >= limits_.time) return Commit(ctx);
    return Outcome::kWritten;
  }

  // Commits the open group, if any, and hands its marks to `committed`.
  Result<Outcome> Commit(const Context& ctx) {
    if (!group_) return Outcome::kWritten;
    auto done = group_->Commit(ctx);
    group_.reset();
    if (!done) return Wrap(std::move(done.error()), "commit batches of {}", table_);
    if (!*done) return rolledBack();
    std::vector<Written> held = std::exchange(held_, {});
    bytes_ = 0;
    // All the group's marks at once: a stop between the commit and their
    // record makes a resume write the group again, so that moment is short.
    if (!held.empty()) {
      if (auto r = hooks_.committed(held); !r) return Unexpected(std::move(r.error()));
    }
    return Outcome::kWritten;
  }

 private:
  Outcome rolledBack() {
    group_.reset();
    std::vector<Written> held = std::exchange(held_, {});
    bytes_ = 0;
    if (!held.empty()) hooks_.dropped(held);
    return Outcome::kReplay;
  }

  adapters::TargetAdapter& target_;
  adapters::GroupWriter* groups_;
  const std::string table_;
  const Hooks hooks_;
  const GroupLimits limits_;
  std::unique_ptr<adapters::WriteGroup> group_;
  std::vector<Written> held_;  // written into group_, not committed
  size_t bytes_ = 0;           // of the items in held_
  Clock::time_point began_;    // when group_ took its first item
};

}  // namespace tavrin::engine
