#include "adapters/postgres/codec.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/strings.h"

namespace tavrin::adapters::postgres {
namespace {

// Built-in type OIDs (pg_type.dat); stable across server versions.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kCharOid = 18, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
              kTextOid = 25, kFloat4Oid = 700, kFloat8Oid = 701, kBpcharOid = 1042, kVarcharOid = 1043,
              kDateOid = 1082, kTimeOid = 1083, kTimestampOid = 1114, kTimestamptzOid = 1184, kTimetzOid = 1266;

// Only the binary functions name these types. codecFor has no case for them, so their text passes
// through unchanged, and the binary decoding has to produce that same text.
constexpr Oid kJsonOid = 114, kJsonbOid = 3802, kUuidOid = 2950, kNumericOid = 1700;

constexpr char kHex[] = "0123456789abcdef";


// hexDigit for every byte, for the bulk of bytea values.
constexpr auto kHexDigits = [] {
  // decodeBytea relies on a negative entry for a byte that is no hex digit.
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(hexDigit(static_cast<char>(c)));
  return t;
}();

// Accepts both output forms of bytea, told apart by the leading \x. For example \x4142 has four
// digits, so n is 2 and the result is the bytes AB.
std::string decodeBytea(std::string_view s) {
  std::string out;
  if (s.starts_with("\\x")) {
    // Sized once and written in place: the hex form is most of a page's bytes.
    // The server writes only hex digits; the loop stops at anything else (and
    // that exit also keeps g++ from vectorizing it into something slower).
    const size_t n = (s.size() - 2) / 2;
    out.resize(n);
    // Read as unsigned, so that a byte above 127 indexes the table at 128 to 255 and not below its
    // start.
    const auto* in = reinterpret_cast<const unsigned char*>(s.data() + 2);
    char* dst = out.data();
    size_t i = 0;
    for (; i < n; ++i) {
      const int hi = kHexDigits[in[2 * i]], lo = kHexDigits[in[2 * i + 1]];
      // The sign bit survives the OR if either digit is negative, so one test covers both.
      if ((hi | lo) < 0) break;
      dst[i] = static_cast<char>(hi << 4 | lo);
    }
    for (; i < n; ++i) dst[i] = static_cast<char>(kHexDigits[in[2 * i]] << 4 | kHexDigits[in[2 * i + 1]]);
    return out;
  }
  // The escape form: \\ for a backslash, \ooo (octal) for other bytes.
  out.reserve(s.size());
  // A plain byte is copied, and an escape moves i past its extra bytes here, before the loop's own
  // step.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < s.size()) {
      // Three octal digits make one byte: \101 is 64 + 0 + 1 = 65, the letter A, and the largest,
      // \377, is 192 + 56 + 7 = 255.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    }
  }
  return out;
}

// Reads exactly n digits.
bool digits(std::string_view s, size_t& i, size_t n, int64_t& out) {
  // On failure neither i nor out has changed, since both are set only after the last digit was
  // accepted.
  if (i + n > s.size()) return false;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += n;
  out = v;
  return true;
}

// hh:mm:ss[.fraction] into c.
bool parseClock(std::string_view s, size_t& i, CivilTime& c) {
  int64_t h, m, sec;
  // The order of the conditions matters: the length is checked before a separator is read, and
  // reading it moves i past it. After a failure i may stand anywhere in the text, so callers give
  // up the whole value.
  if (!digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !digits(s, i, 2, m) || i >= s.size() ||
      s[i++] != ':' || !digits(s, i, 2, sec))
    return false;
  c.hour = static_cast<int>(h);
  c.minute = static_cast<int>(m);
  c.second = static_cast<int>(sec);
  c.nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The first digit counts for 100000000 nanoseconds, so .5 gives 500000000. After nine digits
    // the scale reaches 0 and further digits are read but add nothing.
    int32_t scale = 100000000;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      c.nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A point with no digit after it is not a time.
    if (i == start) return false;
  }
  // Hour 24 is let through because the server has the time 24:00:00, and second 60 is accepted as
  // a leap second.
  return h <= 24 && m < 60 && sec < 61;
}

