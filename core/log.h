// Structured logging: an event name plus key-value attributes.
//
// A Logger hands records to a LogHandler. TextHandler writes key=value lines,
// JSONHandler one JSON object per line, MultiHandler fans a record out to
// several handlers. With() makes a child logger that carries fixed attributes on
// every record. Handlers write each record whole under the lock of their sink,
// so loggers may be shared by any number of threads. Never log credentials or
// row data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace tavrin {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
const char* LevelName(LogLevel level);  // "DEBUG", "INFO", "WARN", "ERROR"

using LogValue = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;

struct LogAttr {
  std::string key;
  LogValue value;

  template <class T>
  LogAttr(std::string k, T&& v) : key(std::move(k)), value(Convert(std::forward<T>(v))) {}

 private:
  template <class T>
  static LogValue Convert(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) return v;
    else if constexpr (std::is_integral_v<D>) return static_cast<int64_t>(v);
    else if constexpr (std::is_floating_point_v<D>) return static_cast<double>(v);
    else if constexpr (std::is_same_v<D, std::vector<std::string>>) return std::forward<T>(v);
    else if constexpr (std::is_same_v<D, Error>) return v.message();
    else return std::string(std::forward<T>(v));
  }
};

struct LogRecord {
  Timestamp time;
  LogLevel level = LogLevel::kInfo;
  std::string message;
  std::vector<LogAttr> attrs;
};

// Where handlers write: a FILE* with a lock so that records never interleave.
class LogSink {
 public:
  // Does not own `f` (standard error, for instance).
  explicit LogSink(std::FILE* f) : f_(f), owned_(false) {}
  // Opens `path` for appending, created with bits 0644; nullptr and the reason on failure.
  static std::shared_ptr<LogSink> OpenAppend(const std::string& path, std::string* error);
  ~LogSink();
  void Write(const std::string& line);

 private:
  LogSink(std::FILE* f, bool owned) : f_(f), owned_(owned) {}
  std::mutex mu_;
  std::FILE* f_;  // guarded by mu_
  bool owned_;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual Result<> Handle(const LogRecord& record) = 0;
  virtual std::shared_ptr<LogHandler> WithAttrs(const std::vector<LogAttr>& attrs) const = 0;
  virtual std::shared_ptr<LogHandler> WithGroup(const std::string& name) const = 0;
};

// key=value text: time=... level=INFO msg=server.started addr=:8080
std::shared_ptr<LogHandler> NewTextHandler(std::shared_ptr<LogSink> sink, LogLevel min_level);
// {"time":"...","level":"INFO","msg":"server.started","addr":":8080"}
std::shared_ptr<LogHandler> NewJSONHandler(std::shared_ptr<LogSink> sink, LogLevel min_level);
// Passes each record to every member that is enabled for its level, in order.
std::shared_ptr<LogHandler> NewMultiHandler(std::vector<std::shared_ptr<LogHandler>> handlers);

class Logger {
 public:
  explicit Logger(std::shared_ptr<LogHandler> handler) : handler_(std::move(handler)) {}
  // Text on standard error at info level.
  static Logger Default();
  // Drops every record.
  static Logger Discard();

  void Log(LogLevel level, std::string message, std::vector<LogAttr> attrs = {}) const;
  void Debug(std::string message, std::vector<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, std::move(message), std::move(attrs));
  }
  void Info(std::string message, std::vector<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, std::move(message), std::move(attrs));
  }
  void Warn(std::string message, std::vector<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, std::move(message), std::move(attrs));
  }
  void Error(std::string message, std::vector<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, std::move(message), std::move(attrs));
  }
  bool Enabled(LogLevel level) const { return handler_ && handler_->Enabled(level); }

  // A child logger whose records all carry `attrs` first.
  Logger With(const std::vector<LogAttr>& attrs) const;

  const std::shared_ptr<LogHandler>& handler() const { return handler_; }

 private:
  std::shared_ptr<LogHandler> handler_;
};

}  // namespace tavrin
