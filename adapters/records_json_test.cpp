#include <gtest/gtest.h>

#include "adapters/records_json.h"
#include "core/json.h"

namespace tavrin::adapters {
namespace {

TEST(RecordsJSON, EmptyFieldsAreOmittedOrNull) {
  TransferConfig tc;
  EXPECT_TRUE(ToJSON(tc)["tables"].is_null());
  tc.tables = std::vector<std::string>{};
  EXPECT_EQ(json::Dump(ToJSON(tc)["tables"]), "[]");

  Migration m{.id = "m", .project_id = "p", .status = "pending", .created_at = Timestamp(0, 0)};
  EXPECT_EQ(json::Dump(ToJSON(m)), R"({"id":"m","project_id":"p","status":"pending","created_at":"1970-01-01T00:00:00Z","kind":"migrate"})");
  // A support bundle's history keeps every key.
  EXPECT_EQ(json::Dump(ToHistoryJSON(m)),
            R"({"id":"m","kind":"migrate","status":"pending","created_at":"1970-01-01T00:00:00Z","started_at":null,)"
            R"("completed_at":null,"error":"","elapsed_seconds":0.0,"paused_seconds":0.0})");
  m.started_at = Timestamp(1, 0);
  EXPECT_EQ(ToHistoryJSON(m)["started_at"], "1970-01-01T00:00:01Z");
  DatabaseInfo info{.type = "sqlite", .server_info = "x"};
  EXPECT_FALSE(ToJSON(info).contains("size_bytes"));
  EXPECT_EQ(json::Dump(ToSummaryJSON(info)),
            R"({"type":"sqlite","version":"","host":"","database":"","tables":0,"size_bytes":0,"size_human":"",)"
            R"("ssl":""})");

  TableSchema s{.name = "t", .columns = {{.name = "id", .type = "integer", .primary_key = true}}};
  EXPECT_EQ(json::Dump(ToJSON(s)),
            R"({"name":"t","columns":[{"name":"id","type":"integer","nullable":false,"primary_key":true}]})");

  Checkpoint cp{.migration_id = "m", .table_name = "t", .batch_id = 2, .last_key = "", .rows_in_batch = 5,
                .created_at = Timestamp(0, 0)};
  EXPECT_EQ(json::Dump(ToJSON(cp)),
            R"({"MigrationID":"m","TableName":"t","BatchID":2,"LastPK":"","RowsInBatch":5,"CreatedAt":"1970-01-01T00:00:00Z"})");
}

TEST(RecordsJSON, ReadingIgnoresUnknownKeysAndRejectsWrongTypes) {
  auto j = json::Parse(R"({"name":"p","extra":1,"transfer_config":{"batch_size":500,"tables":["a"]},
                           "source_config":{"type":"sqlite","port":0}})");
  ASSERT_TRUE(j);
  Project p;
  ASSERT_TRUE(FromJSON(*j, p));
  EXPECT_EQ(p.name, "p");
  EXPECT_EQ(p.transfer_config.batch_size, 500);
  // Absent from the JSON, so it keeps the value it had in a default Project.
  EXPECT_EQ(p.transfer_config.table_workers, 0);
  ASSERT_TRUE(p.transfer_config.tables);
  EXPECT_EQ(*p.transfer_config.tables, std::vector<std::string>{"a"});

  // name is a string field, so a number must fail and not be converted.
  auto bad = json::Parse(R"({"name":5})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(FromJSON(*bad, p));
}

}  // namespace
}  // namespace tavrin::adapters