// +hh, +hh:mm or +hh:mm:ss into seconds east of UTC.
bool parseOffset(std::string_view s, size_t& i, int32_t& offset) {
  // The sign and the hours are required, minutes and seconds optional. What follows the offset is
  // left for the caller, which checks that the text ends there.
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  int sign = s[i++] == '-' ? -1 : 1;
  int64_t h = 0, m = 0, sec = 0;
  if (!digits(s, i, 2, h)) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!digits(s, i, 2, m)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!digits(s, i, 2, sec)) return false;
    }
  }
  // The sign covers all parts: -03:30 is -(10800 + 1800) = -12600.
  offset = static_cast<int32_t>(sign * (h * 3600 + m * 60 + sec));
  return true;
}

// The ISO forms the server prints: "2024-01-02", "2024-01-02 03:04:05.5",
// "2024-01-02 03:04:05+05:30", each with an optional " BC".
std::optional<Timestamp> parseDateTime(std::string_view s, bool with_offset) {
  // The suffix is cut off first, so the end of the text can be checked below without a special
  // case.
  bool bc = false;
  if (s.ends_with(" BC")) {
    bc = true;
    s.remove_suffix(3);
  }
  size_t i = 0;
  int64_t year = 0, month = 0, day = 0;
  size_t dash = s.find('-');
  // The texts infinity (no dash) and -infinity (a dash at 0) also end here, as do years of five
  // digits; decodeValue then keeps them as text.
  if (dash == std::string_view::npos || dash < 4 || dash > 4) return std::nullopt;  // years 0001..9999
  if (!digits(s, i, dash, year) || s[i++] != '-' || !digits(s, i, 2, month) || i >= s.size() || s[i++] != '-' ||
      !digits(s, i, 2, day))
    return std::nullopt;
  CivilTime c;
  // The civil year counts through zero, which the server's years do not: 1 BC becomes 0 and 44 BC
  // becomes -43. appendTimestamp turns this around.
  c.year = bc ? 1 - year : year;
  c.month = static_cast<int>(month);
  c.day = static_cast<int>(day);
  // A date alone ends here and leaves the clock fields as CivilTime starts them.
  if (i < s.size()) {
    if (s[i++] != ' ' || !parseClock(s, i, c)) return std::nullopt;
    if (with_offset && !parseOffset(s, i, c.offset)) return std::nullopt;
  }
  // Anything left over makes the text unreadable, such as an offset when with_offset is false.
  if (i != s.size() || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return Timestamp::FromCivil(c);
}

// A time without a date is carried as a Timestamp in year 0. As for dates, the offset must be
// there when it is announced, and the whole text must be used.
std::optional<Timestamp> parseTimeOfDay(std::string_view s, bool with_offset) {
  size_t i = 0;
  CivilTime c;
  c.year = 0;
  if (!parseClock(s, i, c)) return std::nullopt;
  if (with_offset && !parseOffset(s, i, c.offset)) return std::nullopt;
  if (i != s.size()) return std::nullopt;
  return Timestamp::FromCivil(c);
}


// Writes the shortest digits that read back as the same number, without an exponent. It is a
// template so that a 32-bit float is printed at its own precision: 0.1 stays 0.1 and does not
// become 0.10000000149011612.
template <class F>
void appendFloat(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
  } else {
    // Without an exponent the largest double takes 309 digits and the smallest over 320
    // characters, so 400 leaves room for the sign and the point.
    char buf[400];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, p);
  }
}

// The two hex digits of every byte.
constexpr auto kHexPairs = [] {
  // The high four bits give the first digit and the low four the second: 171 is 10 and 11, so its
  // pair is ab.
  std::array<std::array<char, 2>, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = {kHex[b >> 4], kHex[b & 15]};
  return t;
}();

// The prefix is the caller's, since a backslash has to be doubled for COPY and stays single
// elsewhere.
void appendHex(std::string& out, std::string_view bytes, std::string_view prefix) {
  out += prefix;
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  // Taken after the resize, which may move the string's buffer.
  char* dst = out.data() + at;
  for (unsigned char b : bytes) {
    std::memcpy(dst, kHexPairs[b].data(), 2);
    dst += 2;
  }
}

