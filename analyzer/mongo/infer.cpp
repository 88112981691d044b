#include "analyzer/mongo/infer.h"

#include <algorithm>
#include <cwctype>
#include <locale.h>
#include <map>

#include <fmt/format.h>

#include "adapters/mongo/plan.h"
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

// The name space of a path's column: the array whose elements hold it ("" for
// the collection's own table).
std::string columnSpace(std::string_view path) {
  std::string space;
  for (std::string_view seg : adapters::mongo::PathSegments(path)) {
    if (seg == adapters::mongo::kElements) return space;
    if (!space.empty()) space += '.';
    space += seg;
  }
  return "";
}

// The column name a path asks for: its keys joined by "_", those inside an
// array's elements from the element on; an element itself is "value".
std::string columnCandidate(std::string_view path) {
  const auto segments = adapters::mongo::PathSegments(path);
  if (segments.back() == adapters::mongo::kElements) return adapters::mongo::kValueColumn;
  std::vector<std::string> keys = adapters::mongo::PathKeys(path);
  size_t from = 0;
  for (size_t i = 0; i < segments.size(); ++i)
    if (segments[i] == adapters::mongo::kElements) from = i + 1;
  std::string out;
  for (size_t i = from; i < keys.size(); ++i) out += (out.empty() ? "" : "_") + keys[i];
  return out;
}

// Whether every non-null type of a field is "Document".
bool onlyDocuments(const FieldFrequency& f) {
  bool any = false;
  for (const auto& t : f.types) {
    if (t.type_name == "Null") continue;
    if (t.type_name != "Document") return false;
    any = true;
  }
  return any;
}

InferredField inferField(const std::string& project_id, const std::string& collection, std::set<std::string>& used,
                         const FieldFrequency& f, const FieldFrequency* elements, bool collapse) {
  InferredField out;
  out.frequency = f;
  SchemaPlanRow& row = out.plan_row;
  row.project_id = project_id;
  row.collection = collection;
  row.field_name = f.field_name;
  if (f.field_name == "_id") {
    TypeChoice c = InferIDType(f.types);
    used.insert("_id");
    row.pg_column = "_id";
    row.pg_type = c.pg_type;
    row.strategy = "direct";
    row.is_pk = true;
    row.nullable = false;
    out.options = std::move(c.options);
    out.warnings = std::move(c.warnings);
    return out;
  }
  const bool element = adapters::mongo::PathSegments(f.field_name).back() == adapters::mongo::kElements;
  const bool nested_array = adapters::mongo::UnderElements(f.field_name);
  TypeChoice c;
  if (element && onlyDocuments(f) && !collapse) {
    c = {"jsonb", "flatten", {opt("", "flatten"), opt("jsonb", "as_jsonb")}, {}};
  } else if (collapse) {
    c = {"jsonb",
         "as_jsonb",
         {opt("jsonb", "as_jsonb"), opt("", "flatten"), opt("", "skip")},
         {fmt::format("map-like document: {} distinct keys that are data (ids, dates, codes), each in few documents "
                      "\xE2\x80\x94 stored whole as jsonb; set it to flatten to plan its keys",
                      f.distinct_keys > kMaxKeysPerDocument ? fmt::format("more than {}", kMaxKeysPerDocument)
                                                            : std::to_string(f.distinct_keys))}};
  } else {
    c = InferType(f);
    const bool array = !f.polymorphic && !f.types.empty() && f.types.front().type_name == "Array";
    if (array && !nested_array) {
      if (elements && onlyDocuments(*elements)) {
        c = {"jsonb",
             "child_table",
             {opt("jsonb", "child_table"), opt("jsonb", "as_jsonb"), opt("", "skip")},
             {"array of documents: a child table of its own, one row per element"}};
      } else {
        c.options = {opt("jsonb", "as_jsonb"), opt("jsonb", "child_table"), opt("", "skip")};
      }
    }
  }
  row.pg_column = SanitizeName(columnCandidate(f.field_name), used);
  used.insert(row.pg_column);
  row.pg_type = c.pg_type;
  row.strategy = c.strategy;
  row.is_pk = false;
  // Every nested field is nullable, and so is everything in a child table.
  row.nullable = f.null_count > 0 || f.absent_count > 0 || f.field_name.find('.') != std::string::npos;
  out.options = std::move(c.options);
  out.warnings = std::move(c.warnings);
  return out;
}

