/*
 * Table-driven checks of the text codec and of the binary COPY encoder, each pairing an input with
 * the exact value or bytes expected. The text half covers type mapping, timestamp formatting,
 * decoding of result columns, and plain and COPY-escaped output. The binary half asks which values
 * may skip the text form, then compares the encoded bytes of numerics. Expected results are
 * spelled out as literals, so a change of output form shows up here even if writing and reading
 * still agree with each other.
 */
#include "adapters/postgres/codec.h"
#include "adapters/postgres/copy_binary.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin::adapters::postgres {
namespace {

// Known names match despite letter case and outer spaces, while unknown ones must come back
// untouched. A display width can decide the result: tinyint(1) is boolean but tinyint(4) is
// smallint, and bit(1) is boolean but bit(8) stays a bit string.
TEST(MapTypeToPostgres, TranslatesOtherEnginesTypes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"int", "integer"},
      {" MEDIUMINT ", "integer"},
      {"tinyint", "smallint"},
      {"year", "smallint"},
      {"tinyint(1)", "boolean"},
      {"bit(1)", "boolean"},
      {"float", "real"},
      {"double", "double precision"},
      {"datetime", "timestamp"},
      {"longblob", "bytea"},
      {"mediumtext", "text"},
      {"int(10) unsigned", "integer"},
      {"bigint(20)", "bigint"},
      {"smallint(6)", "smallint"},
      {"tinyint(4)", "smallint"},
      {"mediumint(9)", "integer"},
      {"double(10,2)", "double precision"},
      {"float(7,3)", "real"},
      {"bit(8)", "bit(8)"},
      {"enum('a','b')", "text"},
      {"set('x')", "text"},
      {"varbinary(16)", "bytea"},
      {"binary(16)", "bytea"},
      // Unknown types pass unchanged, letter case and spaces included.
      {"character varying(255)", "character varying(255)"},
      {"numeric(10,2)", "numeric(10,2)"},
      {"text[]", "text[]"},
      {"INTEGER", "INTEGER"},
      {" TEXT", " TEXT"},
      {"datetime(6)", "datetime(6)"},
      {"int unsigned", "int unsigned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mapTypeToPostgres(c.in), c.out);
  }
  // The check works on the translated type, so BLOB counts although PostgreSQL has no such type.
  EXPECT_TRUE(isByteaType("BLOB"));
  EXPECT_TRUE(isByteaType("bytea"));
  EXPECT_FALSE(isByteaType("text"));
}

