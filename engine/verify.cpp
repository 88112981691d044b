#include "engine/verify.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/thread.h"
#include "core/time.h"
#include "engine/internal.h"

namespace tavrin::engine {

using adapters::ColumnType;
using adapters::TypeFamily;
using adapters::Value;
using adapters::ValueKind;

namespace {

std::string shortest(double d) {
  if (d == 0) return "0";  // also -0
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// A 4-byte float by its own shortest text, then read as an 8-byte one, so that
// 0.05f and the 0.05 an engine stored from its text compare equal.
std::string shortest(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, end, d);
  return ec == std::errc() ? shortest(d) : std::string();
}

std::optional<double> readDouble(std::string_view s) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

// "-007.500" -> "-7.5", "0.000" -> "0", "12." -> "12"; nothing for anything that
// is not a plain decimal.
std::optional<std::string> normalDecimal(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole) || !digits(fraction)) return std::nullopt;
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string out;
  if (negative && (!whole.empty() || !fraction.empty())) out += '-';
  out += whole.empty() ? std::string_view("0") : whole;
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string clock(const CivilTime& c) {
  return fmt::format("{:02}:{:02}:{:02}{}", c.hour, c.minute, c.second, FormatFraction(c.nanos));
}

std::string dateOf(const CivilTime& c) { return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day); }

// A text time of day with its fraction's trailing zeros dropped.
std::string normalClock(std::string s) {
  if (const size_t dot = s.find('.'); dot != std::string::npos) {
    size_t end = dot + 1;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    size_t last = end;
    while (last > dot + 1 && s[last - 1] == '0') --last;
    if (last == dot + 1) last = dot;
    s.erase(last, end - last);
  }
  return s;
}

// Any value as plain text, for the families that compare texts.
std::string plainText(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kInt: return std::to_string(v.as_int());
    case ValueKind::kUint: return std::to_string(v.as_uint());
    case ValueKind::kFloat32: return shortest(v.as_float32());
    case ValueKind::kFloat64: return shortest(v.as_float64());
    case ValueKind::kBool: return v.as_bool() ? "true" : "false";
    case ValueKind::kBytes: return v.as_bytes();
    case ValueKind::kText: return v.as_text();
    case ValueKind::kTimestamp: return FormatSQL(v.as_time());
    case ValueKind::kAbsent:
    case ValueKind::kNull: break;
  }
  return {};
}

std::string asNumber(const Value& v, bool decimal) {
  switch (v.kind()) {
    case ValueKind::kInt: return std::to_string(v.as_int());
    case ValueKind::kUint: return std::to_string(v.as_uint());
    case ValueKind::kBool: return v.as_bool() ? "1" : "0";
    case ValueKind::kFloat32:
    case ValueKind::kFloat64: {
      const double d = v.kind() == ValueKind::kFloat32 ? static_cast<double>(v.as_float32()) : v.as_float64();
      if (!decimal && d == static_cast<double>(static_cast<int64_t>(d))) return std::to_string(static_cast<int64_t>(d));
      char buf[512];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      if (ec != std::errc()) return shortest(d);
      return normalDecimal(std::string_view(buf, end)).value_or(std::string(buf, end));
    }
    default: {
      std::string s = plainText(v);
      return normalDecimal(s).value_or(std::move(s));
    }
  }
}

std::string asFloat(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kFloat32: return shortest(v.as_float32());
    case ValueKind::kFloat64: return shortest(v.as_float64());
    case ValueKind::kInt: return shortest(static_cast<double>(v.as_int()));
    case ValueKind::kUint: return shortest(static_cast<double>(v.as_uint()));
    default: {
      std::string s = plainText(v);
      if (auto d = readDouble(s)) return shortest(*d);
      return s;
    }
  }
}

std::string asBool(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kBool: return v.as_bool() ? "1" : "0";
    case ValueKind::kInt: return v.as_int() != 0 ? "1" : "0";
    case ValueKind::kUint: return v.as_uint() != 0 ? "1" : "0";
    default: break;
  }
  const std::string s = ToLower(plainText(v));
  if (s == "t" || s == "true" || s == "1" || s == "y" || s == "yes" || s == "on") return "1";
  if (s == "f" || s == "false" || s == "0" || s == "n" || s == "no" || s == "off") return "0";
  return s;
}

