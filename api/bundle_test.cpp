// The support bundle over HTTP, unpacked with libarchive and checked document
// by document.
#include <archive.h>
#include <archive_entry.h>

#include <vector>

#include "api/service_fixture.h"

namespace tavrin::api {
namespace {

using testing::Reply;
using testing::ServiceTest;

struct Entry {
  std::string name;
  std::string content;
  int mode = 0;
};

std::vector<Entry> unpack(const std::string& bytes) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Entry entry{archive_entry_pathname(e), std::string(static_cast<size_t>(archive_entry_size(e)), '\0'),
                static_cast<int>(archive_entry_perm(e))};
    if (!entry.content.empty()) {
      EXPECT_EQ(archive_read_data(a, entry.content.data(), entry.content.size()),
                static_cast<la_ssize_t>(entry.content.size()));
    }
    EXPECT_EQ(archive_entry_filetype(e), AE_IFREG);
    out.push_back(std::move(entry));
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << "archive not properly terminated";
  archive_read_free(a);
  return out;
}

class BundleTest : public ServiceTest {
 protected:
  // The bundle's documents by name, in archive order.
  std::vector<std::pair<std::string, json::Json>> Bundle(const std::string& project, Reply* reply = nullptr) {
    Reply r = Get("/api/v1/projects/" + project + "/support-bundle");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::pair<std::string, json::Json>> docs;
    for (auto& e : unpack(r.body)) {
      EXPECT_EQ(e.mode, 0644) << e.name;
      EXPECT_NE(e.content.back(), '\n') << e.name;
      auto parsed = json::Parse(e.content);
      EXPECT_TRUE(parsed) << e.name << ": " << e.content;
      docs.emplace_back(e.name, parsed ? *parsed : json::Json());
    }
    if (reply) *reply = std::move(r);
    return docs;
  }

  static const json::Json& Doc(const std::vector<std::pair<std::string, json::Json>>& docs, const std::string& name) {
    static const json::Json kMissing = "missing";
    for (const auto& [n, j] : docs)
      if (n == name) return j;
    return kMissing;
  }
};

TEST_F(BundleTest, DocumentsOfARelationalProject) {
  const std::string src = dir_.File("src.db");
  testing::ExecSqlite(src, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
                           " INSERT INTO users SELECT i, 'u' || i FROM n;");
  // The target names a type the registry does not know, with credentials that
  // must not appear anywhere in the bundle.
  const std::string project = CreateProject(
      {{"name", "prod db/\xC3\xBC"},
       {"source_config", SqliteConn(src)},
       {"target_config",
        {{"type", "nosuchdb"}, {"password", "bundleSecret9"}, {"dsn", "nosuchdb://admin:bundleSecret9@h/db"}}},
       {"transfer_config", {{"batch_size", 20}}}});

  Reply reply;
  auto docs = Bundle(project, &reply);
  EXPECT_EQ(reply.Header("Content-Type"), "application/gzip");
  const std::string disposition = reply.Header("Content-Disposition");
  EXPECT_EQ(disposition.rfind("attachment; filename=\"tavrin-support-prod_db__-", 0), 0u) << disposition;
  EXPECT_EQ(disposition.substr(disposition.size() - 8), ".tar.gz\"");

  std::vector<std::string> names;
  for (const auto& [n, j] : docs) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"system.json", "project.json", "source_info.json", "target_info.json",
                                             "preflight.json", "migrations.json", "checkpoints.json",
                                             "source_schema.json", "target_schema.json"}));
  EXPECT_EQ(Doc(docs, "system.json")["tavrin_version"], "0.5.0");
  EXPECT_EQ(Doc(docs, "system.json")["os"], "linux");
  const json::Json& p = Doc(docs, "project.json");
  EXPECT_EQ(p["target_config"]["password"], "***");
  EXPECT_EQ(p["target_config"]["dsn"], "***:***@h/db");
  EXPECT_EQ(p["source_config"]["password"], "");
  EXPECT_EQ(p["transfer_config"]["batch_size"], 20);
  const json::Json& source_info = Doc(docs, "source_info.json");
  EXPECT_EQ(source_info["tables"], 1);
  EXPECT_TRUE(source_info.contains("size_bytes") && source_info.contains("ssl"));
  const std::string unsupported = Doc(docs, "target_info.json")["error"];
  EXPECT_EQ(unsupported.rfind("unsupported target adapter", 0), 0u) << unsupported;
  EXPECT_EQ(Doc(docs, "preflight.json")["source"]["can_read"], true);
  EXPECT_TRUE(Doc(docs, "preflight.json")["target"].contains("error"));
  EXPECT_TRUE(Doc(docs, "migrations.json").is_null());
  EXPECT_EQ(Doc(docs, "checkpoints.json"), json::Json::array());
  EXPECT_EQ(Doc(docs, "source_schema.json")[0]["name"], "users");
  EXPECT_TRUE(Doc(docs, "target_schema.json").contains("error"));
  EXPECT_EQ(reply.body.find("bundleSecret9"), std::string::npos);  // compressed, but check anyway
  for (const auto& [n, j] : docs) EXPECT_EQ(json::Dump(j).find("bundleSecret9"), std::string::npos) << n;
  EXPECT_FALSE(LogsContain("bundleSecret9"));
  EXPECT_EQ(log_.Records("support_bundle.generated").size(), 1u);
}

