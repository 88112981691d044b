// Whole migrations of a schema's less common parts: case rules and
// collations, ON UPDATE clauses, triggers and routines, full-text and spatial
// indexes, domains, defaults and foreign keys a target refuses. A copy either
// keeps each part, or says once (schema.not_carried, kept with the migration)
// that it does not; a constraint the rows break still fails the run.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "adapters/postgres/native.h"
#include "clients/mysql/test_server.h"
#include "clients/postgres/test_server.h"
#include "core/strings.h"
#include "core/uuid.h"
#include "engine/run_test_support.h"
#include "registry/registry.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using MyDatabase = clients::mysql::testing::TestDatabase;
using PgDatabase = clients::postgres::testing::TestDatabase;

struct RunDir {
  fs::path dir = fs::temp_directory_path() / ("tavrin-fidelity-" + *NewUUID());
  RunDir() { fs::create_directories(dir); }
  ~RunDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string state() const { return (dir / "state.db").string(); }
  std::string file(const char* name) const { return (dir / name).string(); }
};

adapters::ConnectionConfig mysqlConfig(const MyDatabase& db) {
  auto c = registry::ParseConnectionString(db.url());
  EXPECT_TRUE(c) << c.error().message();
  return c.value_or(adapters::ConnectionConfig{});
}
adapters::ConnectionConfig pgConfig(const PgDatabase& db) { return {.type = "postgres", .dsn = db.url()}; }
adapters::ConnectionConfig sqliteConfig(const std::string& path) {
  return {.type = "sqlite", .database = path, .dsn = path};
}

// Each wanted text is in exactly one warning: said, and said once.
void expectSaidOnce(const std::vector<std::string>& warnings, std::initializer_list<std::string_view> want) {
  for (auto w : want) {
    const auto n = std::count_if(warnings.begin(), warnings.end(),
                                 [&](const std::string& s) { return s.find(w) != std::string::npos; });
    EXPECT_EQ(n, 1) << w << "\nin: " << ::testing::PrintToString(warnings);
  }
}

std::string myTry(const MyDatabase& db, const std::string& sql) {
  auto conn = clients::mysql::Conn::Open(Context::Background(), db.args());
  if (!conn) return conn.error().message();
  auto r = (*conn)->Exec(sql);
  return r ? "" : r.error().message();
}

struct QueryCase {
  std::string query, want;
};
template <class Scalar>
void expectQueries(Scalar scalar, std::initializer_list<QueryCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(scalar(c.query), c.want) << c.query;
}