// Whether `path` lies below `parent`.
bool below(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() && path.starts_with(parent) && path[parent.size()] == '.';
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
  json::Json out = {{"collection", s.collection},
                    {"estimated_count", s.estimated_count},
                    {"sample_size", s.sample_size},
                    {"fields", std::move(fields)},
                    {"table_schema", adapters::ToJSON(s.table_schema)}};
  if (!s.child_tables.empty()) {
    json::Json children = json::Json::array();
    for (const auto& t : s.child_tables) children.push_back(adapters::ToJSON(t));
    out["child_tables"] = std::move(children);
  }
  if (!s.warnings.empty()) out["warnings"] = s.warnings;
  if (!s.target.empty()) out["target"] = s.target;
  return out;
}

InferredSchema InferSchema(const CollectionSample& sample, const std::string& project_id,
                           const InferOptions& options) {
  InferredSchema out{.collection = sample.collection, .estimated_count = sample.estimated_count,
                     .sample_size = sample.sample_size, .target = adapters::mongo::TargetEngineName(options.target_type)};
  std::map<std::string, const SchemaPlanRow*, std::less<>> overridden;
  for (const auto& r : options.stored)
    if (r.overridden) overridden[r.field_name] = &r;
  std::map<std::string_view, const FieldFrequency*> by_path;
  for (const auto& f : sample.fields) by_path[f.field_name] = &f;

  // Column names by table: the collection's, and each array's elements'. The
  // user's names are taken first.
  std::map<std::string, std::set<std::string>> used;
  for (const auto& [path, r] : overridden) used[columnSpace(path)].insert(r->pg_column);
  std::vector<std::string> collapsed;  // map-like documents whose keys get no rows
  for (const auto& f : sample.fields) {
    if (std::any_of(collapsed.begin(), collapsed.end(), [&](const std::string& m) { return below(f.field_name, m); })) {
      out.unplanned.push_back(f.field_name);
      continue;
    }
    auto user = overridden.find(f.field_name);
    const bool collapse = f.map_like && (user == overridden.end() || user->second->strategy != "flatten");
    if (collapse) collapsed.push_back(f.field_name);
    auto elements = by_path.find(adapters::mongo::ElementsOf(f.field_name));
    InferredField field = inferField(project_id, sample.collection, used[columnSpace(f.field_name)], f,
                                     elements == by_path.end() ? nullptr : elements->second, collapse);
    if (user != overridden.end()) {
      SchemaPlanRow& r = field.plan_row;
      r.pg_column = user->second->pg_column;
      r.pg_type = user->second->pg_type;
      r.strategy = user->second->strategy;
      r.is_pk = user->second->is_pk;
      r.nullable = user->second->nullable;
      r.overridden = true;
    }
    out.fields.push_back(std::move(field));
  }

  // Within the target's width: the least frequent fields with columns of
  // their own give them up, and go to the extra column.
  auto resolve = [&] {
    std::vector<SchemaPlanRow> rows;
    rows.reserve(out.fields.size());
    for (const auto& f : out.fields) rows.push_back(f.plan_row);
    return adapters::mongo::ResolvePlan(sample.collection, rows);
  };
  auto resolved = resolve();
  if (!resolved) {
    out.warnings.push_back(resolved.error().message());
    return out;
  }
  const int max_columns = adapters::mongo::MaxColumns(options.target_type);
  std::set<std::string> drop;
  for (size_t t = 0; max_columns > 0 && t < resolved->tables.size(); ++t) {
    const auto& table = resolved->tables[t];
    const int64_t over = static_cast<int64_t>(table.columns.size()) - max_columns;
    if (over <= 0) continue;
    std::vector<const InferredField*> candidates;
    for (size_t i = 0; i < out.fields.size(); ++i) {
      const auto& place = resolved->places[i];
      const SchemaPlanRow& r = out.fields[i].plan_row;
      if (place.table == static_cast<int>(t) && place.column >= 0 && !r.is_pk && !r.overridden)
        candidates.push_back(&out.fields[i]);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const InferredField* a, const InferredField* b) {
      if (a->frequency.occurrences != b->frequency.occurrences)
        return a->frequency.occurrences < b->frequency.occurrences;
      return a->plan_row.field_name > b->plan_row.field_name;
    });
    const auto n = std::min<size_t>(candidates.size(), static_cast<size_t>(over));
    for (size_t k = 0; k < n; ++k) drop.insert(candidates[k]->plan_row.field_name);
    out.warnings.push_back(fmt::format(
        "table {} would have {} columns, and {} allows {}: its {} least frequent fields go to {} instead", Quote(table.name),
        table.columns.size(), out.target, max_columns, n, table.extra_column));
  }
  if (!drop.empty()) {
    std::vector<InferredField> kept;
    for (auto& f : out.fields) {
      const std::string& path = f.plan_row.field_name;
      const bool gone = drop.contains(path) ||
                        std::any_of(drop.begin(), drop.end(), [&](const std::string& d) { return below(path, d); });
      if (gone) out.unplanned.push_back(path);
      else kept.push_back(std::move(f));
    }
    out.fields = std::move(kept);
    resolved = resolve();
    if (!resolved) {
      out.warnings.push_back(resolved.error().message());
      return out;
    }
  }
  const auto schemaOf = [](const adapters::mongo::PlanTable& t) {
    return adapters::TableSchema{.name = t.name, .columns = t.columns, .foreign_keys = t.foreign_keys};
  };
  out.table_schema = schemaOf(resolved->tables[0]);
  for (size_t t = 1; t < resolved->tables.size(); ++t) out.child_tables.push_back(schemaOf(resolved->tables[t]));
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
  if (t == "Regex") return {"text", "direct", {opt("text", "direct"), opt("", "skip")}, {"Regex stored as /pattern/flags text"}};
  if (t == "Array") return {"jsonb", "as_jsonb", {opt("jsonb", "as_jsonb"), opt("", "skip")}, {}};
  if (t == "Document") return {"jsonb", "as_jsonb", {opt("jsonb", "as_jsonb"), opt("", "flatten"), opt("", "skip")}, {}};
  return {"jsonb",
          "as_jsonb",
          {opt("jsonb", "as_jsonb"), opt("", "skip")},
          {fmt::format("BSON type {} has no direct Postgres mapping \xE2\x80\x94 stored as jsonb", Quote(t))}};
}