// Date-times as their UTC instant; a text no layout reads stays as it is.
std::string asTimestamp(const Value& v, TypeFamily family) {
  std::optional<Timestamp> t;
  if (v.kind() == ValueKind::kTimestamp) t = v.as_time();
  else if (v.kind() == ValueKind::kText || v.kind() == ValueKind::kBytes) t = ParseSQLTime(v.as_string_like());
  if (!t) return plainText(v);
  if (family == TypeFamily::kDate) return dateOf(t->Civil());
  if (family == TypeFamily::kTime) return clock(t->Civil());
  const CivilTime c = t->UTC().Civil();
  return dateOf(c) + " " + clock(c);
}

std::string asTime(const Value& v) {
  if (v.kind() == ValueKind::kTimestamp) return clock(v.as_time().Civil());
  return normalClock(plainText(v));
}

std::string asJson(const Value& v) {
  const std::string s = plainText(v);
  auto parsed = nlohmann::json::parse(s, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return s;
  return parsed.dump();  // objects keep their keys sorted
}

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

uint64_t hashBytes(std::string_view s, uint64_t seed) {
  uint64_t h = mix(seed ^ (s.size() * 0x9e3779b97f4a7c15ULL));
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t k = 0;
    std::memcpy(&k, s.data() + i, 8);
    h = mix(h ^ k) + 0x9e3779b97f4a7c15ULL;
  }
  uint64_t k = 0;
  std::memcpy(&k, s.data() + i, s.size() - i);
  return mix(h ^ k ^ (static_cast<uint64_t>(s.size() - i) << 56));
}

// Both sides' reading of the compared columns: the source's columns in the
// source's order, each with the type its values are read by.
struct Columns {
  std::vector<std::string> names;
  std::vector<ColumnType> types;
  // Decimal columns copied into or out of SQLite, which keeps a decimal as the
  // double nearest to it: compared as that double on both sides.
  std::vector<bool> as_double;
};

// A decimal as the double SQLite keeps of it: "12345678901234567890.5" and the
// 1.2345678901234567e19 it was stored as read the same.
std::string decimalAsDouble(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kInt: return asNumber(Value::Float64(static_cast<double>(v.as_int())), true);
    case ValueKind::kUint: return asNumber(Value::Float64(static_cast<double>(v.as_uint())), true);
    case ValueKind::kText:
    case ValueKind::kBytes: {
      std::string_view s = v.as_string_like();
      while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      if (auto d = readDouble(s)) return asNumber(Value::Float64(*d), true);
      return asNumber(v, true);
    }
    default: return asNumber(v, true);
  }
}

// Positions of `names` in a batch, -1 where the batch lacks one.
std::vector<int> positions(const adapters::Batch& b, const std::vector<std::string>& names) {
  std::vector<int> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(b.ColumnIndex(n));
  return out;
}

void addRows(const adapters::Batch& b, const Columns& cols, RowDigest& digest) {
  const auto at = positions(b, cols.names);
  std::string row;
  for (int64_t r = 0; r < b.rows; ++r) {
    row.clear();
    const auto values = b.Row(r);
    for (size_t c = 0; c < at.size(); ++c) {
      const Value absent;
      const Value& v = at[c] < 0 ? absent : values[static_cast<size_t>(at[c])];
      if (v.is_nullish()) {
        row += "N;";
        continue;
      }
      const std::string text = cols.as_double[c] ? decimalAsDouble(v) : CanonicalValue(v, cols.types[c]);
      row += 'V';
      row += std::to_string(text.size());
      row += ':';
      row += text;
    }
    digest.Add(row);
  }
}

// Key bounds of a compared range, both inclusive.
struct KeyRange {
  int64_t lo = 0;
  int64_t hi = 0;
};