// Between MySQL databases, a column keeps its character set and collation
// (here under a database whose default compares bytes), its ON UPDATE clause;
// full-text and spatial indexes stay what they are; triggers and routines are
// created after the rows, so the copy's audit rows are the source's.
TEST(SchemaFidelity, MySQLToMySQLKeepsCollationsOnUpdateIndexKindsTriggersAndRoutines) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase source, target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  target.Exec("ALTER DATABASE `" + target.name() + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
  source.Exec(R"(CREATE TABLE customer (id INT PRIMARY KEY,
      country VARCHAR(40) CHARACTER SET utf8mb3 COLLATE utf8mb3_general_ci,
      code VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
      touched TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
      bio TEXT, spot POINT NOT NULL,
      FULLTEXT KEY ft_bio (bio), FULLTEXT KEY ft_country (country), SPATIAL KEY sp_spot (spot)))");
  source.Exec("CREATE TABLE audit (n INT AUTO_INCREMENT PRIMARY KEY, what VARCHAR(40))");
  source.Exec(
      "CREATE TRIGGER customer_added AFTER INSERT ON customer FOR EACH ROW "
      "INSERT INTO audit (what) VALUES (CONCAT('added ', NEW.id))");
  source.Exec("CREATE TRIGGER customer_code BEFORE UPDATE ON customer FOR EACH ROW SET NEW.code = UPPER(NEW.code)");
  source.Exec("CREATE FUNCTION shout(s VARCHAR(20)) RETURNS VARCHAR(20) DETERMINISTIC RETURN UPPER(s)");
  source.Exec(
      "CREATE PROCEDURE forget(IN c VARCHAR(40)) BEGIN DELETE FROM audit WHERE what = c; "
      "DELETE FROM audit WHERE what = CONCAT(c, '!'); END");
  source.Exec(
      "INSERT INTO customer (id, country, code, bio, spot) VALUES (1, 'Brazil', 'br', 'samba and football', "
      "POINT(1, 2)), (2, 'BRAZIL', 'BR', 'bossa nova', POINT(3, 4)), (3, 'Norway', 'no', 'fjords', POINT(5, 6))");

  RunDir dir;
  const auto outcome = test::RunMigrationOutcome(dir.state(), mysqlConfig(source), mysqlConfig(target));
  ASSERT_EQ(outcome.error, "");
  EXPECT_TRUE(outcome.warnings.empty()) << ::testing::PrintToString(outcome.warnings);

  auto column = [&](const char* what, const char* name) {
    return target.Scalar(fmt::format("SELECT {} FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                                     "AND TABLE_NAME = 'customer' AND COLUMN_NAME = '{}'",
                                     what, name));
  };
  EXPECT_EQ(column("CONCAT(CHARACTER_SET_NAME, ' ', COLLATION_NAME)", "country"), "utf8mb3 utf8mb3_general_ci");
  EXPECT_EQ(column("COLLATION_NAME", "code"), "utf8mb4_bin");
  EXPECT_NE(ToLower(column("EXTRA", "touched")).find("on update current_timestamp"), std::string::npos);
  expectQueries([&](const std::string& q) { return target.Scalar(q); },
                {
                    {"SELECT COUNT(*) FROM customer WHERE country = 'brazil'", "2"},
                    {"SELECT COUNT(*) FROM customer WHERE code = 'br'", "1"},
                    {"SELECT GROUP_CONCAT(DISTINCT CONCAT(INDEX_NAME, ':', INDEX_TYPE) ORDER BY INDEX_NAME) "
                     "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'customer' "
                     "AND INDEX_NAME <> 'PRIMARY'",
                     "ft_bio:FULLTEXT,ft_country:FULLTEXT,sp_spot:SPATIAL"},
                    {"SELECT COUNT(*) FROM customer WHERE MATCH (bio) AGAINST ('samba')", "1"},
                    {"SELECT ST_AsText(spot) FROM customer WHERE id = 2", "POINT(3 4)"},
                    // The triggers did not fire on the copy's rows.
                    {"SELECT GROUP_CONCAT(what ORDER BY n) FROM audit", "added 1,added 2,added 3"},
                    {"SELECT shout('quiet')", "QUIET"},
                    {"SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()", "2"},
                });
  // They fire on the copy's own writes from now on.
  EXPECT_EQ(myTry(target, "INSERT INTO customer (id, country, code, bio, spot) VALUES (4, 'Chile', 'cl', '', "
                          "POINT(0, 0))"),
            "");
  EXPECT_EQ(myTry(target, "UPDATE customer SET code = 'cl' WHERE id = 4"), "");
  EXPECT_EQ(target.Scalar("SELECT CONCAT(code, ' ', (SELECT COUNT(*) FROM audit)) FROM customer WHERE id = 4"),
            "CL 4");
  EXPECT_EQ(myTry(target, "CALL forget('added 4')"), "");
  EXPECT_EQ(target.Scalar("SELECT COUNT(*) FROM audit"), "3");
}

