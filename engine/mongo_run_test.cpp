// Whole migrations from a MongoDB database by a schema plan that flattens a
// document, skips fields, keeps an array as JSON and leaves the rest to the
// extra column, checked row by row on a PostgreSQL and a SQLite target.
#include <sqlite3.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "clients/mongo/test_server.h"
#include "clients/postgres/test_server.h"
#include "core/json.h"
#include "core/temp_dir.h"
#include "core/uuid.h"
#include "engine/engine.h"

namespace tavrin::engine {
namespace {

// With 23 documents, every combination of the conditions on i (divisible by 3, by 2, by 5) occurs
// by i = 15, and a batch size of 7 does not divide the count: 7 + 7 + 7 + 2.
constexpr int kDocs = 23;

// The key column is the one that may not be null; every other column is nullable, because
// documents may lack the field.
adapters::SchemaPlanRow planRow(const std::string& project, std::string field, std::string column, std::string type,
                                std::string strategy, bool pk = false) {
  return {.project_id = project, .collection = "people", .field_name = std::move(field), .pg_column = std::move(column),
          .pg_type = std::move(type), .strategy = std::move(strategy), .is_pk = pk, .nullable = !pk};
}

// The expected row of document i: _id, name, age, addr_city, tags, _extra (JSON
// texts parsed, so key order and spacing do not matter), "NULL" for null.
struct Expected {
  // These are compared as text, so an age of 4 is held as "4" and an absent one as "NULL".
  std::string id, name, age, city;
  json::Json tags, extra;
};

// SetUp builds each document side by side with the row it should become, so a change to a field
// here needs the matching change to Expected and to the plan in Migrate.
class MongoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_MONGO();
    mongo_ = std::make_unique<clients::mongo::testing::TestDatabase>();
    ASSERT_TRUE(mongo_->error().empty()) << mongo_->error();
    std::vector<clients::mongo::Bson> docs;
    for (int i = 0; i < kDocs; ++i) {
      auto d = clients::mongo::NewDocument();
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      // An ObjectId prints as 24 hex digits, plus the terminating zero.
      char hex[25];
      bson_oid_to_string(&oid, hex);
      BSON_APPEND_OID(d.get(), "_id", &oid);
      Expected e{.id = hex, .name = "n" + std::to_string(i), .age = "NULL", .city = "NULL"};
      e.extra = json::Json::object();
      BSON_APPEND_UTF8(d.get(), "name", e.name.c_str());
      // For multiples of 3 the field is absent, not a BSON null, and the column must still come
      // out as NULL.
      if (i % 3) {
        BSON_APPEND_INT32(d.get(), "age", i);
        e.age = std::to_string(i);
      }
      // Even documents hold addr as a subdocument. For i = 4 the row gets addr_city "c<4>" and the
      // extra key "addr.street", while zip 1004 must appear nowhere because the plan skips it.
      if (i % 2 == 0) {
        bson_t addr;
        BSON_APPEND_DOCUMENT_BEGIN(d.get(), "addr", &addr);
        const std::string city = "c<" + std::to_string(i) + ">";
        BSON_APPEND_UTF8(&addr, "city", city.c_str());
        BSON_APPEND_INT32(&addr, "zip", 1000 + i);
        BSON_APPEND_UTF8(&addr, "street", "main & 1st");
        // The child must be closed before anything more is appended to its parent document.
        bson_append_document_end(d.get(), &addr);
        e.city = city;
        e.extra["addr.street"] = "main & 1st";
      } else {
        // A plain string has nothing to flatten, so addr_city stays NULL and the whole value is
        // expected in the extra column under "addr".
        BSON_APPEND_UTF8(d.get(), "addr", "plain");
        e.extra["addr"] = "plain";
      }
      bson_t tags;
      // A BSON array is stored as a document whose keys are the decimal indexes, hence "0" and
      // "1".
      BSON_APPEND_ARRAY_BEGIN(d.get(), "tags", &tags);
      BSON_APPEND_UTF8(&tags, "0", "t");
      BSON_APPEND_DOUBLE(&tags, "1", i + 0.5);
      bson_append_array_end(d.get(), &tags);
      e.tags = json::Json::array({"t", i + 0.5});
      // Deliberately not recorded in Expected: if the skipped field leaked into the extra column,
      // Check would see a different object.
      BSON_APPEND_UTF8(d.get(), "secret", "pw");
      if (i % 5 == 0) {
        // No plan row names misc, so it belongs in the extra column; 2^40 does not fit 32 bits, so
        // a narrowed integer would show.
        BSON_APPEND_INT64(d.get(), "misc", int64_t{1} << 40);
        e.extra["misc"] = int64_t{1} << 40;
      }
      if (e.extra.empty()) e.extra = nullptr;
      docs.push_back(std::move(d));
      expected_.push_back(std::move(e));
    }
    mongo_->InsertAll("people", docs);
    // Check pairs rows with documents by position, and both target queries order by _id.
    std::sort(expected_.begin(), expected_.end(), [](const Expected& a, const Expected& b) { return a.id < b.id; });
  }

