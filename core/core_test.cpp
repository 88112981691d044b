#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/task_thread.h"
#include "core/time.h"

namespace tavrin {
namespace {

// The third argument is the offset in seconds: the same second, 09:30:15 UTC, prints as 10:30:15
// at 3600 and as 04:00:15 at -19800. A default Timestamp is the start of year 1, not the Unix
// epoch.
TEST(Time, FormatsRFC3339WithTrimmedFraction) {
  struct Case {
    Timestamp t;
    std::string_view want;
  };
  const Case cases[] = {
      {Timestamp(0, 0), "1970-01-01T00:00:00Z"},
      {Timestamp(1773480615, 500000000, 3600), "2026-03-14T10:30:15.5+01:00"},
      {Timestamp(1773480615, 123456789, -19800), "2026-03-14T04:00:15.123456789-05:30"},
      {Timestamp(), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t);
    // Compared separately, so a parse that finds the right instant but loses the offset can't slip
    // through.
    EXPECT_EQ(back->offset(), c.t.offset());
  }
}

// Input without a zone is read as UTC, and a missing time or missing seconds count as zero.
// Converting to UTC before comparing shows that offsets are applied: 13:14:15+02:00 becomes
// 11:14:15Z.
TEST(Time, ParsesTheNineStoredLayouts) {
  struct Case {
    std::string_view in;
    std::string_view want;  // RFC 3339 in UTC
  };
  const Case cases[] = {
      {"2024-02-29 13:14:15.25+02:00", "2024-02-29T11:14:15.25Z"},
      {"2024-02-29T13:14:15+02:00", "2024-02-29T11:14:15Z"},
      {"2024-02-29T13:14:15.5Z", "2024-02-29T13:14:15.5Z"},
      {"2024-02-29 13:14:15.123456789", "2024-02-29T13:14:15.123456789Z"},
      {"2024-02-29T13:14:15", "2024-02-29T13:14:15Z"},
      {"2024-02-29 13:14", "2024-02-29T13:14:00Z"},
      {"2024-02-29T13:14", "2024-02-29T13:14:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"0000-01-01 10:00:00", "0000-01-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseSQLTime(c.in);
    ASSERT_TRUE(t);
    EXPECT_EQ(FormatRFC3339(t->UTC()), c.want);
  }
  // 2023 is not a leap year, so the day must be refused and not rolled over to 1 March.
  EXPECT_FALSE(ParseSQLTime("2023-02-29"));
  EXPECT_FALSE(ParseSQLTime("yesterday"));
  EXPECT_EQ(FormatSQL(Timestamp(0, 120000000)), "1970-01-01 00:00:00.12+00:00");
}

TEST(Time, FormatSQLCoversEveryField) {
  struct Case {
    CivilTime in;
    std::string_view want;
  };
  const Case cases[] = {
      {{2024, 2, 29, 13, 4, 5, 123456789, -(5 * 3600 + 30 * 60)}, "2024-02-29 13:04:05.123456789-05:30"},
      {{1, 1, 1, 0, 0, 0, 0, 0}, "0001-01-01 00:00:00+00:00"},
      {{0, 12, 31, 23, 59, 59, 1000, 14 * 3600}, "0000-12-31 23:59:59.000001+14:00"},
      {{9999, 1, 2, 3, 4, 5, 500000000, 3600}, "9999-01-02 03:04:05.5+01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSQL(Timestamp::FromCivil(c.in)), c.want);
}

// The pieces every date and clock text is built from, at the edges of their
// fast paths: years outside 0..9999, hours past 99, fractions cut to digits.
TEST(Time, DateClockAndFractionPieces) {
  auto text = [](auto append) {
    std::string out = "|";
    append(out);
    return out;
  };
  EXPECT_EQ(text([](std::string& o) { AppendDate(o, 7, 3, 9); }), "|0007-03-09");
  EXPECT_EQ(text([](std::string& o) { AppendDate(o, 12345, 12, 31); }), "|12345-12-31");
  EXPECT_EQ(text([](std::string& o) { AppendDate(o, -1, 1, 1); }), "|-001-01-01");
  EXPECT_EQ(text([](std::string& o) { AppendClock(o, 838, 59, 58); }), "|838:59:58");
  EXPECT_EQ(text([](std::string& o) { AppendClock(o, 0, 0, 7); }), "|00:00:07");
  EXPECT_EQ(text([](std::string& o) { AppendFraction(o, 120000000); }), "|.12");
  EXPECT_EQ(text([](std::string& o) { AppendFraction(o, 0); }), "|");
  EXPECT_EQ(text([](std::string& o) { AppendFractionDigits(o, 120000000, 6); }), "|.120000");
  EXPECT_EQ(text([](std::string& o) { AppendFractionDigits(o, 999999999, 3); }), "|.999");
  EXPECT_EQ(FormatOffset(-(5 * 3600 + 30 * 60 + 15), true), "-05:30:15");
  EXPECT_EQ(FormatFileStamp(Timestamp::FromCivil({2026, 3, 14, 9, 30, 15, 0, 3600})), "20260314-093015");
}

TEST(JSON, EscapesMarkupCharactersAndInvalidUtf8) {
  json::Json j = {{"a", "<b>&"}, {"bad", std::string("x\xff")}};
  EXPECT_EQ(json::Dump(j), "{\"a\":\"\\u003cb\\u003e\\u0026\",\"bad\":\"x\xEF\xBF\xBD\"}");
  EXPECT_FALSE(json::Parse("{"));
}

// The result is the byte offset where the bad sequence starts, not where it breaks. In the last
// case the check mark takes three bytes, so the lone byte sits at 3 + 3 + 6 = 12.
TEST(Strings, InvalidUtf8At) {
  constexpr size_t kValid = std::string_view::npos;
  const std::pair<std::string_view, size_t> cases[] = {
      {"", kValid},
      {"plain ascii text, longer than a word", kValid},
      {"größe ✓ 😀", kValid},
      {"\xff", 0},
      {"0123456789abcdef\xff", 16},      // after whole words of ASCII
      {"0123456789ab\xc3", 12},          // a sequence cut short at the end
      {"ab\xc0\xaf", 2},                // overlong "/"
      {"ab\xed\xa0\x80", 2},            // a surrogate
      {"\xf4\x90\x80\x80", 0},         // past U+10FFFF
      {"ok \xe2\x9c\x93 then \x80", 12},  // a lone continuation byte
  };
  for (const auto& [text, at] : cases) EXPECT_EQ(InvalidUtf8At(text), at) << Quote(text);
}

TEST(Strings, PercentDecodingStrictAndLenient) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> strict;  // nullopt: refused
    std::string_view lenient;
  };
  const Case cases[] = {
      {"p%40ss%3aw%2F", "p@ss:w/", "p@ss:w/"},
      {"plus+stays", "plus+stays", "plus+stays"},
      {"100%", std::nullopt, "100%"},
      {"a%4", std::nullopt, "a%4"},
      {"%zz%41", std::nullopt, "%zzA"},
      {"%00", std::string_view("\0", 1), std::string_view("\0", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in), c.strict);
    EXPECT_EQ(PercentDecodeLenient(c.in), c.lenient);
  }
  const std::string every_byte = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
  }();
  EXPECT_EQ(PercentDecode(PercentEncode(every_byte)), every_byte);
  EXPECT_EQ(PercentEncode("a b/ü-._~"), "a%20b%2F%C3%BC-._~");
  EXPECT_EQ(QueryEncode("a b&c"), "a+b%26c");
}

// Sizes step by 1024 and show one decimal from KB upwards: 1536 / 1024 gives "1.5 KB", while 1023
// stays a plain byte count.
TEST(Strings, QuoteAndHumanSize) {
  EXPECT_EQ(Quote("a\"b\tc"), R"("a\"b\tc")");
  EXPECT_EQ(Quote("ü"), "\"ü\"");
  struct Case {
    int64_t n;
    std::string_view want;
  };
  const Case cases[] = {{0, "0 B"},        {1023, "1023 B"},     {1024, "1.0 KB"},
                        {1536, "1.5 KB"},  {1048576, "1.0 MB"},  {1073741824, "1.0 GB"},
                        {1099511627776LL, "1.0 TB"}};
  for (const auto& c : cases) EXPECT_EQ(HumanSize(c.n), c.want);
}

// Lengths 0 to 3 cover empty input, both padded endings and a full group. The last string needs
// its explicit length because it begins with a NUL.
TEST(Base64, RoundTrips) {
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  EXPECT_FALSE(Base64Decode("Zm9vY"));
}

TEST(Context, CancelReachesChildrenAndHooks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  bool hooked = false;
  CancelHook hook(child, [&] { hooked = true; });
  EXPECT_TRUE(child.Check("op"));
  // Hooks run inside this call on this thread, so the plain bool can be read right afterwards
  // without synchronization.
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(hooked);
  auto err = child.Check("read batch t");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "read batch t: context cancelled");
  EXPECT_EQ(err.error().kind(), ErrorKind::kCancelled);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineCancels) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  // The 20 ms deadline must wake a sleep that would otherwise last 10 s and return true.
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  EXPECT_EQ(ctx.Err().kind(), ErrorKind::kDeadline);
}

