// Test helpers shared by the service's tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_capture.h"

namespace tavrin::api::testing {

using tavrin::CaptureHandler;

// The logger's handler and this struct share one record store, so a test can read what the service
// logs while it runs.
struct CapturedLog {
  std::shared_ptr<CaptureHandler::Shared> shared = std::make_shared<CaptureHandler::Shared>();
  // Must stay declared after `shared`, which its initialiser reads.
  Logger logger{std::make_shared<CaptureHandler>(shared)};

  // Copies the matching records under the lock, so the result stays valid while other threads log;
  // an empty `message` selects them all.
  std::vector<LogRecord> Records(const std::string& message = "") const {
    std::lock_guard lock(shared->mu);
    std::vector<LogRecord> out;
    for (const auto& r : shared->records)
      if (message.empty() || r.message == message) out.push_back(r);
    return out;
  }
};

// The attribute's value as text ("" when absent); integers in decimal.
inline std::string Attr(const LogRecord& r, const std::string& key) {
  // With duplicate keys the first one wins.
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    if (auto* s = std::get_if<std::string>(&a.value)) return *s;
    if (auto* i = std::get_if<int64_t>(&a.value)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&a.value)) return *b ? "true" : "false";
    // Six decimals: 0.5 gives "0.500000".
    if (auto* d = std::get_if<double>(&a.value)) return std::to_string(*d);
    std::string joined;
    // The last alternative left; std::get throws on any other type. {"a", "b"} gives "[a,b]", an
    // empty list "[]".
    for (const auto& item : std::get<std::vector<std::string>>(a.value)) joined += (joined.empty() ? "" : ",") + item;
    return "[" + joined + "]";
  }
  return "";
}

}  // namespace tavrin::api::testing
