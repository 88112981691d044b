#include "engine/value_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "adapters/array_json.h"
#include "core/strings.h"
#include "core/time.h"

namespace tavrin::engine {

using adapters::SqlEngine;
using adapters::TypeFamily;
using adapters::Value;
using adapters::ValueKind;

namespace {

bool dateFamily(TypeFamily f) {
  return f == TypeFamily::kDate || f == TypeFamily::kTimestamp || f == TypeFamily::kTimestampTz;
}

// Families whose values travel as text; a byte string (bytea, BLOB) takes any
// bytes.
bool textFamily(TypeFamily f) {
  switch (f) {
    case TypeFamily::kText:
    case TypeFamily::kJson:
    case TypeFamily::kEnum:
    case TypeFamily::kArray:
    case TypeFamily::kUnknown:
      return true;
    default:
      return false;
  }
}

std::optional<ValueRule> ruleFor(SqlEngine source, SqlEngine target, const adapters::ColumnType& type) {
  if (source == SqlEngine::kMysql && target != SqlEngine::kMysql && type.family == TypeFamily::kSpatial)
    return ValueRule::kSpatialAsWkt;
  if (source == SqlEngine::kMysql && target == SqlEngine::kSqlite && type.family == TypeFamily::kBytes &&
      type.bits > 0 && type.bits <= 64)
    return ValueRule::kBitsAsInteger;
  if (target == SqlEngine::kPostgres) {
    if (source == SqlEngine::kMysql && dateFamily(type.family)) return ValueRule::kZeroDate;
    if (source == SqlEngine::kMysql && type.family == TypeFamily::kTime) return ValueRule::kTimeOfDay;
    if (textFamily(type.family)) return ValueRule::kPostgresText;
    return std::nullopt;
  }
  if (source == SqlEngine::kPostgres && dateFamily(type.family))
    return target == SqlEngine::kSqlite ? ValueRule::kInfinityAsText : ValueRule::kNoInfinity;
  // A MySQL decimal holds what the column is created as: decimal(65,30) for
  // PostgreSQL's unconstrained numeric, at most 65 digits and 30 after the point.
  if (source == SqlEngine::kPostgres && target == SqlEngine::kMysql && type.family == TypeFamily::kDecimal)
    return ValueRule::kDecimalDigits;
  if (source == SqlEngine::kPostgres && target == SqlEngine::kMysql && type.family == TypeFamily::kFloat)
    return ValueRule::kFiniteFloat;
  if (source == SqlEngine::kPostgres && target == SqlEngine::kMysql && type.family == TypeFamily::kArray)
    return ValueRule::kArrayAsJson;
  if (target == SqlEngine::kSqlite && type.family == TypeFamily::kInteger && type.is_unsigned && type.bytes == 8)
    return ValueRule::kSignedRange;
  if (target == SqlEngine::kSqlite && type.family == TypeFamily::kDecimal) return ValueRule::kSqliteDecimal;
  if (target == SqlEngine::kSqlite && type.family == TypeFamily::kFloat) return ValueRule::kNaNAsText;
  if (source == SqlEngine::kSqlite && target == SqlEngine::kMysql && dateFamily(type.family))
    return ValueRule::kNumberAsDate;
  // Only SQLite holds text that is not UTF-8; MySQL's own stays a byte string.
  if (source == SqlEngine::kSqlite && target == SqlEngine::kMysql && textFamily(type.family))
    return ValueRule::kUtf8Text;
  return std::nullopt;
}

int digitsAt(std::string_view s, size_t pos, size_t count) {
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "0000-00-00", "2026-00-05", "0000-00-00 00:00:00": a date with a zero part.
bool zeroDate(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  return digitsAt(s, 0, 4) == 0 || digitsAt(s, 5, 2) == 0 || digitsAt(s, 8, 2) == 0;
}

// Whether a MySQL TIME ("[-]h:mm:ss[.ffffff]") lies within a day, from
// 00:00:00 to 24:00:00, as PostgreSQL's time does.
bool timeOfDay(std::string_view s) {
  if (s.empty() || s[0] == '-') return false;
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 3) return true;  // not a span: left to the server
  const int hours = digitsAt(s, 0, colon);
  if (hours < 24) return true;
  return hours == 24 && s.find_first_not_of("0:.", colon) == std::string_view::npos;
}

// A plain decimal in its shortest spelling; nothing for any other text.
std::optional<std::string> plainDecimal(std::string_view s) {
  std::string out;
  if (!AppendPlainDecimal(out, s)) return std::nullopt;
  return out;
}

// How SQLite's NUMERIC columns keep a decimal's text: a whole number within
// 64 bits as an integer (returned, to be written as one), any other number as
// the nearest double. Lost when that double does not read back as the same
// number; text that is not a plain decimal is kept as text.
struct SqliteNumber {
  std::optional<int64_t> integer;
  bool lost = false;
};
SqliteNumber sqliteNumber(std::string_view s) {
  const auto exact = plainDecimal(s);
  if (!exact) return {};
  if (exact->find('.') == std::string::npos) {
    int64_t i = 0;
    const auto [end, ec] = std::from_chars(exact->data(), exact->data() + exact->size(), i);
    if (ec == std::errc() && end == exact->data() + exact->size()) return {.integer = i};
  }
  double d = 0;
  std::from_chars(exact->data(), exact->data() + exact->size(), d);
  char buf[512];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return {.lost = ec != std::errc() || plainDecimal(std::string_view(buf, end)) != exact};
}

// Why a decimal's text does not fit `whole` digits before the point and
// `scale` after it, or empty when it does.
std::string decimalMisfit(std::string_view s, int whole, int scale) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789.") != std::string_view::npos)
    return fmt::format("the number {} has no equal in a MySQL decimal", Quote(s));
  const size_t dot = digits.find('.');
  std::string_view before = digits.substr(0, dot), after;
  if (dot != std::string_view::npos) after = digits.substr(dot + 1);
  while (!before.empty() && before.front() == '0') before.remove_prefix(1);
  while (!after.empty() && after.back() == '0') after.remove_suffix(1);
  if (static_cast<int>(after.size()) > scale)
    return fmt::format("the number {} has {} digits after the point, and the MySQL decimal column holds {}",
                       Quote(s.size() > 40 ? std::string(s.substr(0, 40)) + "…" : std::string(s)), after.size(),
                       scale);
  if (static_cast<int>(before.size()) > whole)
    return fmt::format("the number {} has {} digits before the point, and the MySQL decimal column holds {}",
                       Quote(s.size() > 40 ? std::string(s.substr(0, 40)) + "…" : std::string(s)), before.size(),
                       whole);
  return {};
}

bool infinity(std::string_view s) { return s == "infinity" || s == "-infinity"; }

// Well-known binary read into well-known text ("POINT(1 2)"), as MySQL's
// ST_AsText writes it.
class WkbReader {
 public:
  explicit WkbReader(std::string_view b) : b_(b) {}
  bool geometry(std::string& out, int depth = 0) {
    if (depth > 32 || at_ >= b_.size()) return false;
    little_ = b_[at_++] == 1;
    uint32_t type = 0;
    if (!u32(type)) return false;
    static constexpr const char* kNames[] = {"", "POINT", "LINESTRING", "POLYGON", "MULTIPOINT",
                                             "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION"};
    if (type < 1 || type > 7) return false;
    out += kNames[type];
    if (type == 1) {
      out += '(';
      if (!point(out)) return false;
      out += ')';
      return true;
    }
    uint32_t n = 0;
    if (!u32(n)) return false;
    if (n == 0) {
      out += " EMPTY";
      return true;
    }
    out += '(';
    for (uint32_t i = 0; i < n; ++i) {
      if (i) out += ',';
      bool ok = false;
      switch (type) {
        case 2: ok = point(out); break;
        case 3: ok = ring(out); break;
        case 4: ok = inner(out, 1); break;
        case 5: ok = inner(out, 2); break;
        case 6: ok = inner(out, 3); break;
        default: ok = geometry(out, depth + 1); break;
      }
      if (!ok) return false;
    }
    out += ')';
    return true;
  }
  bool done() const { return at_ == b_.size(); }

