#include "engine/verify.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>
#include <atomic>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/thread.h"
#include "core/time.h"
#include "engine/internal.h"
#include "engine/page_cursor.h"
#include "engine/page_reader.h"

namespace tavrin::engine {

using adapters::ColumnType;
using adapters::TypeFamily;
using adapters::Value;
using adapters::ValueKind;

namespace {

// Appends `d` by its shortest round-trip text ("0" for both zeros).
void appendShortest(std::string& out, double d) {
  if (d == 0) {
    out += '0';
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec == std::errc()) out.append(buf, end);
}

// A 4-byte float by its own shortest text, then read as an 8-byte one, so that
// 0.05f and the 0.05 an engine stored from its text compare equal.
void appendShortest(std::string& out, float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return;
  double d = 0;
  std::from_chars(buf, end, d);
  appendShortest(out, d);
}

template <typename Int>
void appendInt(std::string& out, Int i) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, end);
}

std::optional<double> readDouble(std::string_view s) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

// HH:MM:SS with the fraction's trailing zeros dropped.
void appendClock(std::string& out, const CivilTime& c) {
  AppendClock(out, c.hour, c.minute, c.second);
  AppendFraction(out, c.nanos);
}

// A text time of day with its fraction's trailing zeros dropped.
void appendNormalClock(std::string& out, std::string_view s) {
  if (const size_t dot = s.find('.'); dot != std::string_view::npos) {
    size_t end = dot + 1;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    size_t last = end;
    while (last > dot + 1 && s[last - 1] == '0') --last;
    if (last == dot + 1) last = dot;
    out += s.substr(0, last);
    out += s.substr(end);
    return;
  }
  out += s;
}

// Any value as plain text, for the families that compare texts.
void appendPlain(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::kInt: return appendInt(out, v.as_int());
    case ValueKind::kUint: return appendInt(out, v.as_uint());
    case ValueKind::kFloat32: return appendShortest(out, v.as_float32());
    case ValueKind::kFloat64: return appendShortest(out, v.as_float64());
    case ValueKind::kBool: out += v.as_bool() ? "true" : "false"; return;
    case ValueKind::kBytes:
    case ValueKind::kText: out += v.as_string_like(); return;
    case ValueKind::kTimestamp: out += FormatSQL(v.as_time()); return;
    case ValueKind::kAbsent:
    case ValueKind::kNull: break;
  }
}

// The value's text when it is one, without a copy; else its plain text in `scratch`.
std::string_view plainView(const Value& v, std::string& scratch) {
  if (v.kind() == ValueKind::kText || v.kind() == ValueKind::kBytes) return v.as_string_like();
  scratch.clear();
  appendPlain(scratch, v);
  return scratch;
}

void appendNumber(std::string& out, const Value& v, bool decimal) {
  switch (v.kind()) {
    case ValueKind::kInt: return appendInt(out, v.as_int());
    case ValueKind::kUint: return appendInt(out, v.as_uint());
    case ValueKind::kBool: out += v.as_bool() ? '1' : '0'; return;
    case ValueKind::kFloat32:
    case ValueKind::kFloat64: {
      const double d = v.kind() == ValueKind::kFloat32 ? static_cast<double>(v.as_float32()) : v.as_float64();
      if (!decimal && d == static_cast<double>(static_cast<int64_t>(d))) return appendInt(out, static_cast<int64_t>(d));
      char buf[512];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      if (ec != std::errc()) return appendShortest(out, d);
      if (!AppendPlainDecimal(out, std::string_view(buf, end))) out.append(buf, end);
      return;
    }
    default: {
      std::string scratch;
      const std::string_view s = plainView(v, scratch);
      if (!AppendPlainDecimal(out, s)) out += s;
    }
  }
}

void appendFloat(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::kFloat32: return appendShortest(out, v.as_float32());
    case ValueKind::kFloat64: return appendShortest(out, v.as_float64());
    case ValueKind::kInt: return appendShortest(out, static_cast<double>(v.as_int()));
    case ValueKind::kUint: return appendShortest(out, static_cast<double>(v.as_uint()));
    default: {
      std::string scratch;
      const std::string_view s = plainView(v, scratch);
      if (auto d = readDouble(s)) return appendShortest(out, *d);
      out += s;
    }
  }
}

void appendBool(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::kBool: out += v.as_bool() ? '1' : '0'; return;
    case ValueKind::kInt: out += v.as_int() != 0 ? '1' : '0'; return;
    case ValueKind::kUint: out += v.as_uint() != 0 ? '1' : '0'; return;
    default: break;
  }
  std::string scratch;
  const std::string s = ToLower(plainView(v, scratch));
  if (s == "t" || s == "true" || s == "1" || s == "y" || s == "yes" || s == "on") out += '1';
  else if (s == "f" || s == "false" || s == "0" || s == "n" || s == "no" || s == "off") out += '0';
  else out += s;
}