// The digest of a table's rows on one side: those with `pk` in `range`, or all
// of them when `pk` is empty.
Result<RowDigest> digest(const Context& ctx, adapters::SourceAdapter& side, const std::string& table,
                         const Columns& cols, const std::string& pk, KeyRange range, int64_t page_rows,
                         const TableValueRules* rules = nullptr) {
  RowDigest d;
  adapters::BatchOptions opts;
  opts.limit = page_rows;
  if (!pk.empty()) {
    opts.pk_col = pk;
    opts.pk_min = range.lo;
    opts.pk_max = range.hi;
    opts.pk_max_incl = true;
  }
  // Only an empty page ends the reading: a source may cut a page short (by
  // bytes) with rows still to come.
  while (true) {
    if (ctx.Done()) return Unexpected(ctx.Err());
    auto b = side.ReadBatch(ctx, table, opts);
    if (!b) return Unexpected(std::move(b.error()));
    if (b->rows == 0) break;
    if (rules)
      if (auto r = ApplyValueRules(*rules, table, *b); !r) return Unexpected(std::move(r.error()));
    addRows(*b, cols, d);
    if (!pk.empty()) {
      if (b->last_pk >= range.hi) break;
      opts.pk_min = b->last_pk + 1;
    } else if (!b->last_key.empty()) {
      opts.last_pk = b->last_key;
    } else {
      opts.offset += b->rows;
    }
  }
  return d;
}

// Both sides' digests of the same rows, read at once: the target's on a thread
// of its own while the source's is read here (in turn, when no thread can be
// started).
std::pair<Result<RowDigest>, Result<RowDigest>> bothDigests(const Context& ctx, adapters::SourceAdapter& source,
                                                            const std::string& table, adapters::SourceAdapter& target,
                                                            const std::string& target_table, const Columns& cols,
                                                            const std::string& pk, KeyRange range, int64_t page_rows,
                                                            const TableValueRules* rules) {
  Result<RowDigest> on_target;
  auto reader = StartThread("verify reader", [&] {
    on_target = digest(ctx, target, target_table, cols, pk, range, page_rows);
  });
  if (!reader) on_target = digest(ctx, target, target_table, cols, pk, range, page_rows);
  auto on_source = digest(ctx, source, table, cols, pk, range, page_rows, rules);
  if (reader) reader->join();
  return {std::move(on_source), std::move(on_target)};
}

}  // namespace

std::string CanonicalValue(const Value& v, const ColumnType& type) {
  switch (type.family) {
    case TypeFamily::kInteger: return asNumber(v, false);
    case TypeFamily::kDecimal: return asNumber(v, true);
    case TypeFamily::kFloat: return asFloat(v);
    case TypeFamily::kBoolean: return asBool(v);
    case TypeFamily::kBytes: return hex(plainText(v));
    case TypeFamily::kDate:
    case TypeFamily::kTimestamp:
    case TypeFamily::kTimestampTz: return asTimestamp(v, type.family);
    case TypeFamily::kTime: return asTime(v);
    case TypeFamily::kJson: return asJson(v);
    case TypeFamily::kUuid: return ToLower(plainText(v));
    case TypeFamily::kText:
      if (type.fixed) {
        std::string s = plainText(v);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
      }
      return plainText(v);
    case TypeFamily::kInterval:
    case TypeFamily::kEnum:
    case TypeFamily::kArray:
    case TypeFamily::kUnknown: break;
  }
  return plainText(v);
}

void RowDigest::Add(std::string_view canonical_row) {
  a += hashBytes(canonical_row, 0x243f6a8885a308d3ULL);
  b += hashBytes(canonical_row, 0x13198a2e03707344ULL);
  ++rows;
}

