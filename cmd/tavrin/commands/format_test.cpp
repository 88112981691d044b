#include "cmd/tavrin/commands/format.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace tavrin::cmd {
namespace {

using json::Json;

TEST(Format, NumbersDurationsAndSizes) {
  EXPECT_EQ(FmtInt(0), "0");
  EXPECT_EQ(FmtInt(999), "999");
  EXPECT_EQ(FmtInt(1000), "1,000");
  EXPECT_EQ(FmtInt(1234567), "1,234,567");
  EXPECT_EQ(FmtInt(-1234), "-1,234");
  EXPECT_EQ(FmtInt(-123), "-123");

  struct Case {
    double in;
    const char* want;
  };
  for (const Case& c : {Case{0, "0s"}, Case{59.9, "59s"}, Case{60, "1m 0s"}, Case{3599, "59m 59s"},
                        Case{3600, "1h 0m"}, Case{86399, "23h 59m"}, Case{90061, "1d 1h"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FmtDuration(c.in), c.want);
  }
  for (const Case& c : {Case{0.04, "0.0s"}, Case{0.43, "0.4s"}, Case{59.94, "59.9s"}, Case{59.96, "1m 0s"},
                        Case{-1, "0.0s"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FmtSeconds(c.in), c.want);
  }

  EXPECT_EQ(HumanSize(0), "0 bytes");
  EXPECT_EQ(HumanSize(1023), "1023 bytes");
  EXPECT_EQ(HumanSize(1024), "1.0 KB");
  EXPECT_EQ(HumanSize(1536), "1.5 KB");
  EXPECT_EQ(HumanSize(1048576), "1.0 MB");
  EXPECT_EQ(HumanSize(1073741824), "1.0 GB");
}

TEST(Format, ValueTextPrintsDecodedJsonLikeDefaultFormatting) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Exponent form starts at a million and returns for very small numbers, so 123456 and 0.0001
  // stay plain while 1234567 and 0.00001 do not. The last object is written with b before a, and
  // the text must still list a first.
  const Case cases[] = {
      {R"("project not found")", "project not found"},
      {"null", "<nil>"},
      {"true", "true"},
      {"404", "404"},
      {"1.5", "1.5"},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"1234567", "1.234567e+06"},
      {"1e21", "1e+21"},
      {"0.00001", "1e-05"},
      {"0.0001", "0.0001"},
      {R"(["a", 1, null])", "[a 1 <nil>]"},
      {R"({"b": 2, "a": "x"})", "map[a:x b:2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ValueText(Json::parse(c.json)), c.want);
  }
}

TEST(Format, ServerErrorTextUsesTheErrorMember) {
  EXPECT_EQ(ServerErrorText(404, "{\"error\":\"project not found\"}\n"), "server error 404: project not found");
  // A body that is not JSON must not hide the status, so 500 is still named. The array further
  // down holds "error" as an element, which is not a member of that name.
  EXPECT_EQ(ServerErrorText(500, "internal server error\n"), "server error 500: <nil>");
  EXPECT_EQ(ServerErrorText(409, "{\"message\":\"busy\"}"), "server error 409: <nil>");
  EXPECT_EQ(ServerErrorText(400, "[\"error\"]"), "server error 400: <nil>");
  EXPECT_EQ(ServerErrorText(400, "{\"error\":null}"), "server error 400: <nil>");
}

TEST(Format, BundleFileNames) {
  EXPECT_EQ(FileNameFromDisposition("attachment; filename=\"tavrin-support-prod-20260314-093015.tar.gz\""),
            "tavrin-support-prod-20260314-093015.tar.gz");
  EXPECT_EQ(FileNameFromDisposition("attachment; filename=plain.tar.gz"), "plain.tar.gz");
  // A suggested path never leaves the working directory.
  EXPECT_EQ(FileNameFromDisposition("attachment; filename=\"../x.tar.gz\""), "x.tar.gz");
  EXPECT_EQ(FileNameFromDisposition("attachment; filename=\"/etc/passwd\""), "passwd");
  // The last segment is "..", which names a directory and not a file, so the result is empty.
  EXPECT_EQ(FileNameFromDisposition("attachment; filename=\"a/..\""), "");
  EXPECT_EQ(FileNameFromDisposition("attachment"), "");
  EXPECT_EQ(FileNameFromDisposition("attachment; filename=\"\""), "");

  // One "_" per byte that is not a letter, digit, "-" or "_": "ü" is two bytes.
  EXPECT_EQ(SanitizeFilename("prod db/\xC3\xBC-x_1"), "prod_db___-x_1");
  Timestamp t = Timestamp::FromCivil({.year = 2026, .month = 3, .day = 14, .hour = 9, .minute = 30, .second = 15});
  EXPECT_EQ(DefaultBundleName("my proj", t), "tavrin-support-my_proj-20260314-093015.tar.gz");
}

TEST(Format, TableListDropsBlankPiecesAndKeepsOrder) {
  // The second piece is a lone blank and the last one is empty. Trimming has to come before the
  // test for emptiness, or " " would be kept as a table name.
  EXPECT_EQ(ParseTableList("orders, , public.customers ,"),
            (std::vector<std::string>{"orders", "public.customers"}));
  EXPECT_TRUE(ParseTableList(",,,").empty());
  EXPECT_TRUE(ParseTableList("").empty());
  EXPECT_EQ(ParseTableList("b,a,b"), (std::vector<std::string>{"b", "a", "b"}));
}

// The shared input of the panel tests. It has no resource member and its read and write rates are
// zero, so those optional lines stay away until a test adds them. The busy table has moved more
// rows than its total and the empty one has a total of zero, the two awkward inputs for a
// percentage.
Json Snapshot() {
  return Json::parse(R"({
    "MigrationID": "m1", "Phase": "in_progress", "ElapsedSeconds": 75.4, "ETASeconds": 3600,
    "Config": {"batch_size": 1000, "table_workers": 2, "segment_workers": 1},
    "Rows": {"Total": 1234567, "Transferred": 1000, "RatePerSecond": 512.4, "ReadRate": 0, "WriteRate": 0},
    "TableDetails": [
      {"Name": "done_table", "Status": "done", "Transferred": 1500, "Total": 1500, "Error": ""},
      {"Name": "dates", "Status": "done", "Transferred": 20, "Total": 20, "ValuesChanged": 3, "Error": ""},
      {"Name": "busy", "Status": "in_progress", "Transferred": 150, "Total": 100, "Error": ""},
      {"Name": "empty", "Status": "in_progress", "Transferred": 0, "Total": 0, "Error": ""},
      {"Name": "broken", "Status": "failed", "Transferred": 0, "Total": 9, "Error": "boom"},
      {"Name": "queued", "Status": "pending", "Transferred": 0, "Total": 0, "Error": ""},
      {"Name": "counted", "Status": "counting", "Transferred": 0, "Total": 0, "Error": ""}
    ],
    "Errors": ["first", "second"]
  })");
}

TEST(Format, RenderProgressPanel) {
  auto lines = RenderProgress(ParseStats(Snapshot()));
  // 75.4 seconds are cut to 75, which is 1m 15s. The busy table shows 150%, not capped at 100, and
  // the empty one 0% in spite of its zero total. A table's error follows its own line, while the
  // snapshot's errors come last.
  std::vector<std::string> want = {
      "Phase: in_progress     Elapsed: 1m 15s  ETA: 1h 0m",
      "Rows:  1,000 / 1,234,567   Rate: 512/s",
      "Batch: 1,000 rows   Table workers: 2   Segment workers: 1",
      std::string(60 * 3, ' '),  // placeholder, replaced below
      "  ✓  done_table                      1,500 rows",
      "  ✓  dates                           20 rows, 3 values changed",
      "  ●  busy                            150 / 100 rows  (150%)",
      "  ●  empty                           0 / 0 rows  (0%)",
      "  ✗  broken                          failed",
      "     └─ boom",
      "  ○  queued                          pending",
      "  ◐  counted                         counting rows...",
      "  ERROR: first",
      "  ERROR: second",
  };
  want[3].clear();
  // "─" takes three bytes in UTF-8, so the rule is 60 characters but 180 bytes and cannot be built
  // by repeating a single char.
  for (int i = 0; i < 60; ++i) want[3] += "─";
  EXPECT_EQ(lines, want);
}

TEST(Format, RenderProgressOptionalLines) {
  Json j = Snapshot();
  size_t base = RenderProgress(ParseStats(j)).size();

  j["resource"] = Json::parse(R"({"Tasks": 12, "MemAllocMB": 3.25, "MemSysMB": 10, "GCNum": 4, "CPUPercent": 55.55})");
  auto with_resource = RenderProgress(ParseStats(j));
  ASSERT_EQ(with_resource.size(), base + 1);
  // 3.25 is exact in binary and the tie goes to the even digit, giving 3.2; 55.55 is stored
  // slightly below its decimal value and gives 55.5.
  EXPECT_EQ(with_resource[3], "Tasks: 12     Heap: 3.2 MiB  Sys: 10.0 MiB  CPU: 55.5%  GC: 4");

  // The resource set above is still in j, hence base + 2. One nonzero rate is enough to bring in
  // the line, so the write rate appears as 0/s. It goes in at index 2, ahead of the batch line.
  j["Rows"]["ReadRate"] = 10.4;
  auto with_rates = RenderProgress(ParseStats(j));
  ASSERT_EQ(with_rates.size(), base + 2);
  EXPECT_EQ(with_rates[2], "Read:  10/s   Write: 0/s");

  // Pending tables read differently in the schema and index phases.
  j["Phase"] = "post_schema";
  j["PostSchemaStatus"] = "creating index idx_a";
  auto post = RenderProgress(ParseStats(j));
  EXPECT_NE(std::find(post.begin(), post.end(), "  → creating index idx_a"), post.end());
  EXPECT_NE(std::find(post.begin(), post.end(), "  ○  queued                          waiting for indexes"), post.end());
  // PostSchemaStatus stays set here, so the missing arrow line shows that the phase decides
  // whether it is printed.
  j["Phase"] = "schema";
  auto schema = RenderProgress(ParseStats(j));
  EXPECT_EQ(std::find(schema.begin(), schema.end(), "  → creating index idx_a"), schema.end());
  EXPECT_NE(std::find(schema.begin(), schema.end(), "  ○  queued                          waiting for schema"),
            schema.end());

  // A body that is not a snapshot gives the zero panel.
  EXPECT_EQ(RenderProgress(ParseStats(Json::parse(R"({"error":"no stats collector for migration"})"))).front(),
            "Phase:                 Elapsed: 0s  ETA: 0s");
}

TEST(Format, RenderProgressShortensLongNamesAndErrors) {
  std::string name30(30, 'n'), name31(31, 'm');
  std::string err72(72, 'e'), err73(73, 'f');
  Json j = Json::object();
  j["TableDetails"] = Json::array({
      Json{{"Name", name30}, {"Status", "done"}},
      Json{{"Name", name31}, {"Status", "failed"}, {"Error", err72}},
      Json{{"Name", "t"}, {"Status", "failed"}, {"Error", err73}},
      // 28 ASCII bytes and a three-byte letter: cut before the letter, not inside it.
      Json{{"Name", std::string(28, 'x') + "\xE2\x82\xAC" + "yy"}, {"Status", "not_started"}},
  });
  auto lines = RenderProgress(ParseStats(j));
  // Three heading lines and the rule, four table lines and two error lines make 4 + 4 + 2 = 10,
  // which puts the first table at index 4.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[4], "  ✓  " + name30 + "  0 rows");
  // Of 31 letters 29 are kept and "…" fills the 30th column; the longer error text below likewise
  // keeps 71 of 73 for a total of 72.
  EXPECT_EQ(lines[5], "  ✗  " + std::string(29, 'm') + "…  failed");
  EXPECT_EQ(lines[6], "     └─ " + err72);
  EXPECT_EQ(lines[8], "     └─ " + std::string(71, 'f') + "…");
  // 28 letters and "…" take 29 columns, so one blank pads the name to 30. Padding counts
  // characters here, as "…" alone is three bytes.
  EXPECT_EQ(lines[9], "  ·  " + std::string(28, 'x') + "…" + std::string(1, ' ') + "  not started");
}

TEST(Format, HistoryReport) {
  std::vector<HistoryRow> rows;
  rows.push_back(ParseHistoryRow(Json::parse(R"({"timestamp": "2026-03-14T09:30:15Z", "elapsed_secs": 5.2,
      "phase": "in_progress", "rows_total": 2000, "rows_transferred": 500, "rate_per_sec": 99.6,
      "read_rate": 120, "write_rate": 80, "mem_alloc_mb": 12.34, "cpu_percent": 50})")));
  rows.push_back(ParseHistoryRow(Json::parse(R"({"timestamp": "2026-03-14T09:30:20Z", "elapsed_secs": 65,
      "phase": "complete", "rows_total": 0, "rows_transferred": 2000, "rate_per_sec": 40})")));
  std::string rule;
  for (int i = 0; i < 100; ++i) rule += "─";
  std::string want = "Migration m1 - 2 recorded snapshots\n" + rule + "\n" +
                     "Elapsed   Phase         Rows                  Rate/s      Read/s      Write/s     Mem(MB)   CPU%    \n" +
                     rule + "\n" +
                     "5.2s      in_progress   500/2,000 (25%)       100         120         80          12.3      50.0    \n" +
                     "1m 5s     complete      2,000/0 (0%)          40          0           0           0.0       0.0     \n" +
                     rule + "\n" + "Duration: 1m 5s  |  Final: 2,000 rows transferred  |  Peak rate: 100/s\n" +
                     "Start: 2026-03-14T09:30:15Z  |  End: 2026-03-14T09:30:20Z\n";
  EXPECT_EQ(RenderHistory("m1", rows), want);

  // With one record its timestamp is both start and end.
  std::string one = RenderHistory("m1", {rows[0]});
  EXPECT_NE(one.find("Start: 2026-03-14T09:30:15Z  |  End: 2026-03-14T09:30:15Z\n"), std::string::npos);
  // A run shorter than a second still shows how long it took.
  rows[0].elapsed_secs = 0.43;
  EXPECT_NE(RenderHistory("m1", {rows[0]}).find("Duration: 0.4s  |"), std::string::npos);
}

TEST(Format, AnalysisTables) {
  EXPECT_EQ(FormatDuration(0), "0s");
  EXPECT_EQ(FormatDuration(59.4), "59s");
  EXPECT_EQ(FormatDuration(59.6), "1m00s");
  EXPECT_EQ(FormatDuration(125), "2m05s");
  EXPECT_EQ(FormatDuration(7200), "120m00s");

  Json schema = Json::parse(R"({"fields": [
      {"plan_row": {"field_name": "_id", "pg_type": "text", "strategy": "direct"},
       "frequency": {"total_docs": 200, "occurrences": 200, "polymorphic": false}},
      {"plan_row": {"field_name": "price", "pg_type": "jsonb", "strategy": "as_jsonb"},
       "frequency": {"total_docs": 3, "occurrences": 2, "polymorphic": true}},
      {"plan_row": {"field_name": "ghost"}, "frequency": {"total_docs": 0}}]})");
  EXPECT_EQ(RenderCollectionFields(schema),
            "  Field                           Type                  Strategy     Coverage\n"
            "  " + std::string(75, '-') + "\n"
            "  _id                             text                  direct       100%\n"
            "  price                           jsonb                 as_jsonb     67% [polymorphic]\n"
            "  ghost                                                              \n");
  EXPECT_EQ(RenderCollectionFields(Json::parse(R"({"fields": []})")), "");
  // Named by the analysis: the target's own types beside the plan's, and what
  // the analysis did.
  Json mysql = Json::parse(R"j({"target": "MySQL", "warnings": ["table \"t\" would have 2000 columns"], "fields": [
      {"plan_row": {"field_name": "m", "pg_type": "jsonb", "strategy": "as_jsonb", "target_type": "json"},
       "frequency": {"total_docs": 2, "occurrences": 2}, "warnings": ["map-like document: 40 distinct keys"]},
      {"plan_row": {"field_name": "n", "pg_type": "numeric", "strategy": "direct", "target_type": "decimal(65,30)"},
       "frequency": {"total_docs": 2, "occurrences": 1, "polymorphic": true},
       "warnings": ["polymorphic field: Int64(1), Double(1)"]}]})j");
  EXPECT_EQ(RenderCollectionFields(mysql),
            "  Field                           Type                  MySQL Type            Strategy     Coverage\n"
            "  " + std::string(97, '-') + "\n"
            "  m                               jsonb                 json                  as_jsonb     100%\n"
            "  n                               numeric               decimal(65,30)        direct       50% [polymorphic]\n"
            "  Note: m: map-like document: 40 distinct keys\n"
            "  Note: table \"t\" would have 2000 columns\n");

  Json rows = Json::parse(R"([
      {"field_name": "_id", "pg_column": "id", "pg_type": "text", "strategy": "direct", "is_pk": true, "target_type": "TEXT"},
      {"field_name": "a.b", "pg_column": "a_b", "pg_type": "int", "strategy": "flatten", "is_pk": true, "overridden": true},
      {"field_name": "tags", "pg_column": "tags", "pg_type": "jsonb", "strategy": "child_table", "overridden": true, "seen": false}])");
  EXPECT_EQ(RenderPlanCollection("users", rows),
            "Collection: users\n"
            "  Mongo Field                     Column                Type              Target Type       Strategy     Flags\n"
            "  " + std::string(107, '-') + "\n"
            "  _id                             id                    text              TEXT              direct       PK\n"
            "  a.b                             a_b                   int                                 flatten      PK overridden\n"
            "  tags                            tags                  jsonb                               child_table  overridden unseen\n"
            "\n");
}

}  // namespace
}  // namespace tavrin::cmd

