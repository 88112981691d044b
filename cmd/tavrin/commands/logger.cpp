/*
 * Turns a level name, an optional file path and an optional sink into a Logger, with one minimum
 * level shared by the text and the JSON handler.
 */
#include "cmd/tavrin/commands/logger.h"

#include <cstdio>

#include "core/strings.h"

namespace tavrin::cmd {

LogLevel ParseLogLevel(std::string_view level) {
  std::string l = ToLower(level);
  if (l == "debug") return LogLevel::kDebug;
  if (l == "warn") return LogLevel::kWarn;
  if (l == "error") return LogLevel::kError;
  return LogLevel::kInfo;
}

Logger NewLogger(std::string_view level, const std::string& log_file, std::shared_ptr<LogSink> text_sink) {
  LogLevel min = ParseLogLevel(level);
  if (!text_sink) text_sink = std::make_shared<LogSink>(stderr);
  auto text = NewTextHandler(text_sink, min);
  if (log_file.empty()) return Logger(text);

  std::string error;
  auto file = LogSink::OpenAppend(log_file, &error);
  if (!file) {
    // A short-lived logger over the same handler reports the failure, so the warning is itself
    // dropped when the minimum level is error.
    Logger(text).Warn("could not open log file, logging to stderr only", {{"path", log_file}, {"error", error}});
    return Logger(text);
  }
  return Logger(NewMultiHandler({text, NewJSONHandler(file, min)}));
}

}  // namespace tavrin::cmd
