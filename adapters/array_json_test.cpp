/*
 * Runs a table of literals through the converter, comparing the exact JSON text, so spacing and
 * number spelling count too.
 */
#include "adapters/array_json.h"

#include <gtest/gtest.h>

namespace tavrin::adapters {
namespace {

TEST(PgArrayToJson, ReadsEveryLiteralShape) {
  struct Case {
    const char* literal;
    bool numbers;
    // nullopt means the literal must be refused: "{1,2" ends before its brace, "{1,,2}" has an
    // empty element.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"{1,2,3}", true, "[1,2,3]"},
      {"{}", true, "[]"},
      {"{1.5,-2e3,NULL}", true, "[1.5,-2e3,null]"},
      {"{{1,2},{3,4}}", true, "[[1,2],[3,4]]"},
      {"{a,\"b c\",\"NULL\",NULL}", false, R"(["a","b c","NULL",null])"},
      {R"({"say \"hi\"","back\\slash"})", false, R"(["say \"hi\"","back\\slash"])"},
      {"{12,007}", false, R"(["12","007"])"},  // text elements stay text
      {"{1,2", true, std::nullopt},
      {"not an array", true, std::nullopt},
      {"{1,,2}", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the literal in a failure, since all cases share one check.
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(PgArrayToJson(c.literal, c.numbers), c.want);
  }
}

}  // namespace
}  // namespace tavrin::adapters