// MySQL into PostgreSQL and SQLite: what has no equal there is named once
// each, and the rest arrives: zero-date defaults are left out rather than
// written verbatim, a bit default stays its number, spatial values arrive as
// their WKT, bit(n) as an integer in SQLite, case-insensitive text as the
// target's case-insensitive text.
TEST(SchemaFidelity, MySQLToOtherEnginesSaysWhatIsNotCarried) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  MyDatabase source;
  PgDatabase pg;
  ASSERT_TRUE(source.error().empty() && pg.error().empty()) << source.error() << pg.error();
  source.Exec("CREATE TABLE artist (id INT PRIMARY KEY, name VARCHAR(50) COLLATE utf8mb4_general_ci)");
  source.Exec(R"(CREATE TABLE album (id INT PRIMARY KEY, artist_id INT NOT NULL, notes TEXT,
      released DATE NOT NULL DEFAULT '0000-00-00', seen DATETIME NULL DEFAULT '0000-00-00 00:00:00',
      flags BIT(16) NOT NULL DEFAULT b'1000', gone BIT(1) NOT NULL DEFAULT b'0',
      touched TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
      spot POINT NULL, path LINESTRING NULL,
      FULLTEXT KEY ft_notes (notes),
      CONSTRAINT fk_artist FOREIGN KEY (artist_id) REFERENCES artist (id)))");
  source.Exec("CREATE TRIGGER album_added AFTER INSERT ON album FOR EACH ROW SET @added = NEW.id");
  source.Exec("CREATE FUNCTION shout(s VARCHAR(20)) RETURNS VARCHAR(20) DETERMINISTIC RETURN UPPER(s)");
  source.Exec("INSERT INTO artist VALUES (1, 'Queen'), (2, 'Abba')");
  source.Exec(
      "INSERT INTO album (id, artist_id, notes, released, flags, gone, spot, path) VALUES "
      "(1, 1, 'live', '1986-07-12', b'1000', b'1', POINT(1, 2), LINESTRING(POINT(0, 0), POINT(1, 1), POINT(2, 3.5))), "
      "(2, 2, 'studio', '1976-10-11', b'101', b'0', NULL, NULL)");
  const std::initializer_list<std::string_view> everywhere = {
      "column \"touched\" of table \"album\": ON UPDATE current_timestamp() is not carried",
      "index \"ft_notes\" of table \"album\" is not carried: full-text indexes are kept only between MySQL databases",
      "trigger \"album_added\" of table \"album\" is not carried",
      "function \"shout\" is not carried",
      "spatial type \"point\" has no equal",
      "spatial type \"linestring\" has no equal",
  };

  {
    SCOPED_TRACE("into PostgreSQL");
    RunDir dir;
    const auto outcome = test::RunMigrationOutcome(dir.state(), mysqlConfig(source), pgConfig(pg));
    ASSERT_EQ(outcome.error, "");
    expectSaidOnce(outcome.warnings, everywhere);
    expectSaidOnce(outcome.warnings, {"default '0000-00-00' has no equivalent in postgres; left out",
                                      "default '0000-00-00 00:00:00' has no equivalent in postgres; left out",
                                      "default b'1000' has no equivalent in postgres; left out"});
    expectQueries([&](const std::string& q) { return pg.Scalar(q); },
                  {
                      {"SELECT spot || ' ' || path FROM album WHERE id = 1", "POINT(1 2) LINESTRING(0 0,1 1,2 3.5)"},
                      {"SELECT count(*) FROM artist WHERE name = 'QUEEN'", "1"},
                      {"SELECT count(*) FROM album WHERE gone", "1"},
                  });
    EXPECT_EQ(test::PgTry(pg.url(), "INSERT INTO album (id, artist_id, released, flags) VALUES (3, 1, '2000-01-01', "
                                    "'\\x0008')"),
              "");
    EXPECT_EQ(pg.Scalar("SELECT gone FROM album WHERE id = 3"), "f");
  }
  {
    SCOPED_TRACE("into SQLite");
    RunDir dir;
    const std::string file = dir.file("copy.db");
    const auto outcome = test::RunMigrationOutcome(dir.state(), mysqlConfig(source), sqliteConfig(file));
    ASSERT_EQ(outcome.error, "");
    expectSaidOnce(outcome.warnings, everywhere);
    expectQueries([&](const std::string& q) { return test::SqliteScalar(file, q); },
                  {
                      {"SELECT spot || ' ' || path FROM album WHERE id = 1", "POINT(1 2) LINESTRING(0 0,1 1,2 3.5)"},
                      {"SELECT count(*) FROM album WHERE flags = 8", "1"},
                      {"SELECT count(*) FROM artist WHERE name = 'QUEEN'", "1"},
                  });
    EXPECT_EQ(test::SqliteTry(file, "INSERT INTO album (id, artist_id) VALUES (3, 1)"), "");
    EXPECT_EQ(test::SqliteScalar(file, "SELECT flags || ' ' || gone || ' ' || released FROM album WHERE id = 3"),
              "8 0 0000-00-00");
  }
}

