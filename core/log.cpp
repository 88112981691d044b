/*
 * Formats log records as text or JSON lines and writes them to a shared sink. Logger::Log asks its
 * handler whether the level is enabled, stamps the time and passes the record on; the format
 * handler builds the complete line first, and the sink then writes it under its mutex. Handlers
 * derived with extra attributes are new objects that keep their parent's sink, so lines from
 * parent and child loggers go through the same lock.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/json.h"
#include "core/strings.h"

namespace tavrin {

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return "INFO";
}

std::shared_ptr<LogSink> LogSink::OpenAppend(const std::string& path, std::string* error) {
  // Records may name databases, tables and hosts: readable by the owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = fmt::format("open {}: {}", path, std::strerror(errno));
    return nullptr;
  }
  // On success the FILE* takes over the descriptor, and fclose in the destructor closes both. On
  // failure the descriptor is still separate and must be closed by hand, after the message has
  // read errno.
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    if (error) *error = fmt::format("open {}: {}", path, std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<LogSink>(new LogSink(f, true));
}

LogSink::~LogSink() {
  // A borrowed stream such as stderr stays open, because other code in the process may still write
  // to it.
  if (owned_ && f_) std::fclose(f_);
}

void LogSink::Write(const std::string& line) {
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), f_);
  // Flushing per record hands the line to the system at once, so it does not sit in the stdio
  // buffer if the process dies.
  std::fflush(f_);
}

namespace {

std::string TextValue(const LogValue& v) {
  // Spaces, control bytes, '=' and '"' would blur where a key=value pair ends, and an empty value
  // would look missing. So server.started stays bare while "disk full" is quoted.
  auto quote_if_needed = [](const std::string& s) {
    bool plain = !s.empty();
    for (unsigned char c : s)
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) plain = false;
    return plain ? s : Quote(s);
  };
  // Lists are joined with spaces inside brackets before the quoting test: a and b give [a b],
  // which is quoted for its space, while [a] stays bare.
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return quote_if_needed(x);
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", x);
        else if constexpr (std::is_same_v<T, int64_t>) return fmt::format("{}", x);
        else return quote_if_needed(fmt::format("[{}]", fmt::join(x, " ")));
      },
      v);
}

json::Json JSONValue(const LogValue& v) {
  return std::visit([](const auto& x) -> json::Json { return x; }, v);
}

class FormatHandler : public LogHandler {
 public:
  FormatHandler(std::shared_ptr<LogSink> sink, LogLevel min, bool as_json, std::vector<LogAttr> preset)
      : sink_(std::move(sink)), min_(min), json_(as_json), preset_(std::move(preset)) {}

  bool Enabled(LogLevel level) const override { return level >= min_; }

  Result<> Handle(const LogRecord& r) override {
    std::string line;
    if (json_) {
      json::Json obj = json::Json::object();
      obj["time"] = FormatRFC3339(r.time);
      obj["level"] = LevelName(r.level);
      obj["msg"] = r.message;
      // Assignment by key merges duplicates: a preset id=1 and a record id=2 give one id, in its
      // first position, with value 2. An attribute named msg replaces the message in the same way.
      for (const auto& a : preset_) obj[a.key] = JSONValue(a.value);
      for (const auto& a : r.attrs) obj[a.key] = JSONValue(a.value);
      line = json::Dump(obj);
    } else {
      line = fmt::format("time={} level={} msg={}", FormatRFC3339(r.time), LevelName(r.level),
                         TextValue(LogValue(r.message)));
      // Text lines keep duplicates: the same two attributes print as id=1 id=2.
      for (const auto& a : preset_) line += " " + a.key + "=" + TextValue(a.value);
      for (const auto& a : r.attrs) line += " " + a.key + "=" + TextValue(a.value);
    }
    line += '\n';
    sink_->Write(line);
    return {};
  }

  std::shared_ptr<LogHandler> WithAttrs(const std::vector<LogAttr>& attrs) const override {
    // Extends a copy, so the parent handler is unchanged; nested calls print outer attributes
    // before inner ones.
    auto preset = preset_;
    preset.insert(preset.end(), attrs.begin(), attrs.end());
    return std::make_shared<FormatHandler>(sink_, min_, json_, std::move(preset));
  }

  // Groups are not used by this program; a group leaves records unchanged.
  std::shared_ptr<LogHandler> WithGroup(const std::string&) const override {
    return std::make_shared<FormatHandler>(sink_, min_, json_, preset_);
  }

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel min_;
  bool json_;
  std::vector<LogAttr> preset_;
};

class MultiHandler : public LogHandler {
 public:
  explicit MultiHandler(std::vector<std::shared_ptr<LogHandler>> handlers) : handlers_(std::move(handlers)) {}

  // Logger::Log drops a record when this is false, so one interested member must be enough.
  bool Enabled(LogLevel level) const override {
    for (const auto& h : handlers_)
      if (h->Enabled(level)) return true;
    return false;
  }

  Result<> Handle(const LogRecord& r) override {
    // The level is tested again for each member: with minimums of kInfo and kError, an info record
    // reaches only the first.
    for (const auto& h : handlers_)
      if (h->Enabled(r.level)) (void)h->Handle(r);  // a member's failure does not stop the others
    return {};
  }

  std::shared_ptr<LogHandler> WithAttrs(const std::vector<LogAttr>& attrs) const override {
    std::vector<std::shared_ptr<LogHandler>> next;
    for (const auto& h : handlers_) next.push_back(h->WithAttrs(attrs));
    return std::make_shared<MultiHandler>(std::move(next));
  }

  std::shared_ptr<LogHandler> WithGroup(const std::string& name) const override {
    std::vector<std::shared_ptr<LogHandler>> next;
    for (const auto& h : handlers_) next.push_back(h->WithGroup(name));
    return std::make_shared<MultiHandler>(std::move(next));
  }

 private:
  std::vector<std::shared_ptr<LogHandler>> handlers_;
};

}  // namespace

std::shared_ptr<LogHandler> NewTextHandler(std::shared_ptr<LogSink> sink, LogLevel min_level) {
  return std::make_shared<FormatHandler>(std::move(sink), min_level, false, std::vector<LogAttr>{});
}

std::shared_ptr<LogHandler> NewJSONHandler(std::shared_ptr<LogSink> sink, LogLevel min_level) {
  return std::make_shared<FormatHandler>(std::move(sink), min_level, true, std::vector<LogAttr>{});
}

std::shared_ptr<LogHandler> NewMultiHandler(std::vector<std::shared_ptr<LogHandler>> handlers) {
  return std::make_shared<MultiHandler>(std::move(handlers));
}

Logger Logger::Default() {
  // One static sink serves every default logger, so their lines share a lock.
  static const auto sink = std::make_shared<LogSink>(stderr);
  return Logger(NewTextHandler(sink, LogLevel::kInfo));
}

Logger Logger::Discard() { return Logger(nullptr); }

void Logger::Log(LogLevel level, std::string message, std::vector<LogAttr> attrs) const {
  // A null handler is how Discard works. Filtering before Now() spares a dropped record the clock
  // read.
  if (!handler_ || !handler_->Enabled(level)) return;
  LogRecord r{Now(), level, std::move(message), std::move(attrs)};
  (void)handler_->Handle(r);
}

Logger Logger::With(const std::vector<LogAttr>& attrs) const {
  if (!handler_) return *this;
  return Logger(handler_->WithAttrs(attrs));
}

}  // namespace tavrin
