#include "engine/value_rules.h"

#include <limits>

#include <gtest/gtest.h>

namespace tavrin::engine {
namespace {

using adapters::Value;

// With `keyed`, an int primary key goes in front of the tested column, which is what lets a
// failure name the row as key (id) = (7). The tested column is last either way, and page() relies
// on that.
adapters::TableSchema table(std::string type, bool nullable, bool keyed = true) {
  adapters::TableSchema t;
  t.name = "events";
  if (keyed) t.columns.push_back({.name = "id", .type = "int", .nullable = false, .primary_key = true});
  // `type` is spelled as the source engine declares it, for example "bigint(20) unsigned" for
  // MySQL, because the rules are chosen from the source's schema.
  t.columns.push_back({.name = "v", .type = std::move(type), .nullable = nullable});
  return t;
}

// Builds a one-row batch whose columns carry the schema's names in the schema's order, so that a
// rule's column name can be found in it.
adapters::Batch page(const adapters::TableSchema& t, Value v) {
  adapters::Batch b;
  for (const auto& c : t.columns) b.columns.push_back(c.name);
  // The columns must be named before this call: the row it returns has one cell for each of them.
  auto row = b.AppendRow();
  // Two cells mean a keyed table, and 7 is the key value the expected messages quote. A keyless
  // row has one cell, which belongs to the tested value.
  if (row.size() == 2) row[0] = Value::Int(7);
  // Index 1 in a keyed row, index 0 in a keyless one.
  row[row.size() - 1] = std::move(v);
  return b;
}

TEST(ValueRules, EachValueIsKeptChangedOrRefused) {
  struct Case {
    const char* name;
    const char* source;
    const char* target;
    const char* type;
    bool nullable;
    Value in;
    Value out;            // what the page holds afterwards (when not refused)
    int64_t changed;      // values counted as written other than as read
    const char* refused;  // part of the failure, or nullptr
  };
  const Value kNull = Value::MakeNull();
  const std::vector<Case> cases = {
      {"zero date, nullable", "mysql", "postgres", "date", true, Value::Text("0000-00-00"), kNull, 1, nullptr},
      {"zero month", "mysql", "postgres", "datetime", true, Value::Text("2026-00-05 10:00:00"), kNull, 1, nullptr},
      {"zero date, not null", "mysql", "postgres", "date", false, Value::Text("0000-00-00"), {}, 0,
       "table \"events\", column \"v\", key (id) = (7): the zero date \"0000-00-00\" has no equal"},
      {"zero date into SQLite stays", "mysql", "sqlite", "date", false, Value::Text("0000-00-00"),
       Value::Text("0000-00-00"), 0, nullptr},
      {"zero date into MySQL stays", "mysql", "mysql", "date", false, Value::Text("0000-00-00"),
       Value::Text("0000-00-00"), 0, nullptr},
      {"infinity into SQLite", "postgres", "sqlite", "timestamp", true, Value::Text("infinity"),
       Value::Text("infinity"), 1, nullptr},
      {"infinity into MySQL", "postgres", "mysql", "date", true, Value::Text("-infinity"), {}, 0,
       "\"-infinity\" has no equal"},
      {"NUL into PostgreSQL", "sqlite", "postgres", "text", true, Value::Text(std::string("a\0b", 3)), {}, 0,
       "text holding a NUL character cannot be written into PostgreSQL"},
      {"bytes not UTF-8 into PostgreSQL", "mysql", "postgres", "varchar(10)", true, Value::MakeBytes("a\xff"), {}, 0,
       "text that is not UTF-8 (byte 0xff at offset 1)"},
      {"JSON NUL escape", "mongodb", "postgres", "jsonb", true, Value::Text(R"({"a":"x\u0000"})"), {}, 0,
       "JSON holding a NUL character"},
      {"escaped backslash before u0000", "mongodb", "postgres", "jsonb", true, Value::Text(R"({"a":"\\u0000"})"),
       Value::Text(R"({"a":"\\u0000"})"), 0, nullptr},
      {"NUL into bytea", "sqlite", "postgres", "blob", true, Value::MakeBytes(std::string("a\0b", 3)),
       Value::MakeBytes(std::string("a\0b", 3)), 0, nullptr},
      {"SQLite text not UTF-8 into MySQL", "sqlite", "mysql", "text", true, Value::Text("\xc3("), {}, 0,
       "cannot be written into a utf8mb4 column"},
      {"array into MySQL json", "postgres", "mysql", "integer[]", true, Value::Text("{1,NULL}"),
       Value::Text("[1,null]"), 0, nullptr},
      {"valid text passes", "sqlite", "postgres", "text", true, Value::Text("größe ✓"), Value::Text("größe ✓"), 0,
       nullptr},
      {"MySQL TIME of a day's end", "mysql", "postgres", "time(6)", true, Value::Text("24:00:00.000000"),
       Value::Text("24:00:00.000000"), 0, nullptr},
      {"MySQL TIME past a day", "mysql", "postgres", "time", true, Value::Text("24:00:01"), {}, 0,
       "the time \"24:00:01\" is not a time of day"},
      {"negative MySQL TIME", "mysql", "postgres", "time", true, Value::Text("-00:00:01"), {}, 0,
       "the time \"-00:00:01\" is not a time of day"},
      {"long MySQL TIME into SQLite stays", "mysql", "sqlite", "time", true, Value::Text("838:59:59"),
       Value::Text("838:59:59"), 0, nullptr},
      {"unsigned above the signed range into SQLite", "mysql", "sqlite", "bigint(20) unsigned", true,
       Value::Uint(9223372036854775808ULL), {}, 0, "the unsigned integer 9223372036854775808 is above the signed"},
      {"numeric into decimal(65,30)", "postgres", "mysql", "numeric", true,
       Value::Text("-12345678901234567890123456789012345.123456789012345678901234567890"),
       Value::Text("-12345678901234567890123456789012345.123456789012345678901234567890"), 0, nullptr},
      {"numeric past 30 digits after the point", "postgres", "mysql", "numeric", true,
       Value::Text("0.1234567890123456789012345678901"), {}, 0,
       "has 31 digits after the point, and the MySQL decimal column holds 30"},
      {"numeric past 35 digits before the point", "postgres", "mysql", "numeric", true,
       Value::Text("123456789012345678901234567890123456"), {}, 0,
       "has 36 digits before the point, and the MySQL decimal column holds 35"},
      {"numeric(40,35) past 30 digits after the point", "postgres", "mysql", "numeric(40,35)", true,
       Value::Text("1.00000000000000000000000000000001000"), {}, 0, "has 32 digits after the point"},
      {"NaN into a MySQL decimal", "postgres", "mysql", "numeric", true, Value::Text("NaN"), {}, 0,
       "the number \"NaN\" has no equal in a MySQL decimal"},
      {"Infinity into a MySQL decimal", "postgres", "mysql", "numeric(10,2)", true, Value::Text("Infinity"), {}, 0,
       "the number \"Infinity\" has no equal in a MySQL decimal"},
      {"NaN into a MySQL double", "postgres", "mysql", "double precision", true,
       Value::Float64(std::numeric_limits<double>::quiet_NaN()), {}, 0, "nan has no equal in a MySQL float"},
      {"-Infinity into a MySQL float", "postgres", "mysql", "real", true,
       Value::Float32(-std::numeric_limits<float>::infinity()), {}, 0, "-inf has no equal in a MySQL float"},
      {"a finite float into MySQL", "postgres", "mysql", "real", true, Value::Float32(0.05F), Value::Float32(0.05F), 0,
       nullptr},
      {"numeric(10,2) that fits", "postgres", "mysql", "numeric(10,2)", true, Value::Text("-12345678.90"),
       Value::Text("-12345678.90"), 0, nullptr},
      {"a number in a SQLite date column into MySQL", "sqlite", "mysql", "datetime", true, Value::Int(20240102), {},
       0, "the number 20240102 is not a date"},
      {"a date text in a SQLite date column into MySQL", "sqlite", "mysql", "date", true, Value::Text("2024-01-02"),
       Value::Text("2024-01-02"), 0, nullptr},
      {"unsigned within the signed range into SQLite", "mysql", "sqlite", "bigint unsigned", true,
       Value::Uint(9223372036854775807ULL), Value::Uint(9223372036854775807ULL), 0, nullptr},
      {"decimal a double holds into SQLite", "postgres", "sqlite", "numeric(10,2)", true, Value::Text("12.50"),
       Value::Text("12.50"), 0, nullptr},
      {"whole decimal into SQLite as an integer", "postgres", "sqlite", "numeric(20,1)", true,
       Value::Text("123456789012345678.0"), Value::Int(123456789012345678), 0, nullptr},
      {"decimal past a double into SQLite", "mysql", "sqlite", "decimal(30,10)", true,
       Value::Text("12345678901234567890.1234567890"), {}, 0,
       "the decimal \"12345678901234567890.1234567890\" has more digits than SQLite keeps"},
      {"decimal's 20th digit into SQLite", "postgres", "sqlite", "numeric", true,
       Value::Text("0.12345678901234567891"), {}, 0, "has more digits than SQLite keeps"},
      {"NaN into SQLite stays text", "postgres", "sqlite", "numeric", true, Value::Text("NaN"), Value::Text("NaN"), 0,
       nullptr},
      {"NaN float into SQLite as text", "postgres", "sqlite", "double precision", true,
       Value::Float64(std::numeric_limits<double>::quiet_NaN()), Value::Text("NaN"), 1, nullptr},
      {"infinite float into SQLite stays", "postgres", "sqlite", "real", true,
       Value::Float32(std::numeric_limits<float>::infinity()), Value::Float32(std::numeric_limits<float>::infinity()),
       0, nullptr},
      // A document's values into the types its plan gave their columns: the
      // same outcome on every target.
      {"a whole double into an integer column", "mongodb", "sqlite", "integer", true, Value::Float64(3.0),
       Value::Int(3), 0, nullptr},
      {"digits in a text into an integer column", "mongodb", "sqlite", "bigint", true, Value::Text("12"),
       Value::Int(12), 0, nullptr},
      {"a text that is no number into an integer column", "mongodb", "sqlite", "integer", true, Value::Text("one"), {},
       0, "\"one\" is not an integer, which the planned type \"integer\" does not hold"},
      {"a fraction into an integer column", "mongodb", "mysql", "bigint", true, Value::Float64(2.5), {}, 0,
       "the number 2.5 is not an integer"},
      {"an integer past 2^53 into a float column", "mongodb", "postgres", "double precision", true,
       Value::Int(9007199254740993), Value::Float64(9007199254740992.0), 1, nullptr},
      {"an integer a double holds into a float column", "mongodb", "sqlite", "double precision", true,
       Value::Int(int64_t{1} << 60), Value::Float64(1152921504606846976.0), 0, nullptr},
      {"a date into MySQL as its UTC time", "mongodb", "mysql", "timestamptz", true,
       Value::Time(Timestamp(1704164645, 6000000, 19800)), Value::Text("2024-01-02 03:04:05.006000"), 0, nullptr},
      {"a date past year 9999 into MySQL", "mongodb", "mysql", "timestamptz", true,
       Value::Time(Timestamp(253402300800, 0)), {}, 0, "outside the years 1 to 9999"},
      {"a number into a date column", "mongodb", "postgres", "timestamptz", true, Value::Int(5), {}, 0,
       "5 is not a date"},
      {"a date past year 294276", "mongodb", "sqlite", "timestamptz", true,
       Value::Time(Timestamp::FromUnixMillis(int64_t{9} << 59)), {}, 0, "beyond the years a date column holds"},
      {"a date past year 9999 into SQLite", "mongodb", "sqlite", "timestamptz", true,
       Value::Time(Timestamp(253402300800, 0)), Value::Time(Timestamp(253402300800, 0)), 0, nullptr},
      {"a 16-byte binary into a uuid column", "mongodb", "postgres", "uuid", true,
       Value::MakeBytes(std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x12\x34\x56\x78\x9a\xbc\xde\xf0", 16)),
       Value::Text("12345678-9abc-def0-1234-56789abcdef0"), 0, nullptr},
      {"any kind into a text column", "mongodb", "sqlite", "text", true, Value::Int(5), Value::Int(5), 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = table(c.type, c.nullable);
    auto rules = ValueRulesFor(c.source, c.target, t);
    auto b = page(t, c.in);
    auto changed = ApplyValueRules(rules, t.name, b);
    if (c.refused) {
      ASSERT_FALSE(changed);
      EXPECT_NE(changed.error().message().find(c.refused), std::string::npos) << changed.error().message();
      continue;
    }
    ASSERT_TRUE(changed) << changed.error().message();
    int64_t total = 0;
    for (int64_t n : *changed) total += n;
    EXPECT_EQ(total, c.changed);
    EXPECT_EQ(b.Row(0)[1], c.out);
  }
}

// With no key to quote, the failure must identify the row by its column names and values instead.
TEST(ValueRules, ARowWithoutAKeyIsNamedByItsValues) {
  // The column is not nullable, so the zero date cannot become NULL and the call has to fail; a
  // nullable one would produce no message to check.
  const auto t = table("date", false, false);
  auto b = page(t, Value::Text("0000-00-00"));
  auto r = ApplyValueRules(ValueRulesFor("mysql", "postgres", t), t.name, b);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("the row without a key (v) = (\"0000-00-00\")"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace tavrin::engine