namespace tavrin::cmd {
namespace {

// The closing report says what each run read the source as.
TEST(Format, SnapshotsOfEachRun) {
  EXPECT_EQ(RenderSnapshots(nlohmann::ordered_json::object()), "");
  auto one = nlohmann::ordered_json::parse(R"({"snapshots": [{"run": 1, "engine": "mysql", "mode": "shared",
      "taken_at": "2026-05-02T09:00:00Z", "held_seconds": 4.25, "writers_held_seconds": 0.012,
      "position": "mysql-bin.000003:1234 gtid=0-1-42", "tables_outside": ["hits"], "resumed": false}]})");
  EXPECT_EQ(RenderSnapshots(one),
            "Source: mysql snapshot taken 2026-05-02T09:00:00Z, held 4.2s, shared by every reader; writers held back "
            "12 ms; position mysql-bin.000003:1234 gtid=0-1-42\n"
            "  not held in it (no transactions): hits\n");
  auto two = nlohmann::ordered_json::parse(R"({"snapshots": [
      {"run": 1, "engine": "sqlite", "mode": "one_reader", "taken_at": "2026-05-02T09:00:00Z", "held_seconds": 1},
      {"run": 2, "engine": "sqlite", "mode": "none", "notes": ["resumed: ..."], "resumed": true}]})");
  EXPECT_EQ(RenderSnapshots(two),
            "Source, run 1: sqlite snapshot taken 2026-05-02T09:00:00Z, held 1.0s, read by one reader\n"
            "Source, run 2: read without a snapshot, so the copy is not of one instant\n"
            "  - resumed: ...\n");
}

}  // namespace
}  // namespace tavrin::cmd