// Date-times as their UTC instant; a text no layout reads stays as it is.
void appendTimestamp(std::string& out, const Value& v, TypeFamily family) {
  std::optional<Timestamp> t;
  if (v.kind() == ValueKind::kTimestamp) t = v.as_time();
  else if (v.kind() == ValueKind::kText || v.kind() == ValueKind::kBytes) t = ParseSQLTime(v.as_string_like());
  if (!t) return appendPlain(out, v);
  const CivilTime c = family == TypeFamily::kDate ? t->Civil() : t->UTC().Civil();
  AppendDate(out, c.year, c.month, c.day);
  if (family == TypeFamily::kDate) return;
  out += ' ';
  appendClock(out, c);
}

void appendTime(std::string& out, const Value& v) {
  if (v.kind() == ValueKind::kTimestamp) {
    // A time of day is read as a date-time on day 0; PostgreSQL's 24:00:00
    // falls on day 1, and compares as the 24:00:00 other engines keep.
    const CivilTime c = v.as_time().Civil();
    if (c.year == 0 && c.month == 1 && c.day == 2 && c.hour == 0 && c.minute == 0 && c.second == 0 && c.nanos == 0) {
      out += "24:00:00";
      return;
    }
    return appendClock(out, c);
  }
  std::string scratch;
  appendNormalClock(out, plainView(v, scratch));
}

void appendJson(std::string& out, const Value& v) {
  std::string scratch;
  const std::string_view s = plainView(v, scratch);
  auto parsed = nlohmann::json::parse(s, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) out += s;
  else out += parsed.dump();  // objects keep their keys sorted
}

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Two independent 64-bit hashes of `s` in one pass. Each 8-byte word enters
// both lanes through a step that is one-to-one in the word and in the lane, so
// rows that differ in a single word always hash apart; the lanes end in a full
// avalanche.
std::pair<uint64_t, uint64_t> hashBytes(std::string_view s) {
  constexpr uint64_t kP1 = 0x9e3779b97f4a7c15ULL, kP2 = 0xc2b2ae3d27d4eb4fULL;
  uint64_t a = 0x243f6a8885a308d3ULL ^ s.size(), b = 0x13198a2e03707344ULL + s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t k = 0;
    std::memcpy(&k, s.data() + i, 8);
    a = std::rotl(a ^ k, 29) * kP1;
    b = std::rotl(b + k, 31) * kP2;
  }
  uint64_t k = static_cast<uint64_t>(s.size() - i) << 56;
  std::memcpy(&k, s.data() + i, s.size() - i);
  a = std::rotl(a ^ k, 29) * kP1;
  b = std::rotl(b + k, 31) * kP2;
  return {mix(a), mix(b ^ (a >> 17))};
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
void appendDecimalAsDouble(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::kInt: return appendNumber(out, Value::Float64(static_cast<double>(v.as_int())), true);
    case ValueKind::kUint: return appendNumber(out, Value::Float64(static_cast<double>(v.as_uint())), true);
    case ValueKind::kText:
    case ValueKind::kBytes: {
      std::string_view s = v.as_string_like();
      while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      if (auto d = readDouble(s)) return appendNumber(out, Value::Float64(*d), true);
      return appendNumber(out, v, true);
    }
    default: return appendNumber(out, v, true);
  }
}

// Positions of `names` in a batch, -1 where the batch lacks one.
std::vector<int> positions(const adapters::Batch& b, const std::vector<std::string>& names) {
  std::vector<int> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(b.ColumnIndex(n));
  return out;
}

// Each value's canonical text is followed by its length and a 'V'; NULL is a
// lone 'N'. Read from the end, a row splits into its values one way only.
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
        row += 'N';
        continue;
      }
      const size_t start = row.size();
      if (cols.as_double[c]) appendDecimalAsDouble(row, v);
      else AppendCanonicalValue(row, v, cols.types[c]);
      const auto length = static_cast<uint32_t>(row.size() - start);
      row.append(reinterpret_cast<const char*>(&length), sizeof length);
      row += 'V';
    }
    digest.Add(row);
  }
}

// Key bounds of a compared range, both inclusive.
struct KeyRange {
  int64_t lo = 0;
  int64_t hi = 0;
};

// One side of a comparison: an adapter that reads it, what that adapter can
// do, and the widest row read from the table there.
struct Side {
  adapters::SourceAdapter& adapter;
  const adapters::SourceCapabilities& caps;
  std::atomic<int64_t> width{0};
};