void appendTimestamp(std::string& out, const Timestamp& t) {
  CivilTime c = t.Civil();
  const bool bc = c.year < 1;
  AppendDate(out, bc ? 1 - c.year : c.year, c.month, c.day);
  out += ' ';
  AppendClock(out, c.hour, c.minute, c.second);
  AppendFraction(out, c.nanos);
  out += c.offset == 0 ? "Z" : FormatOffset(c.offset, true);
  if (bc) out += " BC";
}

// Appends text with COPY's escapes for backslash, tab, newline and carriage return.
constexpr auto kCopyEscapes = [] {
  // An entry is the letter written after the backslash; zero marks a byte that is copied as it is.
  std::array<char, 256> t{};
  t['\\'] = '\\';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\r'] = 'r';
  return t;
}();

// The position of the first byte at or after i that COPY escapes, or s.size().
// Most text has none, so it is scanned eight bytes at a time.
size_t nextCopyEscape(std::string_view s, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto has = [](uint64_t w, unsigned char b) {
    // The XOR makes a byte equal to b zero. Subtracting 1 from it borrows and sets its high bit,
    // while the ~x keeps out bytes that had the high bit before. Looking for a tab (0x09), a tab
    // becomes 00 and then ff, which leaves 80; the letter A (0x41) becomes 48 and then 47, which
    // leaves 0.
    const uint64_t x = w ^ (kOnes * b);
    return (x - kOnes) & ~x & kHighs;  // non-zero exactly when some byte of w is b
  };
  // Runs only while eight whole bytes remain, so the load stays within the text.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A hit tells only that the word holds such a byte. The loop below finds which one, so the
    // byte order of the machine does not matter, and it also covers the last bytes that do not
    // fill a word.
    if (has(w, '\\') | has(w, '\t') | has(w, '\n') | has(w, '\r')) break;
  }
  for (; i < s.size(); ++i)
    if (kCopyEscapes[static_cast<unsigned char>(s[i])] != 0) return i;
  return s.size();
}

// Copies the runs between escaped bytes whole. For a, tab, b it appends a, then a backslash and t,
// moves start to 2, and the last append adds b.
void appendCopyEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = nextCopyEscape(s, 0); i < s.size(); i = nextCopyEscape(s, i + 1)) {
    out.append(s.data() + start, i - start);
    out += '\\';
    out += kCopyEscapes[static_cast<unsigned char>(s[i])];
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

}  // namespace

// The default keeps the server's text, so a type without a case, such as numeric, loses no digits.
ColumnCodec codecFor(Oid type) {
  switch (type) {
    case kBoolOid: return ColumnCodec::kBool;
    case kByteaOid: return ColumnCodec::kBytea;
    case kCharOid:
    case kTextOid:
    case kBpcharOid:
    case kVarcharOid: return ColumnCodec::kText;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: return ColumnCodec::kInt;
    case kFloat4Oid:
    case kFloat8Oid: return ColumnCodec::kFloat;
    case kDateOid:
    case kTimestampOid:
    case kTimestamptzOid: return ColumnCodec::kTimestamp;
    case kTimeOid:
    case kTimetzOid: return ColumnCodec::kTime;
    default: return ColumnCodec::kRaw;
  }
}

// A case that cannot read its text breaks out of the switch and reaches the last line, so the
// value is kept as text instead of failing the read.
Value decodeValue(ColumnCodec codec, std::string_view text) {
  switch (codec) {
    case ColumnCodec::kBool: return Value::Bool(text.starts_with('t'));
    case ColumnCodec::kBytea: return Value::MakeBytes(decodeBytea(text));
    case ColumnCodec::kText: return Value::Text(std::string(text));
    case ColumnCodec::kInt: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be used; a number with something after it is kept as text.
      if (ec == std::errc() && p == text.data() + text.size()) return Value::Int(v);
      break;
    }
    case ColumnCodec::kFloat: {
      double v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The server's NaN, Infinity and -Infinity are read here too, since from_chars accepts these
      // words.
      if (ec == std::errc() && p == text.data() + text.size()) return Value::Float64(v);
      break;
    }
    case ColumnCodec::kTimestamp: {
      // The offset appears only in timestamp with time zone values.
      bool zoned = text.size() > 19 && (text.find('+', 19) != std::string_view::npos ||
                                        text.find('-', 19) != std::string_view::npos);
      // The search for a sign starts at 19, the length of 2024-01-02 03:04:05, so the dashes of
      // the date are not taken for an offset.
      if (auto t = parseDateTime(text, zoned)) return Value::Time(*t);
      break;
    }
    case ColumnCodec::kTime: {
      // A time has no dashes of its own, so a sign anywhere belongs to the offset.
      bool zoned = text.find_first_of("+-") != std::string_view::npos;
      if (auto t = parseTimeOfDay(text, zoned)) return Value::Time(*t);
      break;
    }
    case ColumnCodec::kRaw: break;
  }
  return Value::Text(std::string(text));
}