 private:
  bool u32(uint32_t& v) {
    if (b_.size() - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<uint32_t>(static_cast<unsigned char>(b_[at_ + (little_ ? i : 3 - i)]));
      v |= byte << (8 * i);
    }
    at_ += 4;
    return true;
  }
  bool f64(std::string& out) {
    if (b_.size() - at_ < 8) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
      bits |= static_cast<uint64_t>(static_cast<unsigned char>(b_[at_ + (little_ ? i : 7 - i)])) << (8 * i);
    at_ += 8;
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    out += fmt::format("{}", d);
    return true;
  }
  bool point(std::string& out) {
    if (!f64(out)) return false;
    out += ' ';
    return f64(out);
  }
  bool ring(std::string& out) {
    uint32_t n = 0;
    if (!u32(n)) return false;
    out += '(';
    for (uint32_t i = 0; i < n; ++i) {
      if (i) out += ',';
      if (!point(out)) return false;
    }
    out += ')';
    return true;
  }
  // A member of a MULTI geometry: a geometry of its own, written without its name.
  bool inner(std::string& out, uint32_t want) {
    if (at_ >= b_.size()) return false;
    little_ = b_[at_++] == 1;
    uint32_t type = 0;
    if (!u32(type) || type != want) return false;
    if (want == 1) return point(out);
    if (want == 2) return ring(out);
    uint32_t n = 0;
    if (!u32(n)) return false;
    out += '(';
    for (uint32_t i = 0; i < n; ++i) {
      if (i) out += ',';
      if (!ring(out)) return false;
    }
    out += ')';
    return true;
  }