TEST_F(BundleTest, MigrationHistoryAndCheckpoints) {
  const std::string src = dir_.File("src.db");
  testing::ExecSqlite(src, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45)"
                           " INSERT INTO t SELECT i, 'v' || i FROM n;");
  const std::string project = CreateProject({{"name", "hist"},
                                             {"source_config", SqliteConn(src)},
                                             {"target_config", SqliteConn(dir_.File("dst.db"))},
                                             {"transfer_config", {{"batch_size", 10}}}});
  Reply started = Post("/api/v1/projects/" + project + "/migrations");
  ASSERT_EQ(started.status, 201);
  const std::string mid = started.json["id"];
  ASSERT_TRUE(WaitFor([&] { return Get("/api/v1/migrations/" + mid).json["status"] == "completed"; }));

  auto docs = Bundle(project);
  const json::Json& migrations = Doc(docs, "migrations.json");
  ASSERT_TRUE(migrations.is_array());
  ASSERT_EQ(migrations.size(), 1u);
  EXPECT_EQ(migrations[0]["id"], mid);
  EXPECT_EQ(migrations[0]["status"], "completed");
  EXPECT_EQ(migrations[0]["error"], "");
  EXPECT_TRUE(migrations[0]["started_at"].is_string());
  ASSERT_EQ(migrations[0]["tables"].size(), 1u);
  EXPECT_EQ(migrations[0]["tables"][0]["rows_transferred"], 45);
  const json::Json& checkpoints = Doc(docs, "checkpoints.json");
  ASSERT_TRUE(checkpoints.is_array());
  ASSERT_FALSE(checkpoints.empty());
  EXPECT_EQ(checkpoints[0]["MigrationID"], mid);
  EXPECT_EQ(checkpoints[0]["BatchID"], 1);
  EXPECT_TRUE(Doc(docs, "target_info.json").contains("tables"));
}

TEST_F(BundleTest, MongoSourceWithoutPlanAndUnknownProject) {
  const std::string project = CreateProject(
      {{"name", "docs"},
       {"source_config", {{"type", "mongodb"}, {"dsn", "mongodb://u:mongoPw7@127.0.0.1:1/app?serverSelectionTimeoutMS=200"}}},
       {"target_config", SqliteConn(dir_.File("dst.db"))}});
  auto docs = Bundle(project);
  ASSERT_EQ(docs.size(), 10u);
  EXPECT_EQ(docs.back().first, "schema_plan.json");
  EXPECT_EQ(Doc(docs, "schema_plan.json"), json::Json::array());
  EXPECT_EQ(Doc(docs, "source_schema.json")["error"], "no schema plan found — run 'project analyze' first");
  // The description of an unreachable MongoDB server holds what the connection
  // string tells, without its credentials.
  EXPECT_EQ(Doc(docs, "source_info.json")["type"], "MongoDB");
  EXPECT_EQ(Doc(docs, "source_info.json")["host"], "127.0.0.1:1");
  EXPECT_EQ(Doc(docs, "source_info.json")["version"], "");
  EXPECT_EQ(Doc(docs, "project.json")["source_config"]["dsn"],
            "mongodb://***:***@127.0.0.1:1/app?serverSelectionTimeoutMS=200");
  for (const auto& [n, j] : docs) EXPECT_EQ(json::Dump(j).find("mongoPw7"), std::string::npos) << n;

  Reply missing = Get("/api/v1/projects/no-such-id/support-bundle");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, (json::Json{{"error", "project not found"}}));
}

}  // namespace
}  // namespace tavrin::api