TEST(FormatTimestamp, WritesWhatTheServerReadsBack) {
  struct Case {
    Timestamp in;
    std::string_view out;
  };
  // The clock is written in the value's own offset: 19800 seconds is 5:30, which moves 22:13:20 to
  // 03:43:20 on the next day. Civil years count a year 0, so year 0 prints as 1 BC and -43 as 44
  // BC.
  const Case cases[] = {
      {Timestamp(0, 0), "1970-01-01 00:00:00Z"},
      {Timestamp(1700000000, 500000000), "2023-11-14 22:13:20.5Z"},
      {Timestamp(1700000000, 123, 19800), "2023-11-15 03:43:20.000000123+05:30"},
      {Timestamp(1700000000, 0, -30), "2023-11-14 22:12:50-00:00:30"},
      {Timestamp::FromCivil(CivilTime{0, 1, 1, 10, 30, 0, 0, 0}), "0001-01-01 10:30:00Z BC"},
      {Timestamp::FromCivil(CivilTime{-43, 3, 15, 0, 0, 0, 0, 0}), "0044-03-15 00:00:00Z BC"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTimestamp(c.in), c.out);
}

TEST(DecodeValue, ByColumnType) {
  EXPECT_EQ(decodeValue(ColumnCodec::kBool, "t"), Value::Bool(true));
  EXPECT_EQ(decodeValue(ColumnCodec::kBool, "f"), Value::Bool(false));
  // The digits alone exceed the largest int64 by one, so reading them as a positive number and
  // negating afterwards would fail here.
  EXPECT_EQ(decodeValue(ColumnCodec::kInt, "-9223372036854775808"), Value::Int(INT64_MIN));
  EXPECT_EQ(decodeValue(ColumnCodec::kFloat, "1.5"), Value::Float64(1.5));
  EXPECT_TRUE(std::isinf(decodeValue(ColumnCodec::kFloat, "-Infinity").as_float64()));
  // NaN compares unequal to itself, so equality with an expected value could not be used.
  EXPECT_TRUE(std::isnan(decodeValue(ColumnCodec::kFloat, "NaN").as_float64()));
  // The explicit length keeps the leading zero byte, which would otherwise end the string literal
  // at once.
  EXPECT_EQ(decodeValue(ColumnCodec::kBytea, "\\x00ff5c"), Value::MakeBytes(std::string("\0\xff\\", 3)));
  EXPECT_EQ(decodeValue(ColumnCodec::kBytea, "\\xAbCdEf0123456789"),
            Value::MakeBytes("\xab\xcd\xef\x01\x23\x45\x67\x89"));
  // The older escape form: a doubled backslash stands for one, and a backslash with three octal
  // digits for one byte.
  EXPECT_EQ(decodeValue(ColumnCodec::kBytea, "a\\\\b\\001"), Value::MakeBytes(std::string("a\\b\x01", 4)));
  EXPECT_EQ(decodeValue(ColumnCodec::kRaw, "12.50"), Value::Text("12.50"));

  EXPECT_EQ(decodeValue(ColumnCodec::kTimestamp, "2024-02-29"), Value::Time(Timestamp(1709164800, 0)));
  // Noon adds 43200 seconds to the midnight value above: 1709164800 + 43200 = 1709208000.
  EXPECT_EQ(decodeValue(ColumnCodec::kTimestamp, "2024-02-29 12:00:00.25"),
            Value::Time(Timestamp(1709208000, 250000000)));
  // The sign covers the minutes as well as the hours. Noon at 5:30 behind UTC is 17:30 UTC, so the
  // instant is 19800 seconds later than the same clock time without a zone.
  auto zoned = decodeValue(ColumnCodec::kTimestamp, "2024-02-29 12:00:00-05:30");
  ASSERT_EQ(zoned.kind(), ValueKind::kTimestamp);
  EXPECT_EQ(zoned.as_time().unix_seconds(), 1709208000 + 5 * 3600 + 1800);
  EXPECT_EQ(zoned.as_time().offset(), -(5 * 3600 + 1800));
  auto bc = decodeValue(ColumnCodec::kTimestamp, "0044-03-15 00:00:00 BC");
  ASSERT_EQ(bc.kind(), ValueKind::kTimestamp);
  EXPECT_EQ(bc.as_time().Civil().year, -43);
  EXPECT_EQ(decodeValue(ColumnCodec::kTimestamp, "infinity"), Value::Text("infinity"));
  EXPECT_EQ(decodeValue(ColumnCodec::kTimestamp, "-infinity"), Value::Text("-infinity"));
  // A five-digit year is outside what the record holds, so the text survives instead of a wrong
  // date.
  EXPECT_EQ(decodeValue(ColumnCodec::kTimestamp, "12345-01-01"), Value::Text("12345-01-01"));

  auto time = decodeValue(ColumnCodec::kTime, "13:14:15.5");
  ASSERT_EQ(time.kind(), ValueKind::kTimestamp);
  CivilTime c = time.as_time().Civil();
  EXPECT_EQ(c.year, 0);
  EXPECT_EQ(c.hour, 13);
  EXPECT_EQ(c.nanos, 500000000);
  // The hour stays 13 because civil time is given in the value's own offset, not in UTC.
  auto timetz = decodeValue(ColumnCodec::kTime, "13:14:15+02");
  ASSERT_EQ(timetz.kind(), ValueKind::kTimestamp);
  EXPECT_EQ(timetz.as_time().offset(), 7200);
  EXPECT_EQ(timetz.as_time().Civil().hour, 13);
}

TEST(AppendText, FormsOfEachKind) {
  struct Case {
    Value v;
    bool bytea;
    std::string_view out;
  };
  // The same float kind can differ by width: 0.1f must print as 0.1, not as the longer decimal of
  // its double value. Bytes take the hex form only for a bytea column, so JSON held as bytes
  // passes through readable.
  const Case cases[] = {
      {Value::Int(-42), false, "-42"},
      {Value::Uint(18446744073709551615ull), false, "18446744073709551615"},
      {Value::Float64(0.1), false, "0.1"},
      {Value::Float64(1e21), false, "1000000000000000000000"},
      {Value::Float32(0.1f), false, "0.1"},
      {Value::Float64(-INFINITY), false, "-Infinity"},
      {Value::Bool(true), false, "true"},
      {Value::Text("héllo"), false, "héllo"},
      {Value::Text("ab"), true, "\\x6162"},
      {Value::MakeBytes(std::string("\x01\xfe", 2)), true, "\\x01fe"},
      {Value::MakeBytes("{\"a\": 1}"), false, "{\"a\": 1}"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendText(out, c.v, c.bytea);
    EXPECT_EQ(out, c.out);
  }
}

TEST(AppendCopyField, EscapesTheTextFormat) {
  struct Case {
    Value v;
    bool bytea;
    std::string_view out;
  };
  // Text that happens to be \N gets its backslash doubled, or the server would load it as null.
  // The hex form's own leading backslash is doubled too, since COPY removes one level of escaping
  // before bytea reads the field.
  const Case cases[] = {
      {Value::MakeNull(), false, "\\N"},
      {Value(), false, "\\N"},
      {Value::Text("a\tb\nc\rd\\e"), false, "a\\tb\\nc\\rd\\\\e"},
      {Value::Text("\\N"), false, "\\\\N"},
      {Value::MakeBytes("12.50"), false, "12.50"},
      {Value::MakeBytes("x\ty"), false, "x\\ty"},
      {Value::MakeBytes(std::string("\0\\", 2)), true, "\\\\x005c"},
      {Value::Int(7), false, "7"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendCopyField(out, c.v, c.bytea);
    EXPECT_EQ(out, c.out);
  }
  // Text is scanned in blocks of eight bytes: an escaped byte at any position,
  // among bytes close to the escaped ones, comes out right.
  const std::string filler = "[]\x0b\x0c\x8c\xdcz\x08";
  // The filler holds neighbours of the escaped bytes, such as [ and ] around the backslash, and
  // 0xdc, which is the backslash with its top bit set. A block test that confuses either kind
  // would escape too much.
  for (char special : {'\\', '\t', '\n', '\r'}) {
    const std::string escaped = special == '\\' ? "\\\\" : special == '\t' ? "\\t" : special == '\n' ? "\\n" : "\\r";
    // Lengths up to 20 cover two full blocks and a remainder of four, as well as inputs shorter
    // than one block.
    for (size_t len = 1; len <= 20; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string text, expected;
        for (size_t i = 0; i < len; ++i) {
          text += i == at ? special : filler[i % filler.size()];
          expected += i == at ? escaped : std::string(1, filler[i % filler.size()]);
        }
        std::string out;
        appendCopyField(out, Value::Text(text), false);
        ASSERT_EQ(out, expected) << "length " << len << ", escaped byte at " << at;
      }
    }
  }
}

TEST(BinaryCopy, TakesOnlyValuesWhoseTextItReproduces) {
  using B = BinaryCodec;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    B codec;
    Value v;
    bool binary;
  };
  // A false entry means the value goes as text, so the server parses or refuses it itself. Limits
  // are tried from both sides: -32768 fits an int2 and 32768 does not, and 1e-40 lies below the
  // smallest normal float. 2^50 seconds is past the encoder's bound of 9e12, beyond which
  // microseconds would overflow.
  const Case cases[] = {
      {B::kInt2, Value::Int(-32768), true},
      {B::kInt2, Value::Int(32768), false},  // the server refuses it in either form
      {B::kInt4, Value::Uint(7), true},
      {B::kInt8, Value::Uint(uint64_t{1} << 63), false},
      {B::kInt4, Value::Text("12"), false},  // text the server parses
      {B::kInt8, Value::Bool(true), false},
      {B::kFloat4, Value::Float64(0.1), true},
      {B::kFloat4, Value::Float64(-inf), true},
      {B::kFloat4, Value::Float64(1e300), false},  // overflows a real
      {B::kFloat4, Value::Float64(1e-40), false},  // subnormal
      {B::kFloat8, Value::Float32(0.1f), true},
      {B::kFloat8, Value::Text("1.5"), false},
      {B::kNumeric, Value::Text("-12.345"), true},
      {B::kNumeric, Value::Text("1e5"), false},
      {B::kNumeric, Value::Text("NaN"), false},
      {B::kNumeric, Value::Float64(inf), false},
      {B::kNumeric, Value::Float64(0.25), true},
      {B::kText, Value::Float64(1.5), true},
      {B::kBytea, Value::Int(12), true},
      {B::kJsonb, Value::MakeBytes("{}"), true},
      {B::kBool, Value::Int(1), false},
      {B::kDate, Value::Time(Timestamp(0, 0)), true},
      {B::kDate, Value::Text("2024-01-02"), false},
      {B::kTimestamp, Value::Text("infinity"), false},
      {B::kTimestamptz, Value::Time(Timestamp(int64_t{1} << 50, 0)), false},
      {B::kUuid, Value::Text("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"), true},
      {B::kUuid, Value::MakeBytes("a0eebc999c0b4ef8bb6d6bb9bd380a11"), true},
      {B::kUuid, Value::Text("{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}"), false},
      {B::kNone, Value::Int(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "codec " << static_cast<int>(c.codec) << ", value "
                                      << (c.v.kind() == ValueKind::kText ? c.v.as_text() : ""));
    // This runs the encoder without an output buffer, so it takes the same decisions as writing
    // but appends nothing.
    EXPECT_EQ(binaryEncodable(c.codec, c.v), c.binary);
  }
}

TEST(BinaryCopy, NumericDigitsAlignOnTheDecimalPoint) {
  // Drops the four-byte field length, leaving the header and digit groups as hex.
  auto hex = [](std::string_view decimal) {
    std::string out;
    if (!appendNumericBinary(out, decimal)) return std::string("refused");
    std::string h;
    for (unsigned char c : out.substr(4)) h += fmt::format("{:02x}", c);  // without the length
    return h;
  };
  // ndigits, weight, sign, dscale, then base-10000 digits.
  EXPECT_EQ(hex("12345.678"), "0003" "0001" "0000" "0003" "0001" "0929" "1a7c");
  // Zero has no digit groups and loses its sign, but its two decimal places are kept as the
  // display scale.
  EXPECT_EQ(hex("-0.00"), "0000" "0000" "0000" "0002");
  // The fraction is padded on the right, so 5 becomes 5000, or 0x1388, with weight -1.
  EXPECT_EQ(hex("+.5"), "0001" "ffff" "0000" "0001" "1388");
  // The groups are 1 and 0. The trailing zero group is dropped, and weight 1 still places the 1 at
  // ten thousand.
  EXPECT_EQ(hex("10000"), "0001" "0001" "0000" "0000" "0001");
  EXPECT_EQ(hex("5."), "0001" "0000" "0000" "0000" "0005");
  // The fraction 00012 splits into 0001 and 2 padded to 2000, which is 0x07d0. The scale stays 5,
  // the digits as written, not the padded 8.
  EXPECT_EQ(hex("-0.00012"), "0002" "ffff" "4000" "0005" "0001" "07d0");
  // A lone sign or point leaves no digits, and a second point lands in the fraction, where only
  // digits pass.
  for (std::string_view bad : {"", ".", "-", "1.2.3", " 1", "1e5", "0x10", "NaN"}) EXPECT_EQ(hex(bad), "refused") << bad;
}

}  // namespace
}  // namespace tavrin::adapters::postgres