namespace {

// Reads a big-endian integer. The bytes gather in an unsigned value and the cast gives the sign
// back: ff fe as 16 bits is 65534, then -2. Bytes past the end are not read, so an empty input
// gives 0.
template <class T>
T readBig(std::string_view b, size_t at = 0) {
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T) && at + i < b.size(); ++i) u = (u << 8) | static_cast<unsigned char>(b[at + i]);
  return static_cast<T>(u);
}

// The server counts from 2000-01-01, which is 10957 days of 86400 seconds after the Unix epoch.
constexpr int64_t kPgEpochUnix = 946684800;
constexpr int64_t kYear10000Unix = 253402300800;  // 10000-01-01 00:00:00 UTC

// The server's text for a date or timestamp past year 9999, which the text
// decoding keeps as a byte string: the year unpadded, the fraction to at most
// six digits without trailing zeros.
std::string pgDateTimeText(const Timestamp& t, bool with_time) {
  const CivilTime c = t.Civil();
  std::string out;
  AppendDate(out, c.year, c.month, c.day);
  if (!with_time) return out;
  out += ' ';
  AppendClock(out, c.hour, c.minute, c.second);
  AppendFraction(out, c.nanos / 1000 * 1000);
  return out;
}

// Microseconds since 2000-01-01 as a timestamp at offset 0, as the text
// decoding makes it; infinities and years past 9999 as the server's text.
Value pgTimestamp(int64_t us, bool with_time) {
  // The two extreme values stand for the infinities, so they are taken out before the arithmetic.
  if (us == std::numeric_limits<int64_t>::max()) return Value::Text("infinity");
  if (us == std::numeric_limits<int64_t>::min()) return Value::Text("-infinity");
  int64_t secs = us / 1000000, rem = us % 1000000;
  // Division rounds towards zero, but the fraction must not be negative. One microsecond before
  // 2000 is -1: secs 0 and rem -1 become secs -1 and rem 999999.
  if (rem < 0) {
    rem += 1000000;
    --secs;
  }
  const Timestamp t(secs + kPgEpochUnix, static_cast<int32_t>(rem * 1000), 0);
  // parseDateTime refuses years of five digits, so the text is returned here too and both formats
  // give the same Value.
  if (t.unix_seconds() >= kYear10000Unix) return Value::Text(pgDateTimeText(t, with_time));
  return Value::Time(t);
}

// numeric's text from its binary form: base-10000 digits with a weight, a sign
// and the number of decimal digits shown after the point.
std::string numericText(std::string_view b) {
  // Four 16-bit fields come before the digit groups, which start at byte 8. The number 1234567.89
  // has the groups 123, 4567 and 8900, weight 1 and dscale 2: groups 0 to weight give 1234567, and
  // the next one gives 8900, cut to 89.
  const int ndigits = readBig<int16_t>(b, 0), weight = readBig<int16_t>(b, 2), dscale = readBig<int16_t>(b, 6);
  const uint16_t sign = readBig<uint16_t>(b, 4);
  if (sign == 0xC000) return "NaN";
  if (sign == 0xD000) return "Infinity";
  if (sign == 0xF000) return "-Infinity";
  // Groups outside the stored ones count as 0. The server does not store trailing zero groups, so
  // 10000 is the single group 1 with weight 1, and the second group comes from here.
  auto digit = [&](int i) -> int64_t { return i >= 0 && i < ndigits ? readBig<int16_t>(b, 8 + 2 * i) : 0; };
  std::string out;
  if (sign == 0x4000) out += '-';
  if (weight < 0) {
    out += '0';
  } else {
    // The first group is written without leading zeros, and the later ones need all four digits.
    for (int i = 0; i <= weight; ++i) AppendPadded(out, digit(i), i == 0 ? 0 : 4);
  }
  if (dscale > 0) {
    std::string frac;
    // Starts at the group after the point, which lies before the first stored one for small
    // numbers: 0.00001234 has weight -2, so i starts at -1, gives 0000, and then the stored 1234.
    for (int i = weight + 1; static_cast<int>(frac.size()) < dscale; ++i) AppendPadded(frac, digit(i), 4);
    frac.resize(dscale);
    out += '.';
    out += frac;
  }
  return out;
}

}  // namespace