Result<adapters::TableVerification> VerifyTable(const Context& ctx, adapters::SourceAdapter& source,
                                      adapters::SourceAdapter& target, const adapters::TableSchema& source_schema,
                                      adapters::SqlEngine source_engine, const adapters::TableSchema& target_schema,
                                      adapters::SqlEngine target_engine, const VerifyOptions& options) {
  const std::string& table = source_schema.name;
  const std::string& target_table = target_schema.name;
  adapters::TableVerification out{.table_name = table, .status = std::string(kVerifyMatched)};

  Columns cols;
  for (const auto& c : source_schema.columns) {
    const auto on_target = std::find_if(target_schema.columns.begin(), target_schema.columns.end(),
                                        [&](const adapters::ColumnDef& t) { return t.name == c.name; });
    if (on_target == target_schema.columns.end()) {
      out.status = kVerifyMismatch;
      out.detail = fmt::format("column {} is missing on the target", c.name);
      return out;
    }
    auto type = adapters::ParseColumnType(target_engine, *on_target);
    if (type.family == TypeFamily::kUnknown) type = adapters::ParseColumnType(source_engine, c);
    cols.names.push_back(c.name);
    cols.as_double.push_back(type.family == TypeFamily::kDecimal && source_engine != target_engine &&
                             (source_engine == adapters::SqlEngine::kSqlite ||
                              target_engine == adapters::SqlEngine::kSqlite));
    cols.types.push_back(std::move(type));
  }

  auto source_rows = source.GetRowCount(ctx, table);
  if (!source_rows) return Wrap(std::move(source_rows.error()), "count source rows of {}", table);
  auto target_rows = target.GetRowCount(ctx, target_table);
  if (!target_rows) return Wrap(std::move(target_rows.error()), "count target rows of {}", table);
  out.source_rows = *source_rows;
  out.target_rows = *target_rows;
  const std::string counts = fmt::format("source {} rows, target {} rows", out.source_rows, out.target_rows);

  const int64_t page = std::max<int64_t>(1, options.page_rows);
  const std::string pk = internal::detectIntegerPK(source_schema);
  if (pk.empty() || out.source_rows == 0) {
    if (out.source_rows == 0 && out.target_rows == 0) return out;
    auto [s, t] = bothDigests(ctx, source, table, target, target_table, cols, {}, {}, page, options.source_rules);
    if (!s) return Wrap(std::move(s.error()), "read source table {}", table);
    if (!t) return Wrap(std::move(t.error()), "read target table {}", table);
    if (*s != *t || out.source_rows != out.target_rows) {
      out.status = kVerifyMismatch;
      out.detail = out.source_rows != out.target_rows ? "row counts differ: " + counts
                                                      : "rows differ (" + counts + ")";
    }
    return out;
  }

  auto bounds = source.GetPKRange(ctx, table, pk);
  if (!bounds) return Wrap(std::move(bounds.error()), "key range of {}", table);
  const auto [lo, hi] = *bounds;
  // Ranges of about range_rows rows each, assuming keys spread evenly.
  const int64_t ranges = std::max<int64_t>(1, (out.source_rows + options.range_rows - 1) / std::max<int64_t>(1, options.range_rows));
  const unsigned __int128 span = static_cast<unsigned __int128>(static_cast<__int128>(hi) - lo) + 1;
  const unsigned __int128 width = std::max<unsigned __int128>(1, (span + ranges - 1) / ranges);
  for (__int128 start = lo; start <= hi; start += static_cast<__int128>(width)) {
    const KeyRange r{static_cast<int64_t>(start),
                     static_cast<int64_t>(std::min<__int128>(hi, start + static_cast<__int128>(width) - 1))};
    auto [s, t] = bothDigests(ctx, source, table, target, target_table, cols, pk, r, page, options.source_rules);
    if (!s) return Wrap(std::move(s.error()), "read source table {}", table);
    if (!t) return Wrap(std::move(t.error()), "read target table {}", table);
    if (*s != *t) {
      out.status = kVerifyMismatch;
      out.detail = fmt::format("rows with {} in [{}, {}] differ (source {} rows, target {} rows there)", pk, r.lo,
                               r.hi, s->rows, t->rows);
      return out;
    }
  }
  if (out.source_rows != out.target_rows) {
    out.status = kVerifyMismatch;
    out.detail = fmt::format("row counts differ: {}; the target has rows with {} outside [{}, {}]", counts, pk, lo, hi);
  }
  return out;
}

}  // namespace tavrin::engine
