/*
 * Maps the sampled fields of a MongoDB collection to PostgreSQL columns. InferSchema walks the
 * fields in order and passes one set of used column names through inferField, so an earlier field
 * gets the plain name and a later clash a suffix. The type of _id comes from InferIDType; for
 * other fields InferType sends mixed ones to WidenTypes and the rest to SingleTypeMapping. These
 * choices read the first entry of a type list as the dominant one, so the lists must arrive sorted
 * by falling count. ApplyAnnotations works on a finished schema, and the ToJSON overloads
 * serialise the result.
 */
#include "analyzer/mongo/infer.h"

#include <algorithm>
#include <cwctype>
#include <locale.h>
#include <map>

#include <fmt/format.h>

#include "adapters/records_json.h"
#include "core/strings.h"

namespace tavrin::analyzer::mongo {
namespace {

using adapters::SchemaPlanRow;

FieldOption opt(std::string pg_type, std::string strategy) { return {std::move(pg_type), std::move(strategy)}; }

// Decodes one UTF-8 code point at s[i]; an invalid byte reads as U+FFFD of length 1.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  // Goes through unsigned char because plain char may be signed, and the comparisons with 0xC2 and
  // above would then fail. The caller must ensure i < s.size().
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Lead bytes 0xC0 and 0xC1 get length 0 because they could only begin overlong forms of ASCII.
  const size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  bool ok = len > 0 && i + len <= s.size();
  for (size_t k = 1; ok && k < len; ++k) ok = (b(i + k) & 0xC0) == 0x80;
  if (!ok) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte; each continuation byte then adds six. For "é" (C3
  // A9): 0xC3 & 0x1F = 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += len;
  // Overlong forms, surrogates and values above U+10FFFF are well formed bytewise, so they can be
  // rejected only after decoding. By then i has passed the whole sequence, and SanitizeName writes
  // a single "_" for it.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0xFFFD;
  return cp;
}

// Unicode decimal digits (general category Nd): runs of ten from these zeros.
bool isDecimalDigit(char32_t cp) {
  static constexpr char32_t kZeros[] = {
      0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66, 0x0CE6, 0x0D66,
      0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50,
      0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10, 0x104A0, 0x10D30,
      0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950,
      0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140,
      0x1E2F0, 0x1E950, 0x1FBF0};
  // Each entry covers z to z + 9: U+0663 falls in the run from U+0660, since it is below U+066A.
  for (char32_t z : kZeros)
    if (cp >= z && cp < z + 10) return true;
  return false;
}

bool isLetter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // The C.UTF-8 locale classifies every Unicode code point; it is built into glibc.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // glibc counts non-ASCII digits as alphabetic, so they are excluded here; otherwise "٣x" would
  // count as starting with a letter and miss its "_" prefix in SanitizeName. If the locale can't
  // be created, non-ASCII characters count as non-letters and become "_".
  return utf8 && !isDecimalDigit(cp) && iswalpha_l(static_cast<wint_t>(cp), utf8);
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cutBytes(std::string_view s, size_t max) {
  // Past this line s is longer than max, so reading s[max] below stays in bounds. With 62 "y" plus
  // "é" (64 bytes) and max 63, s[63] is a continuation byte, so the cut steps back to 62 and drops
  // the "é" whole.
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// S of the widening rules: the type names without "Null".
std::set<std::string> nonNullTypes(const std::vector<TypeCount>& types) {
  // A set, so that WidenTypes can compare whole combinations regardless of count order.
  // WalkDocument keeps nulls out of the type counts, so the filter matters only for lists built
  // elsewhere.
  std::set<std::string> s;
  for (const auto& t : types)
    if (t.type_name != "Null") s.insert(t.type_name);
  return s;
}

InferredField inferField(const std::string& project_id, const std::string& collection, std::set<std::string>& used,
                         const FieldFrequency& f) {
  InferredField out;
  out.frequency = f;
  SchemaPlanRow& row = out.plan_row;
  row.project_id = project_id;
  row.collection = collection;
  row.field_name = f.field_name;
  // The key keeps its name unchecked, which relies on _id being the first field, as Frequencies
  // arranges. Once it is in used, a field such as "-id", which also sanitises to "_id", becomes
  // "_id_2".
  if (f.field_name == "_id") {
    TypeChoice c = InferIDType(f.types);
    used.insert("_id");
    row.pg_column = "_id";
    row.pg_type = c.pg_type;
    // Fixed for the key whatever c.strategy says. For a Document _id the choice is "as_jsonb";
    // only the options carry that, while the row says "direct".
    row.strategy = "direct";
    row.is_pk = true;
    row.nullable = false;
    out.options = std::move(c.options);
    out.warnings = std::move(c.warnings);
    return out;
  }
  TypeChoice c = InferType(f);
  std::string candidate = f.field_name;
  std::replace(candidate.begin(), candidate.end(), '.', '_');
  row.pg_column = SanitizeName(candidate, used);
  // SanitizeName only reads the set, so the name must be added here before the next field. "a.b"
  // and "a_b" both give "a_b"; the first takes it and the second becomes "a_b_2".
  used.insert(row.pg_column);
  row.pg_type = c.pg_type;
  row.strategy = c.strategy;
  row.is_pk = false;
  // A dotted path is nullable even when the sample shows it in every document; a top-level field
  // is NOT NULL only if no sampled document had it null or absent.
  row.nullable = f.null_count > 0 || f.absent_count > 0 || f.field_name.find('.') != std::string::npos;
  out.options = std::move(c.options);
  out.warnings = std::move(c.warnings);
  return out;
}

json::Json optionsJSON(const std::vector<FieldOption>& options) {
  json::Json out = json::Json::array();
  for (const auto& o : options) out.push_back({{"pg_type", o.pg_type}, {"strategy", o.strategy}});
  return out;
}

}  // namespace

json::Json ToJSON(const InferredField& f) {
  json::Json out = {{"frequency", ToJSON(f.frequency)},
                    {"plan_row", adapters::ToJSON(f.plan_row)},
                    {"options", optionsJSON(f.options)}};
  // The key is left out when there are no warnings, so readers must take its absence as an empty
  // list.
  if (!f.warnings.empty()) out["warnings"] = f.warnings;
  return out;
}

json::Json ToJSON(const InferredSchema& s) {
  json::Json fields = json::Json::array();
  for (const auto& f : s.fields) fields.push_back(ToJSON(f));
  return {{"collection", s.collection},
          {"estimated_count", s.estimated_count},
          {"sample_size", s.sample_size},
          {"fields", std::move(fields)},
          {"table_schema", adapters::ToJSON(s.table_schema)}};
}

InferredSchema InferSchema(const CollectionSample& sample, const std::string& project_id) {
  InferredSchema out{.collection = sample.collection, .estimated_count = sample.estimated_count,
                     .sample_size = sample.sample_size};
  out.table_schema.name = sample.collection;
  std::set<std::string> used;
  for (const auto& f : sample.fields) {
    InferredField field = inferField(project_id, sample.collection, used, f);
    // A reference into field, so the column must be built before field is moved into out.fields
    // below.
    const SchemaPlanRow& r = field.plan_row;
    if (r.strategy == "direct" || r.strategy == "as_jsonb")
      out.table_schema.columns.push_back(
          {.name = r.pg_column, .type = r.pg_type, .nullable = r.nullable, .primary_key = r.is_pk});
    out.fields.push_back(std::move(field));
  }
  // Added last so that the real fields have first claim on their names: if the collection has its
  // own "_extra", this catch-all column becomes "_extra_2".
  out.table_schema.columns.push_back({.name = SanitizeName("_extra", used), .type = "jsonb", .nullable = true});
  return out;
}

// Only the most frequent type decides: Int32(9), String(1) gives integer, with no widening and no
// polymorphic warning. An empty list falls back to text.
TypeChoice InferIDType(const std::vector<TypeCount>& types) {
  const std::string dominant = types.empty() ? "" : types.front().type_name;
  if (dominant.empty() || dominant == "ObjectId" || dominant == "String") return {"text", "direct", {opt("text", "direct")}, {}};
  if (dominant == "Int32") return {"integer", "direct", {opt("integer", "direct"), opt("bigint", "direct")}, {}};
  if (dominant == "Int64") return {"bigint", "direct", {opt("bigint", "direct"), opt("integer", "direct")}, {}};
  if (dominant == "Binary") return {"text", "direct", {opt("text", "direct"), opt("uuid", "direct")}, {}};
  if (dominant == "Document")
    return {"jsonb",
            "as_jsonb",
            {opt("jsonb", "as_jsonb")},
            {"compound _id (Document type) not supported in v1 \xE2\x80\x94 migration will fail for this collection"}};
  return {"text", "direct", {opt("text", "direct")}, {fmt::format("unusual _id type {} \xE2\x80\x94 defaulting to text", Quote(dominant))}};
}

TypeChoice InferType(const FieldFrequency& field) {
  // No types means that only nulls were seen, or nothing at all, so there is no evidence to choose
  // by. The check also guards front() below.
  if (field.types.empty()) return {"text", "direct", {opt("text", "direct")}, {}};
  if (field.polymorphic) return WidenTypes(field);
  return SingleTypeMapping(field.types.front().type_name);
}

// In each branch the first option repeats the chosen type and strategy, an order that
// ApplyAnnotations relies on. Options with an empty type are the "skip" and "flatten" strategies.
TypeChoice SingleTypeMapping(const std::string& t) {
  if (t == "String") return {"text", "direct", {opt("text", "direct"), opt("jsonb", "as_jsonb")}, {}};
  if (t == "Int32")
    return {"integer", "direct", {opt("integer", "direct"), opt("bigint", "direct"), opt("text", "direct")}, {}};
  if (t == "Int64") return {"bigint", "direct", {opt("bigint", "direct"), opt("text", "direct")}, {}};
  if (t == "Double")
    return {"double precision",
            "direct",
            {opt("double precision", "direct"), opt("numeric", "direct"), opt("text", "direct")},
            {}};
  if (t == "Decimal128")
    return {"numeric", "direct", {opt("numeric", "direct"), opt("double precision", "direct"), opt("text", "direct")}, {}};
  if (t == "Boolean") return {"boolean", "direct", {opt("boolean", "direct"), opt("text", "direct")}, {}};
  if (t == "Date") return {"timestamptz", "direct", {opt("timestamptz", "direct"), opt("text", "direct")}, {}};
  if (t == "Binary") return {"bytea", "direct", {opt("bytea", "direct"), opt("text", "direct")}, {}};
  if (t == "ObjectId") return {"text", "direct", {opt("text", "direct")}, {}};
  if (t == "Regex")
    return {"text", "direct", {opt("text", "direct"), opt("", "skip")}, {"Regex stored as pattern string; flags are dropped"}};
  if (t == "Array") return {"jsonb", "as_jsonb", {opt("jsonb", "as_jsonb"), opt("", "skip")}, {}};
  if (t == "Document") return {"jsonb", "as_jsonb", {opt("jsonb", "as_jsonb"), opt("", "flatten"), opt("", "skip")}, {}};
  return {"jsonb",
          "as_jsonb",
          {opt("jsonb", "as_jsonb"), opt("", "skip")},
          {fmt::format("BSON type {} has no direct Postgres mapping \xE2\x80\x94 stored as jsonb", Quote(t))}};
}

// The checks run from narrow to broad and the first match wins, so their order is part of the
// rules. Each result carries a warning that lists the types with their counts.
TypeChoice WidenTypes(const FieldFrequency& field) {
  const std::set<std::string> s = nonNullTypes(field.types);
  const std::vector<std::string> warning = {"polymorphic field: " + TypeSetStr(field.types)};
  auto within = [&](std::initializer_list<const char*> allowed) {
    for (const auto& t : s)
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return t == a; })) return false;
    return true;
  };
  const bool numeric = s.contains("Int32") || s.contains("Int64") || s.contains("Double");
  // Must precede the within test for Int32, Int64 and Double, which also accepts this pair and
  // would turn pure integers into double precision.
  if (s == std::set<std::string>{"Int32", "Int64"})
    return {"bigint", "direct", {opt("bigint", "direct"), opt("jsonb", "as_jsonb")}, warning};
  // Handled before the general Decimal128 rule because this pair also offers double precision as
  // an alternative.
  if (s == std::set<std::string>{"Double", "Decimal128"})
    return {"numeric", "direct", {opt("numeric", "direct"), opt("double precision", "direct"), opt("jsonb", "as_jsonb")}, warning};
  if (within({"Int32", "Int64", "Double"}))
    return {"double precision",
            "direct",
            {opt("double precision", "direct"), opt("numeric", "direct"), opt("jsonb", "as_jsonb")},
            warning};
  if (s.contains("Decimal128") && within({"Int32", "Int64", "Double", "Decimal128"}))
    return {"numeric", "direct", {opt("numeric", "direct"), opt("jsonb", "as_jsonb")}, warning};
  // Other scalars may be present too: Int32, String and Boolean give text. String with Boolean
  // alone has no number in it and falls through to the last rule, where jsonb leads and text is
  // the second option.
  if ((numeric || s.contains("Decimal128")) && s.contains("String") && !s.contains("Document") && !s.contains("Array"))
    return {"text", "direct", {opt("text", "direct"), opt("jsonb", "as_jsonb")}, warning};
  if (s.contains("Document") || s.contains("Array"))
    return {"jsonb", "as_jsonb", {opt("jsonb", "as_jsonb"), opt("", "skip")}, warning};
  return {"jsonb", "as_jsonb", {opt("jsonb", "as_jsonb"), opt("text", "direct"), opt("", "skip")}, warning};
}

