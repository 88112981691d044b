#include "adapters/types.h"

#include <gtest/gtest.h>

namespace tavrin::adapters {
namespace {

constexpr SqlEngine kS = SqlEngine::kSqlite, kP = SqlEngine::kPostgres, kM = SqlEngine::kMysql;

TEST(TypeTranslation, RendersEachDeclaredTypeForEachTarget) {
  struct Case {
    SqlEngine from;
    std::string_view declared;
    std::string_view sqlite, postgres, mysql;
  };
  const Case cases[] = {
      // SQLite, through its affinity rules: every integer is 64-bit, every float 8-byte.
      {kS, "INTEGER", "INTEGER", "bigint", "bigint"},
      {kS, "smallint unsigned", "INTEGER", "bigint", "bigint"},
      {kS, "UNSIGNED BIG INT", "INTEGER", "bigint", "bigint"},
      {kS, "intege", "INTEGER", "bigint", "bigint"},
      {kS, "NVARCHAR(20)", "VARCHAR(20)", "varchar(20)", "varchar(20)"},
      {kS, "NCHAR(3)", "CHAR(3)", "char(3)", "char(3)"},
      {kS, "text nocase", "TEXT", "text", "longtext"},
      {kS, "CLOB", "TEXT", "text", "longtext"},
      {kS, "REAL", "REAL", "double precision", "double"},
      {kS, "FLOAT", "REAL", "double precision", "double"},
      {kS, "DOUBLE PRECISION", "REAL", "double precision", "double"},
      {kS, "NUMERIC(10,2)", "NUMERIC(10,2)", "numeric(10,2)", "decimal(10,2)"},
      {kS, "DECIMAL", "NUMERIC", "numeric", "decimal(65,30)"},
      {kS, "BOOLEAN", "BOOLEAN", "boolean", "tinyint(1)"},
      {kS, "DATE", "DATE", "date", "date"},
      {kS, "DATETIME", "TIMESTAMP", "timestamp", "datetime(6)"},
      {kS, "BLOB", "BLOB", "bytea", "longblob"},
      {kS, "", "TEXT", "text", "longtext"},
      {kS, "auto_increment", "TEXT", "text", "longtext"},
      {kS, "JSON", "TEXT", "json", "json"},
      // PostgreSQL, as its catalog prints types.
      {kP, "integer", "INTEGER", "integer", "int"},
      {kP, "smallint", "INTEGER", "smallint", "smallint"},
      {kP, "numeric(12,4)", "NUMERIC(12,4)", "numeric(12,4)", "decimal(12,4)"},
      {kP, "numeric", "NUMERIC", "numeric", "decimal(65,30)"},
      {kP, "real", "REAL", "real", "float"},
      {kP, "character varying(255)", "VARCHAR(255)", "varchar(255)", "varchar(255)"},
      {kP, "character(20)", "CHAR(20)", "char(20)", "char(20)"},
      {kP, "timestamp with time zone", "TIMESTAMP WITH TIME ZONE", "timestamptz", "datetime(6)"},
      {kP, "timestamp(3) without time zone", "TIMESTAMP", "timestamp(3)", "datetime(3)"},
      {kP, "time without time zone", "TIME", "time", "time(6)"},
      {kP, "interval", "TEXT", "interval", "varchar(64)"},
      {kP, "jsonb", "TEXT", "jsonb", "json"},
      {kP, "uuid", "UUID", "uuid", "char(36)"},
      {kP, "text[]", "TEXT", "text", "json"},
      {kP, "bytea", "BLOB", "bytea", "longblob"},
      {kP, "tsvector", "TEXT", "text", "longtext"},
      // MySQL.
      {kM, "tinyint(1)", "BOOLEAN", "boolean", "tinyint(1)"},
      {kM, "int(10) unsigned", "INTEGER", "bigint", "int unsigned"},
      {kM, "bigint(20) unsigned", "INTEGER", "numeric(20,0)", "bigint unsigned"},
      {kM, "mediumint", "INTEGER", "integer", "mediumint"},
      {kM, "float", "REAL", "real", "float"},
      {kM, "datetime(6)", "TIMESTAMP", "timestamp(6)", "datetime(6)"},
      {kM, "datetime", "TIMESTAMP", "timestamp(0)", "datetime(0)"},
      {kM, "enum('a','it''s')", "TEXT", "text", "enum('a','it''s')"},
      {kM, "varbinary(16)", "BLOB", "bytea", "varbinary(16)"},
      {kM, "year", "INTEGER", "smallint", "smallint"},
      {kM, "json", "TEXT", "jsonb", "json"},
      {kM, "text", "TEXT", "text", "longtext"},
      {kM, "tinytext", "TEXT", "text", "longtext"},
      {kM, "set('x','y')", "TEXT", "text", "longtext"},
      {kM, "bit(1)", "BOOLEAN", "boolean", "tinyint(1)"},
      {kM, "bit(16)", "INTEGER", "bytea", "longblob"},
      {kM, "point", "TEXT", "text", "point"},
      {kP, "citext", "TEXT", "citext", "longtext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(EngineName(c.from)) + " " + std::string(c.declared));
    const ColumnType t = ParseType(c.from, c.declared);
    EXPECT_EQ(RenderType(kS, t), c.sqlite);
    EXPECT_EQ(RenderType(kP, t), c.postgres);
    EXPECT_EQ(RenderType(kM, t), c.mysql);
  }
}

// The type name alone says nothing about a user-defined type. These columns carry what the
// source's catalog supplied: labels make the column an enum, and a base type is parsed in place of
// the domain's name.
TEST(TypeTranslation, ReadsEnumsAndDomainsFromTheColumn) {
  ColumnDef mood{.name = "mood", .type = "mood"};
  mood.enum_labels = {"sad", "ok"};
  EXPECT_EQ(ParseColumnType(kP, mood).family, TypeFamily::kEnum);
  EXPECT_EQ(RenderType(kM, ParseColumnType(kP, mood)), "enum('sad','ok')");

  ColumnDef price{.name = "price", .type = "money_amount"};
  price.base_type = "numeric(8,2)";
  EXPECT_EQ(RenderType(kS, ParseColumnType(kP, price)), "NUMERIC(8,2)");
  // Unknown without a base type.
  EXPECT_EQ(ParseColumnType(kP, ColumnDef{.name = "x", .type = "geometry"}).family, TypeFamily::kUnknown);
}

// A default is judged together with its column's type, so both are parsed in the source engine's
// rules before rendering.
TEST(DefaultTranslation, CarriesLiteralsAndKnownExpressions) {
  struct Case {
    SqlEngine from;
    std::string_view type, def;
    SqlEngine to;
    // Empty when the target has no equivalent and RenderDefault must return nothing.
    std::optional<std::string_view> want;
  };
  // The same expression can end differently by column type: strftime('%s','now') is
  // CURRENT_TIMESTAMP on a DATETIME column but an epoch count on an INTEGER one, and 0 turns into
  // '0' on TEXT while DATETIME refuses it. Casts are peeled off first, so ('now'::text)::date
  // reads as the current date. Backslashes are doubled once more by C++: the row with 'a\\b' holds
  // the SQL text 'a\b', and MySQL's wanted text has two backslashes.
  const Case cases[] = {
      {kS, "BOOLEAN", "1", kP, "true"},
      {kS, "BOOLEAN", "'f'", kP, "false"},
      {kP, "boolean", "true", kS, "1"},
      {kS, "TEXT", "\"\"", kP, "''"},
      {kS, "TEXT", "0", kP, "'0'"},
      {kS, "INTEGER", "(-1)", kP, "-1"},
      {kS, "NUMERIC(10,2)", "'0.00'", kP, "0.00"},
      {kS, "DATETIME", "0", kP, std::nullopt},
      {kS, "DATETIME", "''", kP, std::nullopt},
      {kS, "DATETIME", "'2020-01-01 00:00:00'", kP, "'2020-01-01 00:00:00'"},
      {kS, "DATETIME", "CURRENT_TIMESTAMP", kP, "CURRENT_TIMESTAMP"},
      {kS, "DATETIME", "CURRENT_TIMESTAMP", kM, "CURRENT_TIMESTAMP(6)"},
      {kS, "DATETIME", "(datetime('now'))", kP, "CURRENT_TIMESTAMP"},
      {kS, "DATETIME", "strftime('%s','now')", kP, "CURRENT_TIMESTAMP"},
      {kS, "INTEGER", "strftime('%s','now')", kP, "(EXTRACT(EPOCH FROM CURRENT_TIMESTAMP)::bigint)"},
      {kS, "INTEGER", "strftime('%s','now')", kM, "(unix_timestamp())"},
      {kS, "TEXT", "CURRENT_TIMESTAMP", kP,
       "(to_char(CURRENT_TIMESTAMP AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'))"},
      {kS, "DATE", "(date('now'))", kM, "(curdate())"},
      {kS, "TEXT", "(lower(hex(randomblob(16))))", kP, std::nullopt},
      {kS, "BLOB", "X'00FF'", kP, "'\\x00ff'"},
      {kP, "character varying(10)", "'new'::character varying", kS, "'new'"},
      {kP, "text", "'it''s'::text", kM, "'it''s'"},
      {kP, "text", "'a\\b'::text", kM, "'a\\\\b'"},
      {kP, "timestamp without time zone", "now()", kS, "CURRENT_TIMESTAMP"},
      {kP, "timestamp with time zone", "CURRENT_TIMESTAMP", kM, "CURRENT_TIMESTAMP(6)"},
      {kP, "uuid", "gen_random_uuid()", kM, "(uuid())"},
      {kP, "uuid", "gen_random_uuid()", kS, std::nullopt},
      {kP, "numeric(10,2)", "0.00", kS, "0.00"},
      {kP, "integer", "(0)::integer", kM, "0"},
      {kP, "date", "('now'::text)::date", kS, "CURRENT_DATE"},
      {kM, "int", "NULL", kP, "NULL"},
      {kM, "datetime", "current_timestamp()", kP, "CURRENT_TIMESTAMP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(EngineName(c.from)) + " " + std::string(c.type) + " DEFAULT " + std::string(c.def) +
                 " -> " + std::string(EngineName(c.to)));
    auto got = RenderDefault(c.to, ParseType(c.from, c.type), ParseDefault(c.from, c.def));
    if (c.want) {
      // The assertion must come before the dereference, which is undefined on an empty optional.
      // It also leaves the test at the first missing value, so later rows do not run.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      // The streamed value is evaluated only when the expectation fails, that is when there is a
      // value to print.
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

// The kept texts are forms SQLite's DEFAULT clause takes directly, including a bare name and a
// double-quoted string. Wrapping them would change the declared text for no gain.
TEST(DefaultTranslation, SqliteDefaultsThatNeedParentheses) {
  for (std::string_view kept : {"0", "-1", "'x'", "\"\"", "NULL", "CURRENT_TIMESTAMP", "X'00'", "abc", "(1 + 1)",
                                "(strftime('%s','now'))"})
    EXPECT_EQ(SqliteDefault(kept), kept);
  EXPECT_EQ(SqliteDefault("strftime('%s','now')"), "(strftime('%s','now'))");
  // Beginning with "(" and ending with ")" is not enough to count as parenthesised: here the first
  // parenthesis closes after the 1, so the whole still needs a pair around it.
  EXPECT_EQ(SqliteDefault("(1) + (2)"), "((1) + (2))");
}

// An expression is carried whole or not at all. One unsupported part, such as a function call,
// arithmetic, an array subscript or a regular expression match, makes the result empty, because
// half a condition would enforce a different rule.
TEST(CheckTranslation, CarriesPlainConditionsWithCastsStripped) {
  struct Case {
    SqlEngine from, to;
    std::string_view expr;
    std::optional<std::string_view> want;
  };
  // PostgreSQL's catalog prints IN as = ANY (ARRAY[...]), NOT IN as <> ALL (ARRAY[...]) and LIKE
  // as ~~, so these are turned back into the common forms. Removing a cast leaves the parentheses
  // around its operand: (price > (0)::numeric) becomes ("price" > (0)). The minus in "<> -1" is a
  // sign and passes, while the product in "price * qty" is refused.
  const Case cases[] = {
      {kS, kP, "price >= 0", "\"price\" >= 0"},
      {kS, kM, "price >= 0 AND qty BETWEEN 1 AND 10", "`price` >= 0 AND `qty` BETWEEN 1 AND 10"},
      {kS, kP, "status IN ('a', 'b') OR status IS NULL", "\"status\" IN ('a', 'b') OR \"status\" IS NULL"},
      {kS, kP, "\"Name\" LIKE 'A%'", "\"Name\" LIKE 'A%'"},
      {kS, kP, "[qty] <> -1", "\"qty\" <> -1"},
      {kS, kP, "a == 1", "\"a\" = 1"},
      {kS, kP, "length(name) > 0", std::nullopt},
      {kS, kP, "price * qty > 0", std::nullopt},
      {kS, kP, "typeof(x) = 'integer'", std::nullopt},
      {kP, kS, "((continent)::text = ANY ((ARRAY['Asia'::character varying, 'Europe'::character varying])::text[]))",
       "((\"continent\") IN ('Asia', 'Europe'))"},
      {kP, kS, "(price > (0)::numeric)", "(\"price\" > (0))"},
      {kP, kM, "((code)::text ~~ 'X%'::text)", "((`code`) LIKE 'X%')"},
      {kP, kS, "((kind)::text <> ALL ((ARRAY['x'::character varying])::text[]))", "((\"kind\") NOT IN ('x'))"},
      {kP, kS, "(created_at > '2000-01-01 00:00:00'::timestamp without time zone)",
       "(\"created_at\" > '2000-01-01 00:00:00')"},
      {kP, kS, "(tags[1] IS NOT NULL)", std::nullopt},
      {kP, kS, "(CAST(a AS integer) > 1)", "((\"a\") > 1)"},
      {kP, kS, "(name ~ '^[a-z]+$'::text)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr));
    auto got = TranslateCheck(c.from, c.to, c.expr);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

// A SQLite table shared by two tests, with parts that cross engines and parts that do not: a 0
// default on a DATETIME column, a column without a type, and a check that calls a function. It is
// built afresh on each call, so no test sees another's changes.
TableSchema shop() {
  TableSchema t{.name = "orders"};
  t.columns = {
      {.name = "id", .type = "INTEGER", .nullable = false, .primary_key = true},
      {.name = "placed", .type = "DATETIME", .nullable = true, .default_value = "0"},
      {.name = "stamp", .type = "INTEGER", .nullable = true, .default_value = "strftime('%s','now')"},
      {.name = "note", .type = "", .nullable = true},
      {.name = "price", .type = "NUMERIC(10,2)", .nullable = false},
  };
  t.checks = {{"orders_price", "price >= 0"}, {"orders_note", "length(note) < 10"}};
  return t;
}

// What cannot be carried is left out of the schema and reported, while the rest of the table still
// translates.
TEST(TableTranslation, SqliteToPostgres) {
  const TableTranslation tr = TranslateTable(shop(), kS, kP);
  const auto& c = tr.schema.columns;
  EXPECT_EQ(c[0].type, "bigserial");  // the rowid key stays an auto-increment key
  EXPECT_TRUE(c[0].auto_increment);
  EXPECT_EQ(c[1].type, "timestamp");
  // The 0 that SQLite accepts on a DATETIME column is no timestamp for PostgreSQL, so the column
  // arrives without a default.
  EXPECT_FALSE(c[1].default_value.has_value());
  EXPECT_EQ(c[2].default_value.value_or(""), "(EXTRACT(EPOCH FROM CURRENT_TIMESTAMP)::bigint)");
  EXPECT_EQ(c[3].type, "text");
  EXPECT_EQ(c[4].type, "numeric(10,2)");
  // Asserted, not just expected, because the next line indexes the vector.
  ASSERT_EQ(tr.schema.checks.size(), 1u);
  EXPECT_EQ(tr.schema.checks[0].expression, "\"price\" >= 0");
  // One warning each: the dropped default, the column without a type, the dropped check.
  ASSERT_EQ(tr.warnings.size(), 3u);
  // Warnings follow the columns in table order and then the checks, so the indexes here depend on
  // the order in shop(). Matching only the quoted name leaves the wording free to change.
  EXPECT_NE(tr.warnings[0].find("\"placed\""), std::string::npos);
  EXPECT_NE(tr.warnings[1].find("\"note\""), std::string::npos);
  EXPECT_NE(tr.warnings[2].find("\"orders_note\""), std::string::npos);
}

// With equal engines the texts bypass the family rendering. The 0 default and the length() check,
// both dropped on the way to PostgreSQL, survive here, and DATETIME is not respelled as TIMESTAMP.
TEST(TableTranslation, SameEngineKeepsDeclaredTexts) {
  const TableTranslation tr = TranslateTable(shop(), kS, kS);
  EXPECT_TRUE(tr.warnings.empty());
  EXPECT_EQ(tr.schema.columns[1].type, "DATETIME");
  EXPECT_EQ(tr.schema.columns[1].default_value.value_or(""), "0");
  // The expression default regains the parentheses SQLite's catalog leaves out.
  EXPECT_EQ(tr.schema.columns[2].default_value.value_or(""), "(strftime('%s','now'))");
  EXPECT_EQ(tr.schema.checks.size(), 2u);
  EXPECT_FALSE(tr.schema.columns[0].auto_increment);  // no AUTOINCREMENT keyword in the source

  TableSchema pg{.name = "users"};
  // Even within one engine a sequence key is not copied literally. The default names a sequence of
  // the source table, whereas serial makes the new table create and own one, so the type changes
  // and the default must disappear.
  pg.columns = {{.name = "id", .type = "integer", .primary_key = true,
                 .default_value = "nextval('users_id_seq'::regclass)"},
                {.name = "tags", .type = "text[]", .nullable = true, .default_value = "'{}'::text[]"}};
  const TableTranslation same = TranslateTable(pg, kP, kP);
  EXPECT_EQ(same.schema.columns[0].type, "serial");
  EXPECT_FALSE(same.schema.columns[0].default_value.has_value());
  EXPECT_EQ(same.schema.columns[1].type, "text[]");
  EXPECT_EQ(same.schema.columns[1].default_value.value_or(""), "'{}'::text[]");
}

// One PostgreSQL table goes to both other engines. It holds a key fed by a sequence, an enum, and
// a sequence on a column that is not the key, so the targets' different abilities show side by
// side.
TEST(TableTranslation, AutoIncrementAndEnumsAcrossEngines) {
  TableSchema pg{.name = "films"};
  pg.columns = {{.name = "id", .type = "integer", .primary_key = true,
                 .default_value = "nextval('films_id_seq'::regclass)"},
                {.name = "rating", .type = "mpaa_rating", .nullable = true, .default_value = "'G'::mpaa_rating"},
                {.name = "n", .type = "bigint", .nullable = true, .default_value = "nextval('n_seq'::regclass)"}};
  pg.columns[1].enum_labels = {"G", "PG"};

  const TableTranslation lite = TranslateTable(pg, kP, kS);
  // SQLite allows AUTOINCREMENT only on a column declared exactly INTEGER PRIMARY KEY, so the
  // spelling matters here beyond its affinity.
  EXPECT_EQ(lite.schema.columns[0].type, "INTEGER");
  EXPECT_TRUE(lite.schema.columns[0].auto_increment);
  EXPECT_FALSE(lite.schema.columns[0].default_value.has_value());
  EXPECT_EQ(lite.schema.columns[1].type, "TEXT");
  EXPECT_EQ(lite.schema.columns[1].default_value.value_or(""), "'G'");
  // SQLite has no enum type, so the labels live on as a generated check although the source table
  // had none. A NULL rating still passes, since a CHECK that evaluates to NULL does not fail.
  ASSERT_EQ(lite.schema.checks.size(), 1u);
  EXPECT_EQ(lite.schema.checks[0].expression, "\"rating\" IN ('G', 'PG')");
  // A sequence on a column that is not the key cannot stay one in SQLite.
  EXPECT_FALSE(lite.schema.columns[2].auto_increment);
  // Exactly one warning: turning the enum into text plus a check, and dropping the cast from its
  // default, count as carried. The message prints the warnings because a bare count would not show
  // which one was unexpected.
  ASSERT_EQ(lite.warnings.size(), 1u) << ::testing::PrintToString(lite.warnings);
  EXPECT_NE(lite.warnings[0].find("\"n\""), std::string::npos);

  const TableTranslation my = TranslateTable(pg, kP, kM);
  EXPECT_EQ(my.schema.columns[1].type, "enum('G','PG')");
  // MySQL enforces the labels through its own enum type, so no check is added.
  EXPECT_TRUE(my.schema.checks.empty());
  EXPECT_TRUE(my.schema.columns[0].auto_increment);
}

// What a translation carries and what it says it leaves out, in one table of
// sources: each warning once, and nothing left out without one.
TEST(TableTranslation, SaysWhatIsNotCarriedAndCarriesWhatTranslates) {
  TableSchema my{.name = "album"};
  my.columns = {
      {.name = "id", .type = "int(11)", .primary_key = true},
      {.name = "released", .type = "date", .default_value = "'0000-00-00'"},
      {.name = "seen", .type = "datetime", .nullable = true, .default_value = "'0000-00-00 00:00:00'"},
      {.name = "leap", .type = "date", .nullable = true, .default_value = "'2024-02-29'"},
      {.name = "flags", .type = "bit(8)", .default_value = "b'101'"},
      {.name = "gone", .type = "bit(1)", .default_value = "b'0'"},
      {.name = "touched", .type = "timestamp", .default_value = "current_timestamp()"},
      {.name = "country", .type = "varchar(40)", .nullable = true},
      {.name = "code", .type = "varchar(10)", .nullable = true},
      {.name = "spot", .type = "point"},
  };
  my.columns[6].on_update = "current_timestamp()";
  my.columns[7].collation = "utf8mb3_general_ci";
  my.columns[8].collation = "utf8mb4_bin";
  my.indexes = {{.name = "ft_notes", .columns = {"country"}, .kind = "fulltext"},
                {.name = "sp_spot", .columns = {"spot"}, .kind = "spatial"},
                {.name = "ix_code", .columns = {"code"}}};

  auto column = [](const TableSchema& t, std::string_view name) -> const ColumnDef& {
    for (const auto& c : t.columns)
      if (c.name == name) return c;
    ADD_FAILURE() << name;
    return t.columns.front();
  };
  auto expectWarnings = [](const TableTranslation& tr, std::vector<std::string> want) {
    EXPECT_EQ(tr.warnings, want);
  };

  const TableTranslation pg = TranslateTable(my, kM, kP);
  expectWarnings(pg, {
      "column \"released\" of table \"album\": default '0000-00-00' has no equivalent in postgres; left out",
      "column \"seen\" of table \"album\": default '0000-00-00 00:00:00' has no equivalent in postgres; left out",
      "column \"flags\" of table \"album\": default b'101' has no equivalent in postgres; left out",
      "column \"touched\" of table \"album\": ON UPDATE current_timestamp() is not carried: postgres has no such "
      "clause",
      "column \"spot\" of table \"album\": spatial type \"point\" has no equal in postgres; created as text holding "
      "each value's WKT",
      "index \"ft_notes\" of table \"album\" is not carried: full-text indexes are kept only between MySQL databases",
      "index \"sp_spot\" of table \"album\" is not carried: spatial indexes are kept only between MySQL databases",
  });
  EXPECT_EQ(column(pg.schema, "leap").default_value.value_or(""), "'2024-02-29'");
  EXPECT_EQ(column(pg.schema, "gone").default_value.value_or(""), "false");
  EXPECT_EQ(column(pg.schema, "country").type, "citext");
  EXPECT_EQ(column(pg.schema, "code").type, "varchar(10)");
  ASSERT_EQ(pg.schema.indexes.size(), 1u);
  ASSERT_EQ(pg.schema.checks.size(), 1u);  // citext's length
  EXPECT_EQ(pg.schema.checks[0].expression, "char_length(\"country\") <= 40");

  const TableTranslation lite = TranslateTable(my, kM, kS);
  EXPECT_EQ(column(lite.schema, "flags").type, "INTEGER");
  EXPECT_EQ(column(lite.schema, "flags").default_value.value_or(""), "5");
  EXPECT_EQ(column(lite.schema, "released").default_value.value_or(""), "'0000-00-00'");
  EXPECT_EQ(column(lite.schema, "country").collation, "NOCASE");
  EXPECT_EQ(column(lite.schema, "code").collation, "");

  // Into MySQL from elsewhere, text keeps its case rules whatever the database's default.
  TableSchema lite_src{.name = "tags"};
  lite_src.columns = {{.name = "label", .type = "TEXT", .primary_key = true, .collation = "NOCASE"},
                      {.name = "note", .type = "TEXT", .nullable = true}};
  const TableTranslation into_my = TranslateTable(lite_src, kS, kM);
  EXPECT_EQ(column(into_my.schema, "label").collation, "utf8mb4_unicode_ci");
  EXPECT_EQ(column(into_my.schema, "note").collation, "utf8mb4_bin");
  EXPECT_EQ(column(TranslateTable(lite_src, kS, kP).schema, "label").type, "citext");
  EXPECT_EQ(column(TranslateTable(lite_src, kS, kS).schema, "label").collation, "NOCASE");

  // A PostgreSQL domain's CHECK becomes the column's where it translates; a
  // foreign key's rule MySQL refuses is left out, the key kept.
  TableSchema pg_src{.name = "car"};
  pg_src.columns = {{.name = "id", .type = "integer", .primary_key = true},
                    {.name = "yr", .type = "year", .nullable = true, .base_type = "integer"},
                    {.name = "plate", .type = "plate_t", .nullable = true, .base_type = "text"},
                    {.name = "owner", .type = "integer"}};
  pg_src.columns[1].domain_checks = {{"year_check", "(((VALUE >= 1901) AND (VALUE <= 2155)))"}};
  pg_src.columns[2].domain_checks = {{"plate_check", "((VALUE ~ '^[A-Z]+$'::text))"}};
  pg_src.foreign_keys = {{.name = "car_owner", .columns = {"owner"}, .ref_table = "person", .ref_columns = {"id"},
                          .on_delete = "SET NULL", .on_update = "SET DEFAULT"}};
  const TableTranslation car = TranslateTable(pg_src, kP, kM);
  ASSERT_EQ(car.schema.checks.size(), 1u);
  EXPECT_EQ(car.schema.checks[0].name, "car_yr_year_check");
  EXPECT_EQ(car.schema.checks[0].expression, "(((`yr` >= 1901) AND (`yr` <= 2155)))");
  ASSERT_EQ(car.schema.foreign_keys.size(), 1u);
  EXPECT_EQ(car.schema.foreign_keys[0].on_delete, "");
  EXPECT_EQ(car.schema.foreign_keys[0].on_update, "");
  ASSERT_EQ(car.warnings.size(), 3u) << ::testing::PrintToString(car.warnings);
  EXPECT_EQ(car.warnings[0],
            "check constraint \"plate_check\" of domain \"plate_t\" (column \"plate\" of table \"car\") is left "
            "out: ((VALUE ~ '^[A-Z]+$'::text)) cannot be written for mysql");
  EXPECT_NE(car.warnings[1].find("foreign key \"car_owner\" of table \"car\": ON DELETE SET NULL is left out"),
            std::string::npos);
  EXPECT_NE(car.warnings[2].find("ON UPDATE SET DEFAULT is left out"), std::string::npos);
  // PostgreSQL and SQLite take both rules as they are.
  EXPECT_EQ(TranslateTable(pg_src, kP, kS).schema.foreign_keys[0].on_delete, "SET NULL");
}

}  // namespace
}  // namespace tavrin::adapters