  // Runs a whole migration into the target and returns its error text, if any.
  std::string Migrate(const adapters::ConnectionConfig& target) {
    auto db = state::MetaDB::Open(dir_.File("state.db"));
    EXPECT_TRUE(db) << db.error().message();
    // A fatal gtest assertion cannot be used in a function that returns a value, so a non-empty
    // text makes the caller's comparison with "" fail instead.
    if (!db) return "state";
    adapters::Project project{.id = *NewUUID(), .name = "m", .created_at = Now()};
    project.source_config = {.type = "mongodb", .database = mongo_->name(), .dsn = mongo_->url()};
    project.target_config = target;
    project.transfer_config = {.batch_size = 7, .table_workers = 2, .accurate_counts = true};
    auto ctx = Context::Background();
    EXPECT_TRUE((*db)->CreateProject(ctx, project));
    const std::string& p = project.id;
    // Saved under the project's id before the engine runs. The fields addr.street and misc have no
    // row on purpose, which is what sends them to the extra column.
    EXPECT_TRUE((*db)->SavePlan(ctx, {planRow(p, "_id", "_id", "text", "direct", true),
                                      planRow(p, "name", "name", "text", "direct"),
                                      planRow(p, "age", "age", "integer", "direct"),
                                      planRow(p, "addr", "addr", "jsonb", "flatten"),
                                      planRow(p, "addr.city", "addr_city", "text", "direct"),
                                      planRow(p, "addr.zip", "addr_zip", "integer", "skip"),
                                      planRow(p, "tags", "tags", "jsonb", "as_jsonb"),
                                      planRow(p, "secret", "secret", "text", "skip")}));
    adapters::Migration m{.id = *NewUUID(), .project_id = project.id, .status = "pending", .created_at = Now()};
    EXPECT_TRUE((*db)->CreateMigration(ctx, m));
    auto events = std::make_shared<Channel<ProgressEvent>>(1 << 14);
    // The engine gets a plain pointer to the state database, so db must outlive it; being declared
    // earlier, it is destroyed later.
    Engine engine(m.id, project, db->get(), events, std::make_shared<Channel<Signal>>(1),
                  std::make_shared<Channel<Signal>>(1));
    auto r = engine.Run(ctx);
    return r ? "" : r.error().message();
  }

  // Compares rows (id, name, age, city, tags JSON, extra JSON) with the documents.
  void Check(const std::vector<std::vector<std::string>>& rows) {
    ASSERT_EQ(rows.size(), expected_.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      const auto& e = expected_[i];
      SCOPED_TRACE(e.id);
      // Fatal, since the lines below index up to r[5].
      ASSERT_EQ(r.size(), 6u);
      EXPECT_EQ(r[0], e.id);
      EXPECT_EQ(r[1], e.name);
      EXPECT_EQ(r[2], e.age);
      EXPECT_EQ(r[3], e.city);
      // Compared as unordered JSON: PostgreSQL keeps jsonb keys in an order of its own.
      auto unordered = [](const std::string& text) { return nlohmann::json::parse(text, nullptr, false); };
      // Both sides are parsed again into a type that sorts its keys. Text that is not valid JSON
      // gives a discarded value instead of an exception, so it is reported as a mismatch.
      EXPECT_EQ(unordered(r[4]), unordered(json::Dump(e.tags))) << r[4];
      EXPECT_EQ(r[5] == "NULL" ? nlohmann::json(nullptr) : unordered(r[5]), unordered(json::Dump(e.extra))) << r[5];
    }
  }

  TempDir dir_{"tavrin-mongorun-"};
  std::unique_ptr<clients::mongo::testing::TestDatabase> mongo_;
  std::vector<Expected> expected_;
};

TEST_F(MongoRun, IntoPostgres) {
  TAVRIN_REQUIRE_POSTGRES();
  clients::postgres::testing::TestDatabase pg;
  ASSERT_TRUE(pg.error().empty()) << pg.error();
  ASSERT_EQ(Migrate({.type = "postgres", .dsn = pg.url()}), "");
  // The skipped addr_zip and secret, and the flattened addr itself, must have no column.
  EXPECT_EQ(pg.Scalar("SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) "
                      "FROM information_schema.columns WHERE table_name = 'people'"),
            "_id text, addr_city text, age integer, name text, tags jsonb, _extra jsonb");
  std::vector<std::vector<std::string>> rows;
  // concat_ws leaves out null arguments, so without coalesce a row with a null age would have five
  // fields instead of six.
  for (const auto& line : pg.Column("SELECT concat_ws(E'\\x1f', _id, name, coalesce(age::text, 'NULL'), "
                                    "coalesce(addr_city, 'NULL'), tags::text, coalesce(_extra::text, 'NULL')) "
                                    "FROM people ORDER BY _id")) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; (end = line.find('\x1f', start)) != std::string::npos; start = end + 1)
      fields.push_back(line.substr(start, end - start));
    // The loop stops at the last separator, so the final field is added here.
    fields.push_back(line.substr(start));
    rows.push_back(std::move(fields));
  }
  Check(rows);
}

TEST_F(MongoRun, IntoSqlite) {
  const std::string path = dir_.File("target.db");
  ASSERT_EQ(Migrate({.type = "sqlite", .database = path, .dsn = path}), "");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::vector<std::vector<std::string>> rows;
  char* err = nullptr;
  const int rc = sqlite3_exec(
      db, "SELECT _id, name, age, addr_city, CAST(tags AS TEXT), CAST(_extra AS TEXT) FROM people ORDER BY _id",
      [](void* out, int n, char** values, char**) {
        // A lambda passed as a C callback cannot capture, so the rows arrive through the void
        // pointer; an SQL null arrives as a null pointer.
        std::vector<std::string> row;
        for (int i = 0; i < n; ++i) row.push_back(values[i] ? values[i] : "NULL");
        static_cast<std::vector<std::vector<std::string>>*>(out)->push_back(std::move(row));
        return 0;
      },
      &rows, &err);
  // The message is copied before it is freed, and the result is asserted only after the close, so
  // a failed query still releases the connection.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
  Check(rows);
}

}  // namespace
}  // namespace tavrin::engine