// Tells whether decodeBinaryValue can stand in for the text decoding of a type. Types under the
// default, such as time and arrays, have to be read as text.
bool binaryReadable(Oid type, bool utc_session) {
  switch (type) {
    case kBoolOid:
    case kByteaOid:
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kTextOid:
    case kBpcharOid:
    case kVarcharOid:
    case kFloat4Oid:
    case kFloat8Oid:
    case kDateOid:
    case kTimestampOid:
    case kJsonOid:
    case kJsonbOid:
    case kUuidOid:
    case kNumericOid: return true;
    // The binary form carries no offset and is decoded at offset 0, while the text shows the
    // session's time zone. The two agree only when the session runs in UTC.
    case kTimestamptzOid: return utc_session;
    default: return false;
  }
}

// Expects a type that binaryReadable accepts; the bytes of another type would be passed on as if
// they were text.
Value decodeBinaryValue(Oid type, std::string_view b) {
  switch (type) {
    case kBoolOid: return Value::Bool(!b.empty() && b[0] != 0);
    case kByteaOid: return Value::MakeBytes(std::string(b));
    case kJsonOid: return Value::Text(std::string(b));
    // The min keeps an empty value from throwing, as substr does when it starts past the end.
    case kJsonbOid: return Value::Text(std::string(b.substr(std::min<size_t>(1, b.size()))));  // version byte
    case kTextOid:
    case kBpcharOid:
    case kVarcharOid: return Value::Text(std::string(b));
    case kInt2Oid: return Value::Int(readBig<int16_t>(b));
    case kInt4Oid: return Value::Int(readBig<int32_t>(b));
    case kInt8Oid: return Value::Int(readBig<int64_t>(b));
    case kFloat4Oid: {
      // The text decoding reads the server's shortest text of the real as a double.
      const float f = std::bit_cast<float>(readBig<uint32_t>(b));
      // NaN and the infinities have no digits to go through, so they are widened directly.
      if (!std::isfinite(f)) return Value::Float64(f);
      char buf[64];
      // Going through the shortest text gives 0.1 for a real of 0.1, where plain widening would
      // give 0.10000000149011612 and differ from a text read.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
      double d = f;
      std::from_chars(buf, end, d);
      return Value::Float64(d);
    }
    case kFloat8Oid: return Value::Float64(std::bit_cast<double>(readBig<uint64_t>(b)));
    case kDateOid: {
      const int32_t days = readBig<int32_t>(b);
      // Dates have their own infinities, the extremes of 32 bits, which pgTimestamp would not
      // recognize once scaled to microseconds.
      if (days == std::numeric_limits<int32_t>::max()) return Value::Text("infinity");
      if (days == std::numeric_limits<int32_t>::min()) return Value::Text("-infinity");
      return pgTimestamp(int64_t{days} * 86400 * 1000000, false);
    }
    case kTimestampOid:
    case kTimestamptzOid: return pgTimestamp(readBig<int64_t>(b), true);
    case kUuidOid: {
      std::string out;
      for (size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 split the 16 bytes into 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHexPairs[static_cast<unsigned char>(b[i])][0];
        out += kHexPairs[static_cast<unsigned char>(b[i])][1];
      }
      return Value::Text(std::move(out));
    }
    case kNumericOid: return Value::Text(numericText(b));
    default: return Value::Text(std::string(b));
  }
}

// Four bytes of block number and two of position within the block, written as the server prints a
// tid: block 7, position 3 is (7,3).
std::string tidText(std::string_view b) {
  std::string out = "(";
  AppendPadded(out, readBig<uint32_t>(b, 0), 0);
  out += ',';
  AppendPadded(out, readBig<uint16_t>(b, 4), 0);
  out += ')';
  return out;
}