  std::string_view b_;
  size_t at_ = 0;
  bool little_ = true;
};

// MySQL's internal form of a geometry (a 4-byte little-endian SRID, then the
// well-known binary) as well-known text; nothing when it is not one.
std::optional<std::string> geometryText(std::string_view bytes) {
  if (bytes.size() < 9) return std::nullopt;
  uint32_t srid = 0;
  for (int i = 0; i < 4; ++i) srid |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  std::string out = srid ? fmt::format("SRID={};", srid) : std::string();
  WkbReader reader(bytes.substr(4));
  if (!reader.geometry(out) || !reader.done()) return std::nullopt;
  return out;
}

// A value as a failure message shows it: short, quoted, bytes in hex.
std::string shown(const Value& v) {
  constexpr size_t kMax = 40;
  switch (v.kind()) {
    case ValueKind::kAbsent:
    case ValueKind::kNull: return "NULL";
    case ValueKind::kInt: return std::to_string(v.as_int());
    case ValueKind::kUint: return std::to_string(v.as_uint());
    case ValueKind::kFloat32: return fmt::format("{}", v.as_float32());
    case ValueKind::kFloat64: return fmt::format("{}", v.as_float64());
    case ValueKind::kBool: return v.as_bool() ? "true" : "false";
    case ValueKind::kTimestamp: return FormatRFC3339(v.as_time());
    case ValueKind::kText: {
      const std::string& t = v.as_text();
      return t.size() <= kMax ? Quote(t) : Quote(t.substr(0, kMax)) + "…";
    }
    case ValueKind::kBytes: {
      const std::string& b = v.as_bytes();
      std::string out = "X'";
      for (size_t i = 0; i < std::min(b.size(), kMax / 2); ++i)
        out += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
      return out + (b.size() > kMax / 2 ? "…'" : "'");
    }
  }
  return {};
}

// The row as a failure names it: by its key, or by its first values when the
// table has none.
std::string rowText(const TableValueRules& rules, const adapters::Batch& batch, int64_t row) {
  std::vector<std::string> names, values;
  const auto cells = batch.Row(row);
  if (!rules.key.empty()) {
    for (const auto& k : rules.key) {
      const int i = batch.ColumnIndex(k);
      if (i < 0) continue;
      names.push_back(k);
      values.push_back(shown(cells[static_cast<size_t>(i)]));
    }
    if (!names.empty()) return fmt::format("key ({}) = ({})", Join(names, ", "), Join(values, ", "));
  }
  for (size_t i = 0; i < batch.width() && i < 4; ++i) {
    names.push_back(batch.columns[i]);
    values.push_back(shown(cells[i]));
  }
  return fmt::format("the row without a key ({}) = ({})", Join(names, ", "), Join(values, ", "));
}

// What kPlannedType does with one value: nothing, a new value for it
// (`changed` says whether it counts as written other than as read), or the
// reason the column's type cannot hold it.
struct Planned {
  std::optional<Value> value;
  bool changed = false;
  std::string refused;
};

// 2^53: the integers a double holds exactly end here.
constexpr int64_t kExactInDouble = int64_t{1} << 53;

bool uuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

Planned planned(const ColumnValueRule& rule, const Value& v) {
  const ValueKind kind = v.kind();
  if (kind == ValueKind::kNull || kind == ValueKind::kAbsent) return {};
  const std::string holds = fmt::format(", which the planned type {} does not hold", Quote(rule.type));
  auto refuse = [&](std::string what) { return Planned{.refused = std::move(what) + holds}; };
  auto text = [&] { return kind == ValueKind::kText ? v.as_text() : std::string(); };
  switch (rule.family) {
    case TypeFamily::kInteger: {
      if (kind == ValueKind::kInt || kind == ValueKind::kUint) return {};
      if (kind == ValueKind::kFloat64) {
        const double d = v.as_float64();
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
          return {.value = Value::Int(static_cast<int64_t>(d))};
        return refuse(fmt::format("the number {} is not an integer", shown(v)));
      }
      int64_t n = 0;
      if (kind == ValueKind::kText && ParseInt64(TrimSpace(v.as_text()), n)) return {.value = Value::Int(n)};
      return refuse(fmt::format("{} is not an integer", shown(v)));
    }
    case TypeFamily::kFloat: {
      if (kind == ValueKind::kFloat64 || kind == ValueKind::kFloat32) return {};
      if (kind == ValueKind::kInt) {
        const int64_t n = v.as_int();
        const double d = static_cast<double>(n);
        // Past 2^53 the nearest double may be another integer: kept, and counted.
        const bool exact = (n >= -kExactInDouble && n <= kExactInDouble) ||
                           (d < 9.2233720368547758e18 && static_cast<int64_t>(d) == n);
        return {.value = Value::Float64(d), .changed = !exact};
      }
      double d = 0;
      const std::string t = text();
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (kind == ValueKind::kText && !t.empty() && ec == std::errc() && end == t.data() + t.size()) return {};
      return refuse(fmt::format("{} is not a number", shown(v)));
    }
    case TypeFamily::kDecimal: {
      if (kind == ValueKind::kInt || kind == ValueKind::kUint) return {};
      if (kind == ValueKind::kFloat64) {
        if (std::isfinite(v.as_float64())) return {};
        return refuse(fmt::format("the number {} has no decimal form", shown(v)));
      }
      if (kind == ValueKind::kText && plainDecimal(TrimSpace(v.as_text()))) return {};
      return refuse(fmt::format("{} is not a decimal number", shown(v)));
    }
    case TypeFamily::kBoolean: {
      if (kind == ValueKind::kBool) return {};
      if (kind == ValueKind::kInt && (v.as_int() == 0 || v.as_int() == 1)) return {.value = Value::Bool(v.as_int() == 1)};
      return refuse(fmt::format("{} is not a boolean", shown(v)));
    }
    case TypeFamily::kDate:
    case TypeFamily::kTimestamp:
    case TypeFamily::kTimestampTz: {
      if (kind == ValueKind::kTimestamp) {
        // BSON dates span ±292 million years; no date column holds more than
        // PostgreSQL's 4713 BC to 294276 AD.
        const int64_t year = v.as_time().UTC().Civil().year;
        if (year < -4712 || year > 294276) return refuse(fmt::format("the date {} is beyond the years a date column holds", shown(v)));
        return {};
      }
      if (kind == ValueKind::kText && (ParseSQLTime(v.as_text()) || ParseRFC3339(v.as_text()))) return {};
      return refuse(fmt::format("{} is not a date", shown(v)));
    }
    case TypeFamily::kUuid: {
      if (kind == ValueKind::kText && uuidText(v.as_text())) return {};
      if (kind == ValueKind::kBytes && v.as_bytes().size() == 16) {
        const std::string& b = v.as_bytes();
        std::string out;
        for (size_t i = 0; i < 16; ++i) {
          if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
          out += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
        }
        return {.value = Value::Text(std::move(out))};
      }
      return refuse(fmt::format("{} is not a uuid", shown(v)));
    }
    case TypeFamily::kBytes:
      if (kind == ValueKind::kBytes || kind == ValueKind::kText) return {};
      return refuse(fmt::format("{} is not a byte string", shown(v)));
    case TypeFamily::kTime:
      if (kind == ValueKind::kText) return {};
      return refuse(fmt::format("{} is not a time of day", shown(v)));
    default:
      // Text and JSON columns take every kind, written as its text.
      return {};
  }
}

// A MySQL DATETIME's text to the microsecond: "2024-01-02 03:04:05.006000",
// without the fraction when it is zero.
std::string wallClockText(const CivilTime& c) {
  std::string out;
  AppendDate(out, c.year, c.month, c.day);
  out += fmt::format(" {:02}:{:02}:{:02}", c.hour, c.minute, c.second);
  if (c.nanos != 0) out += fmt::format(".{:06}", c.nanos / 1000);
  return out;
}

// Whether JSON text holds the escape \u0000 (and not an escaped backslash
// followed by "u0000").
bool jsonNulEscape(std::string_view s) {
  for (size_t at = s.find("u0000"); at != std::string_view::npos; at = s.find("u0000", at + 1)) {
    size_t slashes = 0;
    while (slashes < at && s[at - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) return true;
  }
  return false;
}

// Why a text cannot go into PostgreSQL, or empty when it can.
std::string postgresRefuses(const std::string& s, bool json) {
  if (std::memchr(s.data(), '\0', s.size()) != nullptr) return "text holding a NUL character";
  if (const size_t at = InvalidUtf8At(s); at != std::string_view::npos)
    return fmt::format("text that is not UTF-8 (byte 0x{:02x} at offset {})", static_cast<unsigned char>(s[at]), at);
  if (json && jsonNulEscape(s)) return "JSON holding a NUL character (\\u0000)";
  return {};
}

}  // namespace

TableValueRules ValueRulesFor(std::string_view source_type, std::string_view target_type,
                              const adapters::TableSchema& table) {
  TableValueRules rules;
  const auto source = adapters::EngineOf(source_type), target = adapters::EngineOf(target_type);
  if (!source || !target || source_type == target_type) return rules;
  const bool documents = source_type == "mongodb";
  for (const auto& c : table.columns) {
    const auto type = adapters::ParseColumnType(*source, c);
    if (documents) {
      // Text and JSON columns take every kind as its text.
      if (!textFamily(type.family))
        rules.columns.push_back(
            {.column = c.name, .rule = ValueRule::kPlannedType, .family = type.family, .type = c.type});
      if (*target == SqlEngine::kMysql && dateFamily(type.family))
        rules.columns.push_back({.column = c.name, .rule = ValueRule::kUtcDateTime});
    }
    auto rule = ruleFor(*source, *target, type);
    // PostgreSQL's infinite times come as text; a document's dates never do.
    if (documents && (rule == ValueRule::kInfinityAsText || rule == ValueRule::kNoInfinity)) continue;
    if (!rule) continue;
    const bool numbers = type.element == TypeFamily::kInteger || type.element == TypeFamily::kDecimal ||
                         type.element == TypeFamily::kFloat;
    ColumnValueRule r{c.name, *rule, c.nullable && !c.primary_key, numbers, type.family == TypeFamily::kJson};
    if (*rule == ValueRule::kDecimalDigits) {
      const int p = type.precision ? std::clamp(*type.precision, 1, 65) : 65;
      r.scale = type.precision ? std::min({type.scale.value_or(0), 30, p}) : 30;
      r.whole_digits = p - r.scale;
    }
    rules.columns.push_back(std::move(r));
  }
  if (!rules.empty()) rules.key = table.PrimaryKey();
  return rules;
}

TableValueRules VerifyTargetRulesFor(std::string_view source_type, std::string_view target_type,
                                     const adapters::TableSchema& table) {
  TableValueRules rules;
  const auto target = adapters::EngineOf(target_type);
  if (source_type != "mongodb" || target != SqlEngine::kMysql) return rules;
  for (const auto& c : table.columns)
    if (dateFamily(adapters::ParseColumnType(*target, c).family))
      rules.columns.push_back({.column = c.name, .rule = ValueRule::kWallClockText});
  if (!rules.empty()) rules.key = table.PrimaryKey();
  return rules;
}

Result<std::vector<int64_t>> ApplyValueRules(const TableValueRules& rules, const std::string& table,
                                             adapters::Batch& batch) {
  std::vector<int64_t> changed(rules.columns.size(), 0);
  for (size_t k = 0; k < rules.columns.size(); ++k) {
    const ColumnValueRule& rule = rules.columns[k];
    const int at = batch.ColumnIndex(rule.column);
    if (at < 0) continue;
    const auto col = static_cast<size_t>(at);
    auto refuse = [&](int64_t row, std::string_view what) {
      return Fail(ErrorKind::kInvalid, "table {}, column {}, {}: {}", Quote(table), Quote(rule.column),
                  rowText(rules, batch, row), what);
    };
    for (int64_t r = 0; r < batch.rows; ++r) {
      Value& v = batch.Row(r)[col];
      const ValueKind kind = v.kind();
      if (rule.rule == ValueRule::kPlannedType) {
        Planned p = planned(rule, v);
        if (!p.refused.empty()) return refuse(r, p.refused);
        if (p.value) v = std::move(*p.value);
        if (p.changed) ++changed[k];
        continue;
      }
      if (rule.rule == ValueRule::kUtcDateTime || rule.rule == ValueRule::kWallClockText) {
        if (kind != ValueKind::kTimestamp) continue;
        const CivilTime c = rule.rule == ValueRule::kUtcDateTime ? v.as_time().UTC().Civil() : v.as_time().Civil();
        if (c.year < 1 || c.year > 9999)
          return refuse(r, fmt::format("the date {} is outside the years 1 to 9999, which are all a MySQL DATETIME "
                                       "holds",
                                       shown(v)));
        v = Value::Text(wallClockText(c));
        continue;
      }
      if (rule.rule == ValueRule::kSignedRange) {
        if (kind == ValueKind::kUint && v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return refuse(r, fmt::format("the unsigned integer {} is above the signed 64-bit range, which is all a "
                                       "SQLite integer holds",
                                       v.as_uint()));
        continue;
      }
      if (rule.rule == ValueRule::kFiniteFloat) {
        const bool finite = kind == ValueKind::kFloat64   ? std::isfinite(v.as_float64())
                            : kind == ValueKind::kFloat32 ? std::isfinite(v.as_float32())
                                                          : true;
        if (!finite) return refuse(r, fmt::format("{} has no equal in a MySQL float", shown(v)));
        continue;
      }
      if (rule.rule == ValueRule::kNaNAsText) {
        const bool nan = kind == ValueKind::kFloat64   ? std::isnan(v.as_float64())
                         : kind == ValueKind::kFloat32 ? std::isnan(v.as_float32())
                                                       : false;
        if (nan) {
          v = Value::Text("NaN");
          ++changed[k];
        }
        continue;
      }
      if (rule.rule == ValueRule::kSqliteDecimal) {
        if (kind == ValueKind::kUint && v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return refuse(r, fmt::format("the decimal {} has more digits than SQLite keeps of a number (a 64-bit "
                                       "integer or a double)",
                                       v.as_uint()));
        if (kind != ValueKind::kText && kind != ValueKind::kBytes) continue;
        const auto kept = sqliteNumber(v.as_string_like());
        if (kept.lost)
          return refuse(r, fmt::format("the decimal {} has more digits than SQLite keeps of a number (a 64-bit "
                                       "integer or a double)",
                                       Quote(v.as_string_like())));
        if (kept.integer) v = Value::Int(*kept.integer);
        continue;
      }
      if (rule.rule == ValueRule::kBitsAsInteger) {
        if (kind != ValueKind::kBytes) continue;
        const std::string& b = v.as_bytes();
        uint64_t n = 0;
        for (unsigned char c : b) n = (n << 8) | c;
        if (b.size() > 8 || n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return refuse(r, fmt::format("the bits {} are above the signed 64-bit range, which is all a SQLite "
                                       "integer holds",
                                       shown(v)));
        v = Value::Int(static_cast<int64_t>(n));
        continue;
      }
      if (rule.rule == ValueRule::kSpatialAsWkt) {
        if (kind != ValueKind::kBytes) continue;
        auto text = geometryText(v.as_bytes());
        if (!text) return refuse(r, fmt::format("the geometry {} could not be read", shown(v)));
        v = Value::Text(std::move(*text));
        continue;
      }
      if (rule.rule == ValueRule::kNumberAsDate) {
        if (kind == ValueKind::kInt || kind == ValueKind::kUint || kind == ValueKind::kFloat32 ||
            kind == ValueKind::kFloat64)
          return refuse(r, fmt::format("the number {} is not a date; MySQL would read it as one", shown(v)));
        continue;
      }
      if (kind != ValueKind::kText && kind != ValueKind::kBytes) continue;
      const std::string& s = v.as_string_like();
      switch (rule.rule) {
        case ValueRule::kArrayAsJson:
          if (kind == ValueKind::kText)
            if (auto json = adapters::PgArrayToJson(s, rule.numbers)) v = Value::Text(std::move(*json));
          break;
        case ValueRule::kZeroDate:
          if (kind != ValueKind::kText || !zeroDate(s)) break;
          if (!rule.nullable)
            return refuse(r, fmt::format("the zero date {} has no equal in this target, and the column does not "
                                         "allow NULL",
                                         Quote(s)));
          v = Value::MakeNull();
          ++changed[k];
          break;
        case ValueRule::kInfinityAsText:
          if (kind == ValueKind::kText && infinity(s)) ++changed[k];
          break;
        case ValueRule::kNoInfinity:
          if (kind == ValueKind::kText && infinity(s))
            return refuse(r, fmt::format("{} has no equal in this target", Quote(s)));
          break;
        case ValueRule::kPostgresText:
          if (auto why = postgresRefuses(s, rule.json); !why.empty())
            return refuse(r, why + " cannot be written into PostgreSQL");
          break;
        case ValueRule::kTimeOfDay:
          if (kind == ValueKind::kText && !timeOfDay(s))
            return refuse(r, fmt::format("the time {} is not a time of day, which is all a PostgreSQL time holds",
                                         Quote(s)));
          break;
        case ValueRule::kDecimalDigits:
          if (kind != ValueKind::kText) break;
          if (auto why = decimalMisfit(s, rule.whole_digits, rule.scale); !why.empty()) return refuse(r, why);
          break;
        case ValueRule::kSignedRange:
        case ValueRule::kFiniteFloat:
        case ValueRule::kNaNAsText:
        case ValueRule::kSqliteDecimal:
        case ValueRule::kNumberAsDate:
        case ValueRule::kBitsAsInteger:
        case ValueRule::kSpatialAsWkt:
        case ValueRule::kPlannedType:
        case ValueRule::kUtcDateTime:
        case ValueRule::kWallClockText:
          break;
        case ValueRule::kUtf8Text:
          if (const size_t bad = InvalidUtf8At(s); bad != std::string_view::npos)
            return refuse(r, fmt::format("text that is not UTF-8 (byte 0x{:02x} at offset {}) cannot be written "
                                         "into a utf8mb4 column",
                                         static_cast<unsigned char>(s[bad]), bad));
          break;
      }
    }
  }
  return changed;
}

std::string_view ChangedValuesText(ValueRule rule) {
  switch (rule) {
    case ValueRule::kZeroDate: return "zero dates written as NULL";
    case ValueRule::kInfinityAsText: return "infinite dates or times written as text";
    case ValueRule::kNaNAsText: return "NaN floats written as text";
    case ValueRule::kPlannedType: return "integers past 2^53 written as the nearest double";
    default: return "values changed";
  }
}

}  // namespace tavrin::engine