TEST(Channel, BoundedAndClosable) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: dropped
  EXPECT_FALSE(ch.SendWithin(std::chrono::milliseconds(20), 3));  // still full at the end of the wait
  std::thread producer([&] {
    EXPECT_TRUE(ch.Send(Context::Background(), 4));  // waits for room
    EXPECT_TRUE(ch.SendWithin(std::chrono::seconds(30), 5));
    ch.Close();
    EXPECT_FALSE(ch.SendWithin(std::chrono::seconds(30), 6));  // closed
  });
  std::vector<int> got;
  while (auto v = ch.Receive(Context::Background())) got.push_back(*v);
  // Joined only after draining: the producer waits for room in a full queue, so joining first
  // would hang.
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 4, 5}));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Channel<int> empty(1);
  // With the context already ended, Receive returns at once although the channel is open and
  // empty.
  cancel();
  EXPECT_FALSE(empty.Receive(ctx));
}

// The vectors need no lock, since only the worker touches them until its destructor has finished.
TEST(TaskThread, RunsTasksInOrderOnOneThreadAndFinishesThemWhenDestroyed) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::future<int> last;
  {
    TaskThread worker;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    // The first task holds the thread until the gate opens, so the others queue.
    (void)worker.Submit([&, opened] {
      // The future is captured by value because the local one is destroyed before the worker,
      // whose task may still be using it.
      opened.wait();
      order.push_back(0);
      threads.push_back(std::this_thread::get_id());
    });
    for (int i = 1; i <= 3; ++i) {
      // The index is captured by value, as the loop has moved on by the time the task runs. Only
      // the last future is kept.
      last = worker.Submit([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        return i * 10;
      });
    }
    // Without this the first task would never return, and the destructor would wait for it
    // forever.
    gate.set_value();
  }  // the destructor runs what is queued
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  for (const auto& id : threads) EXPECT_EQ(id, threads[0]);
  // The result outlives the worker in the future's shared state: 3 * 10.
  EXPECT_EQ(last.get(), 30);
}

}  // namespace
}  // namespace tavrin
