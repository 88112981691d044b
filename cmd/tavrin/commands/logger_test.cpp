#include "cmd/tavrin/commands/logger.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/temp_dir.h"

namespace tavrin::cmd {
namespace {

// A text sink on a temporary file, read back after logging.
struct CapturedSink {
  std::FILE* f = std::tmpfile();
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>(f);
  // The stream is closed here, so a logger that holds this sink must not write once the
  // CapturedSink is gone. In the tests the logger is declared after it and is therefore destroyed
  // first.
  ~CapturedSink() { std::fclose(f); }
  std::string Text() {
    // A C stream needs a flush or a reposition between writing and reading; the rewind also makes
    // the read start at the first record.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    return out;
  }
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  TempDir tmp_{"tavrin-logger-"};
  const std::filesystem::path dir_ = tmp_.path();
};

TEST_F(LoggerTest, LevelsIgnoreCaseAndDefaultToInfo) {
  struct Case {
    const char* in;
    LogLevel want;
  };
  for (const Case& c : {Case{"debug", LogLevel::kDebug}, Case{"DEBUG", LogLevel::kDebug}, Case{"Warn", LogLevel::kWarn},
                        Case{"error", LogLevel::kError}, Case{"info", LogLevel::kInfo}, Case{"", LogLevel::kInfo},
                        Case{"verbose", LogLevel::kInfo}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseLogLevel(c.in), c.want);
  }
  CapturedSink err;
  Logger log = NewLogger("DEBUG", "", err.sink);
  log.Debug("probe.debug");
  EXPECT_NE(err.Text().find("msg=probe.debug"), std::string::npos);
}

TEST_F(LoggerTest, FileGetsJSONLinesAppendedAtTheSameLevel) {
  auto path = dir_ / "server.log";
  {
    std::ofstream(path) << "{\"earlier\":true}\n";
  }
  CapturedSink err;
  Logger log = NewLogger("warn", path.string(), err.sink);
  log.Info("dropped.event");
  log.Warn("kept.event", {{"count", 2}});
  log.With({{"migration_id", "m1"}}).Error("child.event");

  std::string file = ReadFile(path);
  // With position 0, rfind can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(file.rfind("{\"earlier\":true}\n", 0), 0u) << "an existing log is appended to, not truncated";
  EXPECT_EQ(file.find("dropped.event"), std::string::npos);
  EXPECT_NE(file.find("\"msg\":\"kept.event\",\"count\":2}\n"), std::string::npos);
  EXPECT_NE(file.find("\"msg\":\"child.event\",\"migration_id\":\"m1\"}"), std::string::npos);
  std::string text = err.Text();
  EXPECT_NE(text.find("msg=kept.event count=2"), std::string::npos);
  EXPECT_NE(text.find("msg=child.event migration_id=m1"), std::string::npos);
  EXPECT_EQ(text.find("dropped.event"), std::string::npos);
}

TEST_F(LoggerTest, UnopenableFileWarnsOnceAndLogsToTextOnly) {
  // The directory "missing" is never created, so opening the file for appending fails.
  auto path = dir_ / "missing" / "server.log";
  CapturedSink err;
  Logger log = NewLogger("info", path.string(), err.sink);
  log.Info("after.event");
  std::string text = err.Text();
  EXPECT_NE(text.find("level=WARN msg=\"could not open log file, logging to stderr only\" path=" + path.string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("error="), std::string::npos);
  EXPECT_NE(text.find("msg=after.event"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));

  // At level error even the warning is filtered out.
  CapturedSink quiet;
  NewLogger("error", path.string(), quiet.sink).Warn("x");
  EXPECT_EQ(quiet.Text(), "");
}

}  // namespace
}  // namespace tavrin::cmd
