#include "core/secrets.h"

#include <gtest/gtest.h>

#include "core/log_capture.h"

namespace tavrin {
namespace {

TEST(SecretSet, ScrubsWholeDecodedAndLongPieces) {
  SecretSet set;
  set.Add("Can4ry%40x:Sec/ret@word");
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"pw Can4ry%40x:Sec/ret@word end", "pw *** end"},
      {"decoded Can4ry@x:Sec/ret@word", "decoded ***"},
      // Pieces a parser may have cut at ":", "@" or "/".
      {"host \"word\" user Can4ry%40x", "host \"***\" user ***"},
      {"Can4ry@x", "***@x"},
      // Pieces of three characters or fewer stay: "Sec" and "ret".
      {"Sec ret", "Sec ret"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(set.Scrub(c.in), c.want);
  }
  // A password with the mask's own character: the mask beside the rest of the
  // text spells it again, and that is masked too.
  SecretSet starred;
  starred.Add("*:d0t");
  EXPECT_EQ(starred.Scrub("x:*:d0t:d0t@h"), "x:*****@h");
  // A password shorter than the mask is masked once, not without end.
  SecretSet star;
  star.Add("%2A");
  EXPECT_EQ(star.Scrub("a*b%2A"), "a***b*********");
  SecretSet empty;
  EXPECT_EQ(empty.Scrub("Can4ry"), "Can4ry");
  empty.Add("");
  EXPECT_TRUE(empty.Empty());
}

TEST(ScrubbingHandler, KeepsKnownSecretsOutOfRecords) {
  KnownSecrets().Add("srcSecret1");
  auto shared = std::make_shared<CaptureHandler::Shared>();
  Logger log(NewScrubbingHandler(std::make_shared<CaptureHandler>(shared)));
  log.With({{"dsn", std::string("postgres://u:srcSecret1@h/db")}})
      .Error("connect srcSecret1 failed",
             {{"error", std::string("bad password srcSecret1")},
              {"tables", std::vector<std::string>{"a", "x srcSecret1"}},
              {"count", 3}});
  ASSERT_EQ(shared->records.size(), 1u);
  const LogRecord& r = shared->records[0];
  EXPECT_EQ(r.message, "connect *** failed");
  ASSERT_EQ(r.attrs.size(), 4u);
  EXPECT_EQ(std::get<std::string>(r.attrs[0].value), "postgres://u:***@h/db");
  EXPECT_EQ(std::get<std::string>(r.attrs[1].value), "bad password ***");
  EXPECT_EQ(std::get<std::vector<std::string>>(r.attrs[2].value), (std::vector<std::string>{"a", "x ***"}));
  EXPECT_EQ(std::get<int64_t>(r.attrs[3].value), 3);
}

}  // namespace
}  // namespace tavrin
