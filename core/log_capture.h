// A log handler for tests: keeps every record, with the attributes of the logger
// it came through, for inspection. Safe for concurrent loggers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace tavrin {

class CaptureHandler : public LogHandler {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<LogRecord> records;  // guarded by mu
  };
  explicit CaptureHandler(std::shared_ptr<Shared> shared, std::vector<LogAttr> attrs = {})
      : shared_(std::move(shared)), attrs_(std::move(attrs)) {}
  bool Enabled(LogLevel) const override { return true; }
  Result<> Handle(const LogRecord& record) override {
    LogRecord r = record;
    r.attrs.insert(r.attrs.begin(), attrs_.begin(), attrs_.end());
    std::lock_guard lock(shared_->mu);
    shared_->records.push_back(std::move(r));
    return {};
  }
  std::shared_ptr<LogHandler> WithAttrs(const std::vector<LogAttr>& attrs) const override {
    auto all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<CaptureHandler>(shared_, all);
  }
  std::shared_ptr<LogHandler> WithGroup(const std::string&) const override {
    return std::make_shared<CaptureHandler>(shared_, attrs_);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<LogAttr> attrs_;
};

}  // namespace tavrin
