#include "adapters/postgres/copy_binary.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "adapters/postgres/codec.h"

namespace tavrin::adapters::postgres {
namespace {

// Seconds from the Unix epoch to PostgreSQL's, 2000-01-01.
constexpr int64_t kPgEpochUnix = 946684800;
// Timestamps beyond this many seconds from 1970 are left to the text form (and
// the server's range check): their microseconds would overflow.
constexpr int64_t kMaxUnixSeconds = int64_t{9'000'000'000'000};
// Longer numerics are left to the text form, which the server reads with its
// own limits.
constexpr size_t kMaxNumericGroups = 3000;

template <class T>
void putBig(std::string& out, T v) {
  static_assert(std::is_integral_v<T>);
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  if constexpr (std::endian::native == std::endian::little) u = std::byteswap(u);
  char buf[sizeof u];
  std::memcpy(buf, &u, sizeof u);
  out.append(buf, sizeof u);
}

void putLength(std::string& out, size_t n) { putBig(out, static_cast<int32_t>(n)); }

template <class T>
void putField(std::string& out, T v) {
  putLength(out, sizeof v);
  putBig(out, v);
}

// Whether the server takes a double's text for a real column: it refuses
// overflow and underflow to zero. Subnormal results are left to the text form.
bool fitsFloat(double d) {
  const double a = std::fabs(d);
  return !std::isfinite(d) || a == 0 || (a >= std::numeric_limits<float>::min() && a <= std::numeric_limits<float>::max());
}

// The float the server makes of a double's shortest text (which fitsFloat
// accepted): the nearest float to that decimal. That is the nearest float to
// the double itself, since no float rounding boundary lies between a double and
// its shortest text, unless the double sits exactly on a boundary: only then is
// the text parsed here as the server parses it.
float floatOfText(double d) {
  const float f = static_cast<float>(d);
  if (!std::isfinite(d) || static_cast<double>(f) == d) return f;
  const float other = std::nextafter(f, d > f ? std::numeric_limits<float>::infinity()
                                              : -std::numeric_limits<float>::infinity());
  if (d != (static_cast<double>(f) + static_cast<double>(other)) / 2) return f;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  float parsed = 0;
  if (auto r = std::from_chars(buf, end, parsed); ec != std::errc() || r.ec != std::errc()) return f;
  return parsed;
}

// The double the server makes of a float's shortest text.
double doubleOfText(float f) {
  if (!std::isfinite(f)) return f;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

std::optional<int64_t> intOf(const Value& v) {
  if (v.kind() == ValueKind::kInt) return v.as_int();
  if (v.kind() == ValueKind::kUint && v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v.as_uint());
  return std::nullopt;
}

std::optional<double> float8Of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kFloat64: return v.as_float64();
    case ValueKind::kFloat32: return doubleOfText(v.as_float32());
    case ValueKind::kInt: return static_cast<double>(v.as_int());
    case ValueKind::kUint: return static_cast<double>(v.as_uint());
    default: return std::nullopt;
  }
}

// A real column's value, or nothing when the text form is needed. Only checked
// (and so spared the text round trip of doubles) when `convert` is false.
std::optional<float> float4Of(const Value& v, bool convert) {
  switch (v.kind()) {
    case ValueKind::kFloat32: return v.as_float32();
    case ValueKind::kFloat64:
      if (!fitsFloat(v.as_float64())) return std::nullopt;
      return convert ? floatOfText(v.as_float64()) : 0.0f;
    case ValueKind::kInt: return static_cast<float>(v.as_int());
    case ValueKind::kUint: return static_cast<float>(v.as_uint());
    default: return std::nullopt;
  }
}

// Microseconds since 2000-01-01 of a timestamp's text form as the server reads
// it: the wall clock in the value's own offset for a column without zone, the
// instant for one with. The fraction is rounded as the server rounds the
// decimal it parses (to the nearest microsecond, ties to even, by way of a double).
std::optional<int64_t> pgMicros(const Timestamp& t, bool wall_clock) {
  int64_t secs = t.unix_seconds() + (wall_clock ? t.offset() : 0);
  if (secs > kMaxUnixSeconds || secs < -kMaxUnixSeconds) return std::nullopt;
  const auto frac = static_cast<int64_t>(std::nearbyint(static_cast<double>(t.nanos()) / 1e9 * 1e6));
  return (secs - kPgEpochUnix) * 1000000 + frac;
}

std::optional<int32_t> pgDays(const Timestamp& t) {
  int64_t secs = t.unix_seconds() + t.offset();
  if (secs > kMaxUnixSeconds || secs < -kMaxUnixSeconds) return std::nullopt;
  int64_t days = secs / 86400;
  if (secs % 86400 < 0) --days;
  return static_cast<int32_t>(days - kPgEpochUnix / 86400);
}

// The 16 bytes of a uuid written as 32 hex digits, with or without the hyphens
// of the 8-4-4-4-12 form.
bool parseUuid(std::string_view s, unsigned char out[16]) {
  const bool hyphens = s.size() == 36;
  if (!hyphens && s.size() != 32) return false;
  size_t i = 0;
  for (int b = 0; b < 16; ++b) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return false;
      ++i;
    }
    const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[b] = static_cast<unsigned char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

// The decimal text of a number value for a numeric column, as the text form
// writes it; false for values numeric's binary form does not take here.
bool numericText(const Value& v, std::string& text) {
  switch (v.kind()) {
    case ValueKind::kInt:
    case ValueKind::kUint:
    case ValueKind::kText:
    case ValueKind::kBytes: appendText(text, v, false); return true;
    case ValueKind::kFloat32:
    case ValueKind::kFloat64: {
      const double d = v.kind() == ValueKind::kFloat32 ? v.as_float32() : v.as_float64();
      if (!std::isfinite(d)) return false;
      appendText(text, v, false);
      return true;
    }
    default: return false;
  }
}

// Writes (when `out` is given) or checks one non-null value.
bool encode(std::string* out, BinaryCodec codec, const Value& v) {
  switch (codec) {
    case BinaryCodec::kNone: return false;
    case BinaryCodec::kBool:
      if (v.kind() != ValueKind::kBool) return false;
      if (out) {
        putLength(*out, 1);
        *out += v.as_bool() ? '\1' : '\0';
      }
      return true;
    case BinaryCodec::kInt2:
    case BinaryCodec::kInt4:
    case BinaryCodec::kInt8: {
      auto n = intOf(v);
      if (!n) return false;
      if (codec == BinaryCodec::kInt2) {
        if (*n < std::numeric_limits<int16_t>::min() || *n > std::numeric_limits<int16_t>::max()) return false;
        if (out) putField(*out, static_cast<int16_t>(*n));
      } else if (codec == BinaryCodec::kInt4) {
        if (*n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) return false;
        if (out) putField(*out, static_cast<int32_t>(*n));
      } else if (out) {
        putField(*out, *n);
      }
      return true;
    }
    case BinaryCodec::kFloat4: {
      auto f = float4Of(v, out != nullptr);
      if (!f) return false;
      if (out) putField(*out, std::bit_cast<uint32_t>(*f));
      return true;
    }
    case BinaryCodec::kFloat8: {
      auto d = float8Of(v);
      if (!d) return false;
      if (out) putField(*out, std::bit_cast<uint64_t>(*d));
      return true;
    }
    case BinaryCodec::kNumeric: {
      std::string text;
      if (!numericText(v, text)) return false;
      std::string field;
      if (!appendNumericBinary(field, text)) return false;
      if (out) *out += field;
      return true;
    }
    case BinaryCodec::kText:
    case BinaryCodec::kJsonb:
    case BinaryCodec::kBytea:
      if (!out) return true;
      if (v.kind() == ValueKind::kText || v.kind() == ValueKind::kBytes) {
        const std::string& s = v.as_string_like();
        putLength(*out, s.size() + (codec == BinaryCodec::kJsonb));
        if (codec == BinaryCodec::kJsonb) *out += '\1';
        *out += s;
      } else {
        std::string text;
        if (codec == BinaryCodec::kJsonb) text += '\1';
        appendText(text, v, false);
        putLength(*out, text.size());
        *out += text;
      }
      return true;
    case BinaryCodec::kDate: {
      if (v.kind() != ValueKind::kTimestamp) return false;
      auto days = pgDays(v.as_time());
      if (!days) return false;
      if (out) putField(*out, *days);
      return true;
    }
    case BinaryCodec::kTimestamp:
    case BinaryCodec::kTimestamptz: {
      if (v.kind() != ValueKind::kTimestamp) return false;
      auto us = pgMicros(v.as_time(), codec == BinaryCodec::kTimestamp);
      if (!us) return false;
      if (out) putField(*out, *us);
      return true;
    }
    case BinaryCodec::kUuid: {
      if (v.kind() != ValueKind::kText && v.kind() != ValueKind::kBytes) return false;
      unsigned char bytes[16];
      if (!parseUuid(v.as_string_like(), bytes)) return false;
      if (out) {
        putLength(*out, 16);
        out->append(reinterpret_cast<const char*>(bytes), 16);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

BinaryCodec binaryCodecFor(Oid type) {
  switch (type) {
    case 16: return BinaryCodec::kBool;
    case 17: return BinaryCodec::kBytea;
    case 20: return BinaryCodec::kInt8;
    case 21: return BinaryCodec::kInt2;
    case 23: return BinaryCodec::kInt4;
    case 25:     // text
    case 114:    // json
    case 1042:   // character
    case 1043: return BinaryCodec::kText;  // character varying
    case 700: return BinaryCodec::kFloat4;
    case 701: return BinaryCodec::kFloat8;
    case 1082: return BinaryCodec::kDate;
    case 1114: return BinaryCodec::kTimestamp;
    case 1184: return BinaryCodec::kTimestamptz;
    case 1700: return BinaryCodec::kNumeric;
    case 2950: return BinaryCodec::kUuid;
    case 3802: return BinaryCodec::kJsonb;
    default: return BinaryCodec::kNone;
  }
}

bool binaryEncodable(BinaryCodec codec, const Value& v) { return encode(nullptr, codec, v); }

void appendBinaryField(std::string& out, BinaryCodec codec, const Value& v) {
  if (v.is_nullish()) {
    putBig(out, int32_t{-1});
    return;
  }
  encode(&out, codec, v);
}

void appendBinaryHeader(std::string& out) {
  out.append("PGCOPY\n\377\r\n\0", 11);
  putBig(out, int32_t{0});  // flags
  putBig(out, int32_t{0});  // header extension length
}

void appendBinaryRowStart(std::string& out, size_t fields) { putBig(out, static_cast<int16_t>(fields)); }

void appendBinaryTrailer(std::string& out) { putBig(out, int16_t{-1}); }

void appendBinaryBytes(std::string& out, std::string_view bytes) {
  putLength(out, bytes.size());
  out.append(bytes);
}

void appendBinaryNull(std::string& out) { putBig(out, int32_t{-1}); }

bool decodeBinaryRows(std::span<const std::string> blocks, std::span<const uint32_t> types, int64_t rows,
                      std::vector<Value>& out) {
  int64_t row = 0;
  for (const std::string_view data : blocks) {
    size_t at = 0;
    auto take = [&](auto& v) {
      if (data.size() - at < sizeof v) return false;
      std::memcpy(&v, data.data() + at, sizeof v);
      at += sizeof v;
      if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
      return true;
    };
    for (; at < data.size(); ++row) {
      int16_t fields = 0;
      if (row == rows || !take(fields) || fields < 0 || static_cast<size_t>(fields) != types.size()) return false;
      for (uint32_t type : types) {
        int32_t length = 0;
        if (!take(length)) return false;
        if (length < 0) {
          out.push_back(Value::MakeNull());
          continue;
        }
        if (data.size() - at < static_cast<size_t>(length)) return false;
        out.push_back(decodeBinaryValue(type, data.substr(at, static_cast<size_t>(length))));
        at += static_cast<size_t>(length);
      }
    }
  }
  return row == rows;
}

bool appendNumericBinary(std::string& out, std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const size_t point = s.find('.');
  std::string_view whole = s.substr(0, point);
  std::string_view frac = point == std::string_view::npos ? std::string_view{} : s.substr(point + 1);
  if (whole.empty() && frac.empty()) return false;
  for (std::string_view part : {whole, frac})
    for (char c : part)
      if (c < '0' || c > '9') return false;
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  const size_t dscale = frac.size();
  if (dscale > 0x3FFF) return false;

  // Base-10000 digits aligned on the decimal point: the whole part is padded on
  // the left and the fraction on the right to multiples of four.
  std::vector<int16_t> groups;
  const size_t lead = (4 - whole.size() % 4) % 4;
  auto take = [&](std::string_view digits, size_t pad_left) {
    int v = 0, n = 0;
    for (size_t k = 0; k < pad_left; ++k) ++n;
    for (char c : digits) {
      v = v * 10 + (c - '0');
      if (++n == 4) {
        groups.push_back(static_cast<int16_t>(v));
        v = 0;
        n = 0;
      }
    }
    if (n) {
      for (; n < 4; ++n) v *= 10;
      groups.push_back(static_cast<int16_t>(v));
    }
  };
  take(whole, lead);
  const size_t whole_groups = groups.size();
  take(frac, 0);
  int weight = static_cast<int>(whole_groups) - 1;
  // Leading and trailing zero groups carry nothing.
  size_t first = 0;
  while (first < groups.size() && groups[first] == 0) {
    ++first;
    --weight;
  }
  size_t last = groups.size();
  while (last > first && groups[last - 1] == 0) --last;
  const size_t ndigits = last - first;
  if (ndigits == 0) {
    weight = 0;
    negative = false;
  }
  if (ndigits > kMaxNumericGroups || weight > 0x7FFF || weight < -0x8000) return false;
  putLength(out, 8 + 2 * ndigits);
  putBig(out, static_cast<int16_t>(ndigits));
  putBig(out, static_cast<int16_t>(weight));
  putBig(out, static_cast<uint16_t>(negative ? 0x4000 : 0));
  putBig(out, static_cast<int16_t>(dscale));
  for (size_t i = first; i < last; ++i) putBig(out, groups[i]);
  return true;
}

}  // namespace tavrin::adapters::postgres