std::string TypeSetStr(const std::vector<TypeCount>& types) {
  std::string out;
  for (const auto& t : types) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}({})", t.type_name, t.count);
  }
  return out;
}

std::string SanitizeName(std::string_view candidate, const std::set<std::string>& used) {
  std::string name;
  size_t i = 0;
  bool first = true;
  while (i < candidate.size()) {
    const size_t start = i;
    const char32_t cp = nextCodePoint(candidate, i);
    if (cp == '_' || isLetter(cp)) {
      name.append(candidate.substr(start, i - start));
    } else if (isDecimalDigit(cp)) {
      // Only the very first code point gets the prefix: "2fa" becomes "_2fa", but "$1" becomes
      // "_1" because the replaced "$" already supplies the underscore.
      if (first) name += '_';
      name.append(candidate.substr(start, i - start));
    } else {
      name += '_';
    }
    first = false;
  }
  // Happens only for an empty candidate, since each code point adds at least one byte.
  if (name.empty()) name = "_field";
  // PostgreSQL cuts identifiers to 63 bytes by default; cutting first means that clashes are
  // checked on the name it will really hold. The copy is needed because cutBytes returns a view
  // into name itself.
  name = std::string(cutBytes(name, 63));
  if (!used.contains(name)) return name;
  // Shortened again to make room for the suffix: 70 "x" are cut to 63, and if that name is taken,
  // the result is 60 "x" plus "_2", 62 bytes. Shorter names keep their full length.
  const std::string base(cutBytes(name, 60));
  for (int n = 2;; ++n) {
    std::string next = fmt::format("{}_{}", base, n);
    if (!used.contains(next)) return next;
  }
}

void ApplyAnnotations(InferredSchema& schema, const std::vector<AIAnnotation>& annotations) {
  std::map<std::string, const AIAnnotation*> by_field;
  // The last annotation for a field wins. The pointers refer to the caller's vector, which
  // outlives this map; names that match no field are ignored.
  for (const auto& a : annotations) by_field[a.field_name] = &a;
  for (auto& f : schema.fields) {
    auto found = by_field.find(f.plan_row.field_name);
    if (found == by_field.end()) continue;
    const AIAnnotation& a = *found->second;
    if (f.options.empty() || !(f.options.front() == a.recommended)) {
      // The recommendation needn't be among the existing options; if it is, the loop drops the old
      // copy. With integer, bigint, text and bigint recommended, the order becomes bigint,
      // integer, text.
      std::vector<FieldOption> options = {a.recommended};
      for (const auto& o : f.options)
        if (!(o == a.recommended)) options.push_back(o);
      f.options = std::move(options);
    }
    if (!a.reasoning.empty()) f.warnings.push_back("AI: " + a.reasoning);
  }
}

}  // namespace tavrin::analyzer::mongo