std::string formatTimestamp(const Timestamp& t) {
  std::string out;
  appendTimestamp(out, t);
  return out;
}

// A null appends nothing and so looks like an empty string; a caller that must tell them apart has
// to handle null first, as appendCopyField does.
void appendText(std::string& out, const Value& v, bool bytea_column) {
  switch (v.kind()) {
    case ValueKind::kAbsent:
    case ValueKind::kNull: return;
    case ValueKind::kInt: AppendPadded(out, v.as_int(), 0); return;
    case ValueKind::kUint: {
      // An unsigned 64-bit number has at most 20 digits.
      char buf[24];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.as_uint());
      out.append(buf, p);
      return;
    }
    case ValueKind::kFloat32: appendFloat(out, v.as_float32()); return;
    case ValueKind::kFloat64: appendFloat(out, v.as_float64()); return;
    case ValueKind::kBool: out += v.as_bool() ? "true" : "false"; return;
    case ValueKind::kTimestamp: appendTimestamp(out, v.as_time()); return;
    case ValueKind::kText:
    case ValueKind::kBytes:
      // In a bytea column text values are written as hex too, so a backslash in them is not read
      // as an escape.
      if (bytea_column) appendHex(out, v.as_string_like(), "\\x");
      else out += v.as_string_like();
      return;
  }
}

// Writes \N for null, which keeps it apart from an empty string. A backslash in the data is
// doubled, so the text \N cannot be taken for the marker.
void appendCopyField(std::string& out, const Value& v, bool bytea_column) {
  switch (v.kind()) {
    case ValueKind::kAbsent:
    case ValueKind::kNull: out += "\\N"; return;
    case ValueKind::kText:
    case ValueKind::kBytes:
      if (bytea_column) appendHex(out, v.as_string_like(), "\\\\x");  // COPY unescapes \\ to \ first
      else appendCopyEscaped(out, v.as_string_like());
      return;
    default: appendText(out, v, false); return;  // digits, words and timestamps need no escapes
  }
}

// Exact names are tried before prefixes, so tinyint(1) becomes boolean while tinyint(4) reaches
// the prefix and becomes smallint. A type that neither table knows is returned as it was given,
// with its case and spaces.
std::string mapTypeToPostgres(std::string_view source_type) {
  const std::string t = ToLower(TrimSpace(source_type));
  struct Exact {
    std::string_view from, to;
  };
  static constexpr Exact kExact[] = {
      {"int", "integer"},        {"mediumint", "integer"}, {"tinyint", "smallint"},  {"year", "smallint"},
      {"tinyint(1)", "boolean"}, {"bit(1)", "boolean"},    {"float", "real"},        {"double", "double precision"},
      {"datetime", "timestamp"}, {"blob", "bytea"},        {"tinyblob", "bytea"},
      {"mediumblob", "bytea"},   {"longblob", "bytea"},    {"tinytext", "text"},     {"mediumtext", "text"},
      {"longtext", "text"},
  };
  for (const auto& e : kExact)
    if (t == e.from) return std::string(e.to);
  struct Prefix {
    std::string_view prefix, to;  // an empty `to` keeps the source text
  };
  // The prefixes end in a parenthesis, so int( matches int(11) but not integer or interval. A bit(
  // type keeps its text and with it its length.
  static constexpr Prefix kPrefixes[] = {
      {"int(", "integer"},  {"bigint(", "bigint"}, {"smallint(", "smallint"},        {"tinyint(", "smallint"},
      {"mediumint(", "integer"}, {"double(", "double precision"}, {"float(", "real"}, {"bit(", ""},
      {"enum(", "text"},    {"set(", "text"},      {"varbinary(", "bytea"},           {"binary(", "bytea"},
  };
  for (const auto& p : kPrefixes)
    if (t.starts_with(p.prefix)) return p.to.empty() ? std::string(source_type) : std::string(p.to);
  return std::string(source_type);
}

bool isByteaType(std::string_view source_type) {
  // A source's own bytea passes through the mapping unchanged, so the result is trimmed and
  // lowered again before the comparison. BYTEA, blob and varbinary(16) all give true.
  return ToLower(TrimSpace(mapTypeToPostgres(source_type))) == "bytea";
}

}  // namespace tavrin::adapters::postgres