// PostgreSQL into MySQL and SQLite: a domain's CHECK holds on the column
// where it translates and is named where it does not; a foreign key rule
// MySQL refuses is left out with the key kept; a key the target refuses as
// written (an int referencing a bigint, in MySQL) is left out with the
// server's reason, and every other key is still created.
TEST(SchemaFidelity, PostgresDomainsAndRefusedKeysAcrossEngines) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  PgDatabase source;
  MyDatabase my;
  ASSERT_TRUE(source.error().empty() && my.error().empty()) << source.error() << my.error();
  source.Exec(R"(
    CREATE DOMAIN model_year AS integer CHECK (VALUE BETWEEN 1901 AND 2155);
    CREATE DOMAIN plate AS text CHECK (VALUE ~ '^[A-Z0-9]+$');
    CREATE TABLE person (id int PRIMARY KEY, name text);
    CREATE TABLE car (id int PRIMARY KEY, owner int NOT NULL REFERENCES person (id) ON DELETE SET NULL,
                      built model_year, plate plate);
    CREATE TABLE garage (id bigint PRIMARY KEY);
    CREATE TABLE bay (id int PRIMARY KEY, garage int REFERENCES garage (id));
    INSERT INTO person VALUES (1, 'Ann');
    INSERT INTO car VALUES (1, 1, 1999, 'AB12');
    INSERT INTO garage VALUES (7);
    INSERT INTO bay VALUES (1, 7);
  )");
  const std::initializer_list<std::string_view> everywhere = {
      "check constraint \"plate_check\" of domain \"plate\" (column \"plate\" of table \"car\") is left out"};

  {
    SCOPED_TRACE("into MySQL");
    RunDir dir;
    const auto outcome = test::RunMigrationOutcome(dir.state(), pgConfig(source), mysqlConfig(my));
    ASSERT_EQ(outcome.error, "");
    expectSaidOnce(outcome.warnings, everywhere);
    expectSaidOnce(outcome.warnings, {"foreign key \"car_owner_fkey\" of table \"car\": ON DELETE SET NULL is left out",
                                      "foreign key \"bay_garage_fkey\" of table \"bay\" could not be created"});
    EXPECT_NE(myTry(my, "INSERT INTO car VALUES (2, 1, 1000, 'X')"), "");  // the domain's range holds
    EXPECT_EQ(myTry(my, "INSERT INTO car VALUES (2, 1, 2000, 'x')"), "");
    EXPECT_EQ(my.Scalar("SELECT GROUP_CONCAT(CONSTRAINT_NAME) FROM information_schema.REFERENTIAL_CONSTRAINTS "
                        "WHERE CONSTRAINT_SCHEMA = DATABASE()"),
              "car_owner_fkey");
  }
  {
    SCOPED_TRACE("into SQLite");
    RunDir dir;
    const std::string file = dir.file("copy.db");
    const auto outcome = test::RunMigrationOutcome(dir.state(), pgConfig(source), sqliteConfig(file));
    ASSERT_EQ(outcome.error, "");
    expectSaidOnce(outcome.warnings, everywhere);
    EXPECT_NE(test::SqliteTry(file, "INSERT INTO car VALUES (2, 1, 1000, 'X')"), "");
    EXPECT_EQ(test::SqliteTry(file, "INSERT INTO car VALUES (2, 1, 2000, 'X')"), "");
  }
}

