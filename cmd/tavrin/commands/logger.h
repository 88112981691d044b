// The service's logger: key=value text on standard error and, with a log file,
// also one JSON object per record appended to that file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"

namespace tavrin::cmd {

// "debug", "warn", "error" (any letter case) select that level; any other text
// selects info.
LogLevel ParseLogLevel(std::string_view level);

// Builds the logger. `text_sink` is where the text records go (standard error
// when null). A log file that cannot be opened is reported by a warning record
// through the text handler alone, and logging goes on without it.
Logger NewLogger(std::string_view level, const std::string& log_file, std::shared_ptr<LogSink> text_sink = nullptr);

}  // namespace tavrin::cmd
