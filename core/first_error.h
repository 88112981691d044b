// The first error of concurrent tasks. Workers record their failures; the first
// one is kept and later ones are dropped, so the owner reports the failure that
// started it rather than the cancellations it caused.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"

namespace tavrin {

class FirstError {
 public:
  // Records `e` when nothing is recorded yet; returns whether it was recorded.
  bool Record(Error e) {
    std::lock_guard lock(mu_);
    if (err_) return false;
    err_ = std::move(e);
    return true;
  }
  bool Recorded() {
    std::lock_guard lock(mu_);
    return err_.has_value();
  }
  // The recorded error, if any; leaves nothing recorded.
  std::optional<Error> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(err_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<Error> err_;  // guarded by mu_
};

}  // namespace tavrin