// SQLite into PostgreSQL: a NOCASE key stays one that admits 'alpha' once, in
// any case, with LIKE as on the source; a key that references it follows its
// case rules. A key PostgreSQL refuses as written (an integer referencing
// text) is left out with a warning; one the rows break fails the run.
TEST(SchemaFidelity, SqliteToPostgresCaseRulesAndKeys) {
  TAVRIN_REQUIRE_POSTGRES();
  RunDir dir;
  const std::string src = dir.file("src.db");
  test::Exec(src, R"(
    CREATE TABLE tag (label TEXT COLLATE NOCASE PRIMARY KEY, note TEXT);
    CREATE TABLE item (id INTEGER PRIMARY KEY, tag TEXT REFERENCES tag (label));
    CREATE TABLE code (code TEXT PRIMARY KEY);
    CREATE TABLE use (id INTEGER PRIMARY KEY, code INTEGER REFERENCES code (code));
    CREATE TRIGGER tag_touched AFTER UPDATE ON tag BEGIN UPDATE tag SET note = 'changed' WHERE label = NEW.label; END;
    INSERT INTO tag VALUES ('alpha', 'a'), ('Beta', 'b');
    INSERT INTO item VALUES (1, 'ALPHA'), (2, 'beta');
    INSERT INTO code VALUES ('7');
    INSERT INTO use VALUES (1, 7);
  )");
  {
    PgDatabase pg;
    ASSERT_TRUE(pg.error().empty()) << pg.error();
    const auto outcome = test::RunMigrationOutcome(dir.state(), sqliteConfig(src), pgConfig(pg));
    ASSERT_EQ(outcome.error, "");
    expectSaidOnce(outcome.warnings, {"trigger \"tag_touched\" of table \"tag\" is not carried",
                                      "foreign key \"fk_use_0\" of table \"use\" could not be created"});
    expectQueries([&](const std::string& q) { return pg.Scalar(q); },
                  {
                      {"SELECT count(*) FROM tag WHERE label = 'ALPHA'", "1"},
                      {"SELECT count(*) FROM tag WHERE label LIKE 'be%'", "1"},
                      {"SELECT count(*) FROM item JOIN tag ON tag.label = item.tag", "2"},
                      {"SELECT count(*) FROM pg_constraint WHERE conname = 'fk_item_0'", "1"},
                  });
    EXPECT_NE(test::PgTry(pg.url(), "INSERT INTO tag VALUES ('Alpha', 'again')"), "");
  }
  {
    // A target account that may not add the citext extension gets text that
    // compares with case, and is told so.
    PgDatabase pg;
    ASSERT_TRUE(pg.error().empty()) << pg.error();
    const std::string role = "tavrin_plain_" + std::to_string(::getpid());
    pg.Exec(fmt::format("CREATE ROLE {0} LOGIN; GRANT USAGE, CREATE ON SCHEMA public TO {0}", role));
    std::string url = pg.url();
    url.replace(url.find("://") + 3, url.find('@') - url.find("://") - 3, role);
    RunDir plain;
    const auto outcome =
        test::RunMigrationOutcome(plain.state(), sqliteConfig(src), {.type = "postgres", .dsn = url},
                                  {.tables = std::vector<std::string>{"tag"}});
    EXPECT_EQ(outcome.error, "");
    expectSaidOnce(outcome.warnings, {"case-insensitive columns are created as text, which compares with letter case: "
                                      "the citext extension could not be created"});
    EXPECT_EQ(pg.Scalar("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'tag'::regclass "
                        "AND attname = 'label'"),
              "text");
    pg.Exec(fmt::format("DROP OWNED BY {}", role));
    pg.Exec("DROP ROLE " + role);
  }
  {
    test::Exec(src, "INSERT INTO item VALUES (3, 'nowhere')");
    PgDatabase pg;
    ASSERT_TRUE(pg.error().empty()) << pg.error();
    const auto outcome = test::RunMigrationOutcome(dir.state(), sqliteConfig(src), pgConfig(pg));
    EXPECT_NE(outcome.error.find("create constraints for item"), std::string::npos) << outcome.error;
    EXPECT_NE(outcome.error.find("SQLSTATE 23503"), std::string::npos) << outcome.error;
  }
}