TypeChoice WidenTypes(const FieldFrequency& field) {
  const std::set<std::string> s = nonNullTypes(field.types);
  const std::vector<std::string> warning = {"polymorphic field: " + TypeSetStr(field.types)};
  auto within = [&](std::initializer_list<const char*> allowed) {
    for (const auto& t : s)
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return t == a; })) return false;
    return true;
  };
  const bool numeric = s.contains("Int32") || s.contains("Int64") || s.contains("Double");
  if (s == std::set<std::string>{"Int32", "Int64"})
    return {"bigint", "direct", {opt("bigint", "direct"), opt("jsonb", "as_jsonb")}, warning};
  if (s == std::set<std::string>{"Double", "Decimal128"})
    return {"numeric", "direct", {opt("numeric", "direct"), opt("double precision", "direct"), opt("jsonb", "as_jsonb")}, warning};
  if (within({"Int32", "Int64", "Double"})) {
    // A double rounds integers past 2^53: numeric holds both kinds exactly.
    if (field.large_integers)
      return {"numeric",
              "direct",
              {opt("numeric", "direct"), opt("double precision", "direct"), opt("jsonb", "as_jsonb")},
              {warning[0] + "; integers beyond 2^53 are kept exact as numeric"}};
    return {"double precision",
            "direct",
            {opt("double precision", "direct"), opt("numeric", "direct"), opt("jsonb", "as_jsonb")},
            warning};
  }
  if (s.contains("Decimal128") && within({"Int32", "Int64", "Double", "Decimal128"}))
    return {"numeric", "direct", {opt("numeric", "direct"), opt("jsonb", "as_jsonb")}, warning};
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
      if (first) name += '_';
      name.append(candidate.substr(start, i - start));
    } else {
      name += '_';
    }
    first = false;
  }
  if (name.empty()) name = "_field";
  name = std::string(CutUtf8(name, 63));
  if (!used.contains(name)) return name;
  const std::string base(CutUtf8(name, 60));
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