// The digest of a table's rows on one side: those with `pk` in `range`, or all
// of them when `pk` is empty. The next page is read on a task of its own while
// this one is hashed.
Result<RowDigest> digest(const Context& ctx, Side& side, const std::string& table, const Columns& cols,
                         const std::string& pk, KeyRange range, const VerifyOptions& options,
                         const TableValueRules* rules = nullptr) {
  RowDigest d;
  PageReader reader(ctx, side.adapter, side.caps, table,
                    pk.empty() ? PageCursor::Continuing(0, "") : PageCursor::KeyRange(pk, range.lo, range.hi),
                    {.batch_size = std::max<int64_t>(1, options.page_rows),
                     .max_bytes = options.page_bytes,
                     .depth = 1,
                     .name_errors = false},
                    &side.width);
  // Only an empty page ends the reading: a source may cut a page short (by
  // bytes) with rows still to come.
  while (true) {
    auto page = reader.Next();
    if (!page) return Unexpected(std::move(page.error()));
    if (page->batch.rows == 0) break;
    if (rules)
      if (auto r = ApplyValueRules(*rules, table, page->batch); !r) return Unexpected(std::move(r.error()));
    addRows(page->batch, cols, d);
  }
  return d;
}

// Both sides' digests of the same rows, read at once: the target's on a thread
// of its own while the source's is read here (in turn, when no thread can be
// started).
std::pair<Result<RowDigest>, Result<RowDigest>> bothDigests(const Context& ctx, Side& source, const std::string& table,
                                                            Side& target, const std::string& target_table,
                                                            const Columns& cols, const std::string& pk, KeyRange range,
                                                            const VerifyOptions& options) {
  Result<RowDigest> on_target;
  auto reader = StartThread("verify reader", [&] {
    on_target = digest(ctx, target, target_table, cols, pk, range, options, options.target_rules);
  });
  if (!reader) on_target = digest(ctx, target, target_table, cols, pk, range, options, options.target_rules);
  auto on_source = digest(ctx, source, table, cols, pk, range, options, options.source_rules);
  if (reader) reader->join();
  return {std::move(on_source), std::move(on_target)};
}

}  // namespace

void AppendCanonicalValue(std::string& out, const Value& v, const ColumnType& type) {
  switch (type.family) {
    case TypeFamily::kInteger: return appendNumber(out, v, false);
    case TypeFamily::kDecimal: return appendNumber(out, v, true);
    case TypeFamily::kFloat: return appendFloat(out, v);
    case TypeFamily::kBoolean: return appendBool(out, v);
    case TypeFamily::kBytes: return appendPlain(out, v);
    case TypeFamily::kDate:
    case TypeFamily::kTimestamp:
    case TypeFamily::kTimestampTz: return appendTimestamp(out, v, type.family);
    case TypeFamily::kTime: return appendTime(out, v);
    case TypeFamily::kJson: return appendJson(out, v);
    case TypeFamily::kUuid: {
      std::string scratch;
      for (char c : plainView(v, scratch)) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      return;
    }
    case TypeFamily::kText:
      if (type.fixed) {
        std::string scratch;
        std::string_view s = plainView(v, scratch);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        out += s;
        return;
      }
      break;
    case TypeFamily::kInterval:
    case TypeFamily::kEnum:
    case TypeFamily::kArray:
    case TypeFamily::kSpatial:
    case TypeFamily::kUnknown: break;
  }
  appendPlain(out, v);
}

std::string CanonicalValue(const Value& v, const ColumnType& type) {
  std::string out;
  AppendCanonicalValue(out, v, type);
  return out;
}

void RowDigest::Add(std::string_view canonical_row) {
  const auto [ha, hb] = hashBytes(canonical_row);
  a += ha;
  b += hb;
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
  std::string counts = fmt::format("source {} rows, target {} rows", out.source_rows, out.target_rows);

  const adapters::SourceCapabilities none;
  Side source_side{source, options.source_caps ? *options.source_caps : none};
  Side target_side{target, options.target_caps ? *options.target_caps : none};
  // Documents are read in _id order only, and their counts are estimates:
  // each side's rows are counted as they are read.
  const bool documents = source_side.caps.plan != nullptr;
  const std::string pk = documents ? std::string() : internal::detectIntegerPK(source_schema);
  if (pk.empty() || out.source_rows == 0) {
    if (out.source_rows == 0 && out.target_rows == 0 && !documents) return out;
    auto [s, t] = bothDigests(ctx, source_side, table, target_side, target_table, cols, {}, {}, options);
    if (!s) return Wrap(std::move(s.error()), "read source table {}", table);
    if (!t) return Wrap(std::move(t.error()), "read target table {}", table);
    if (documents) {
      out.source_rows = s->rows;
      out.target_rows = t->rows;
      counts = fmt::format("source {} rows, target {} rows", out.source_rows, out.target_rows);
    }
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
    auto [s, t] = bothDigests(ctx, source_side, table, target_side, target_table, cols, pk, r, options);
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