// Between SQLite files, triggers arrive after the rows (so they did not fire
// on them), columns keep their collations, and indexes on expressions or over
// part of the rows keep their statements.
TEST(SchemaFidelity, SqliteToSqliteKeepsTriggersCollationsAndIndexStatements) {
  RunDir dir;
  const std::string src = dir.file("src.db"), dst = dir.file("dst.db");
  test::Exec(src, R"(
    CREATE TABLE tag (label TEXT COLLATE NOCASE PRIMARY KEY, n INTEGER);
    CREATE TABLE log (msg TEXT);
    CREATE INDEX tag_lower ON tag (lower(label));
    CREATE UNIQUE INDEX tag_big ON tag (n) WHERE n > 10;
    CREATE TRIGGER tag_logged AFTER INSERT ON tag BEGIN INSERT INTO log VALUES ('added ' || NEW.label); END;
    INSERT INTO tag VALUES ('alpha', 1), ('beta', 20);
  )");
  const auto outcome = test::RunMigrationOutcome(dir.state(), sqliteConfig(src), sqliteConfig(dst));
  ASSERT_EQ(outcome.error, "");
  EXPECT_TRUE(outcome.warnings.empty()) << ::testing::PrintToString(outcome.warnings);
  EXPECT_EQ(test::SqliteScalar(dst, "SELECT group_concat(msg, ',') FROM log"), "added alpha,added beta");
  EXPECT_NE(test::SqliteTry(dst, "INSERT INTO tag VALUES ('ALPHA', 2)"), "");
  EXPECT_NE(test::SqliteTry(dst, "INSERT INTO tag VALUES ('gamma', 20)"), "");  // the partial unique index
  EXPECT_EQ(test::SqliteTry(dst, "INSERT INTO tag VALUES ('gamma', 3)"), "");
  EXPECT_EQ(test::SqliteScalar(dst, "SELECT count(*) FROM log"), "3");
  EXPECT_EQ(test::SqliteScalar(dst, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                                    "WHERE type = 'index' AND sql IS NOT NULL ORDER BY name)"),
            "tag_big,tag_lower");
}

// Between PostgreSQL databases the schema copy is pg_dump's: domains with
// their CHECKs, enum types, citext, functions, triggers (after the rows) and
// partial indexes all arrive.
TEST(SchemaFidelity, PostgresToPostgresKeepsEverythingThroughPgDump) {
  TAVRIN_REQUIRE_POSTGRES();
  if (!adapters::postgres::HasPgTools()) GTEST_SKIP() << "pg_dump and psql are not installed";
  PgDatabase source, target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  source.Exec(R"(
    CREATE EXTENSION citext;
    CREATE DOMAIN model_year AS integer CHECK (VALUE BETWEEN 1901 AND 2155);
    CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
    CREATE TABLE person (id int PRIMARY KEY, email citext UNIQUE, born model_year, feeling mood,
                         active boolean NOT NULL DEFAULT true);
    CREATE TABLE audit (n serial PRIMARY KEY, what text);
    CREATE FUNCTION person_added() RETURNS trigger LANGUAGE plpgsql AS
      $$ BEGIN INSERT INTO audit (what) VALUES ('added ' || NEW.id); RETURN NEW; END $$;
    CREATE TRIGGER person_audit AFTER INSERT ON person FOR EACH ROW EXECUTE FUNCTION person_added();
    CREATE UNIQUE INDEX person_active_email ON person (lower(email::text)) WHERE active;
    INSERT INTO person VALUES (1, 'Ann@x.org', 1980, 'happy', true), (2, 'bo@x.org', 1990, 'sad', false);
  )");
  RunDir dir;
  const auto outcome = test::RunMigrationOutcome(dir.state(), pgConfig(source), pgConfig(target));
  ASSERT_EQ(outcome.error, "");
  EXPECT_TRUE(outcome.warnings.empty()) << ::testing::PrintToString(outcome.warnings);
  expectQueries([&](const std::string& q) { return target.Scalar(q); },
                {
                    {"SELECT string_agg(what, ',' ORDER BY n) FROM audit", "added 1,added 2"},
                    {"SELECT count(*) FROM person WHERE email = 'ann@X.ORG'", "1"},
                    {"SELECT string_agg(id::text, ',' ORDER BY feeling) FROM person", "2,1"},
                });
  EXPECT_NE(test::PgTry(target.url(), "INSERT INTO person (id, born) VALUES (3, 1000)"), "");
  EXPECT_NE(test::PgTry(target.url(), "INSERT INTO person (id, email) VALUES (3, 'ANN@x.org')"), "");
  EXPECT_EQ(test::PgTry(target.url(), "INSERT INTO person (id, email) VALUES (3, 'cy@x.org')"), "");
  EXPECT_EQ(target.Scalar("SELECT count(*) FROM audit"), "3");
}

}  // namespace
}  // namespace tavrin::engine
