#include "adapters/mongo/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/strings.h"
#include "core/time.h"

namespace tavrin::adapters::mongo {
namespace {

// JSON string text, escaped the way the service writes all its JSON: control
// characters, quotes and backslashes, and < > & as \u escapes. Bytes that are not
// valid UTF-8 become U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) out += fmt::format("\\u{:04x}", c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copied when well formed, else one U+FFFD per bad byte.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // The length test comes before the loop reads the following bytes, so a sequence cut off by
    // the end of the text is treated as malformed instead of being read past its end.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && len == 3) {
      const unsigned c1 = p[i + 1];
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
    }
    // After F0 a second byte below 0x90 would be an overlong form, and after F4 one of 0x90 or
    // more would lie beyond U+10FFFF.
    if (ok && len == 4) {
      const unsigned c1 = p[i + 1];
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so what follows is judged afresh: E2 82 41 gives U+FFFD twice
      // and then the letter A, which a jump over the whole sequence would have swallowed.
      ++i;
      continue;
    }
    out.append(s.data() + i, len);
    i += len;
  }
  out += '"';
}

// The path of a value being written as JSON, for failure messages: `path` is
// where it sits, the first `own` bytes the path of the value the caller asked
// for.
struct JsonPath {
  std::string path;
  size_t own = 0;
  // "" for the value itself, else " at a.b.0".
  std::string at() const { return path.size() > own ? " at " + path : ""; }
};

Result<> appendDouble(std::string& out, double d, const JsonPath& where) {
  if (std::isnan(d)) return Fail("json: unsupported value: NaN{}", where.at());
  if (std::isinf(d)) return Fail("json: unsupported value: {}{}", d > 0 ? "+Inf" : "-Inf", where.at());
  fmt::format_to(std::back_inserter(out), "{}", d);
  return {};
}

std::string oidHex(const bson_oid_t* oid) {
  // Room for 24 hex digits and the terminating NUL that libbson writes; the NUL is left out of the
  // result.
  char hex[25];
  bson_oid_to_string(oid, hex);
  return std::string(hex, 24);
}

// BSON dates are instants; they are written in UTC whatever the zone of the
// process, so that a copy does not depend on where the service runs.
Timestamp utcTime(int64_t millis) { return Timestamp::FromUnixMillis(millis); }

// "/pattern/flags": the form regular expressions are written in.
std::string regexText(const bson_iter_t& it) {
  const char* options = nullptr;
  const char* pattern = bson_iter_regex(&it, &options);
  return fmt::format("/{}/{}", pattern ? pattern : "", options ? options : "");
}

// The relaxed extended JSON of one value, for the types without a form of
// their own (timestamps, code, min and max keys, undefined, DB pointers).
std::string extendedJSON(const bson_iter_t& it, bool canonical = false) {
  // libbson prints whole documents, not single values, so the value is wrapped under the key "v"
  // and the wrapper is cut off the text afterwards.
  auto doc = clients::mongo::NewDocument();
  bson_append_iter(doc.get(), "v", 1, &it);
  size_t len = 0;
  char* text = canonical ? bson_as_canonical_extended_json(doc.get(), &len)
                         : bson_as_relaxed_extended_json(doc.get(), &len);
  std::string s(text ? text : "", len);
  // The text was allocated by libbson and has to go back through bson_free; `s` already holds its
  // own copy.
  bson_free(text);
  // "{ "v" : <value> }"
  const size_t start = s.find(" : ");
  // The first " : " ends the wrapper's key and the last " }" closes the wrapper, so inner braces
  // survive: { "v" : { "$minKey" : 1 } } is cut to { "$minKey" : 1 }.
  const size_t end = s.rfind(" }");
  if (start == std::string::npos || end == std::string::npos || end < start + 3) return "null";
  return s.substr(start + 3, end - start - 3);
}

Result<> appendValue(std::string& out, const bson_iter_t& value, JsonPath& where);

Result<> appendDocument(std::string& out, const bson_iter_t& value, JsonPath& where) {
  bson_iter_t child;
  bson_iter_t copy = value;
  if (!bson_iter_recurse(&copy, &child)) return Fail("corrupt embedded document");
  // Sorted by key; for a repeated key the later entry wins (stable sort, then
  // keep the last of each run). Entries are kept as offsets: bson_iter_t is
  // over-aligned and must not be stored in standard containers.
  struct Entry {
    std::string_view key;
    uint32_t offset;
  };
  std::vector<Entry> entries;
  const uint8_t* raw = child.raw;  // the iterator forgets its buffer at the end
  const uint32_t raw_len = child.len;
  while (bson_iter_next(&child))
    entries.push_back({std::string_view(bson_iter_key(&child), bson_iter_key_len(&child)), bson_iter_offset(&child)});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  out += '{';
  bool first = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    if (!first) out += ',';
    first = false;
    appendString(out, entries[i].key);
    out += ':';
    bson_iter_t at;
    if (!bson_iter_init_from_data_at_offset(&at, raw, raw_len, entries[i].offset,
                                            static_cast<uint32_t>(entries[i].key.size())))
      return Fail("corrupt embedded document");
    const size_t base = where.path.size();
    AppendKey(where.path, entries[i].key);
    if (auto r = appendValue(out, at, where); !r) return r;
    where.path.resize(base);
  }
  out += '}';
  return {};
}

Result<> appendValue(std::string& out, const bson_iter_t& value, JsonPath& where) {
  const bson_iter_t* it = &value;
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL: out += "null"; return {};
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      appendString(out, {s, len});
      return {};
    }
    case BSON_TYPE_INT32: fmt::format_to(std::back_inserter(out), "{}", bson_iter_int32(it)); return {};
    case BSON_TYPE_INT64: fmt::format_to(std::back_inserter(out), "{}", bson_iter_int64(it)); return {};
    case BSON_TYPE_DOUBLE: return appendDouble(out, bson_iter_double(it), where);
    case BSON_TYPE_BOOL: out += bson_iter_bool(it) ? "true" : "false"; return {};
    case BSON_TYPE_OID: appendString(out, oidHex(bson_iter_oid(it))); return {};
    case BSON_TYPE_DATE_TIME: appendString(out, FormatRFC3339(utcTime(bson_iter_date_time(it)))); return {};
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      appendString(out, text);
      return {};
    }
    case BSON_TYPE_REGEX: {
      // Extended JSON's form, so that the flags travel with the pattern.
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      out += "{\"$options\":";
      appendString(out, options ? options : "");
      out += ",\"$regex\":";
      appendString(out, pattern ? pattern : "");
      out += '}';
      return {};
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      appendString(out, Base64Encode({reinterpret_cast<const char*>(data), len}));
      return {};
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      bson_iter_t copy = value;
      if (!bson_iter_recurse(&copy, &child)) return Fail("corrupt array");
      out += '[';
      bool first = true;
      const size_t base = where.path.size();
      while (bson_iter_next(&child)) {
        if (!first) out += ',';
        first = false;
        where.path.resize(base);
        AppendKey(where.path, bson_iter_key(&child));
        if (auto r = appendValue(out, child, where); !r) return r;
      }
      where.path.resize(base);
      out += ']';
      return {};
    }
    case BSON_TYPE_DOCUMENT: return appendDocument(out, value, where);
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(it, &len);
      appendString(out, {s, len});
      return {};
    }
    default: out += extendedJSON(value); return {};
  }
}

}  // namespace

Result<> AppendJSON(std::string& out, const bson_iter_t& value, std::string_view path) {
  JsonPath where{.path = std::string(path), .own = path.size()};
  return appendValue(out, value, where);
}

Result<std::string> ToJSON(const bson_iter_t& value, std::string_view path) {
  std::string out;
  if (auto r = AppendJSON(out, value, path); !r) return Unexpected(std::move(r.error()));
  return out;
}

Result<Value> ScalarValue(const bson_iter_t& value) {
  const bson_iter_t* it = &value;
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL: return Value();
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return Value::Text(std::string(s, len));
    }
    case BSON_TYPE_INT32: return Value::Int(bson_iter_int32(it));
    case BSON_TYPE_INT64: return Value::Int(bson_iter_int64(it));
    case BSON_TYPE_DOUBLE: return Value::Float64(bson_iter_double(it));
    case BSON_TYPE_BOOL: return Value::Bool(bson_iter_bool(it));
    case BSON_TYPE_DATE_TIME: return Value::Time(utcTime(bson_iter_date_time(it)));
    case BSON_TYPE_OID: return Value::Text(oidHex(bson_iter_oid(it)));
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      return Value::Text(text);
    }
    case BSON_TYPE_REGEX: return Value::Text(regexText(value));
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      return Value::MakeBytes(std::string(reinterpret_cast<const char*>(data), len));
    }
    default: {
      auto json = ToJSON(value);
      if (!json) return Unexpected(std::move(json.error()));
      return Value::MakeBytes(std::move(*json));
    }
  }
}

std::string DocumentName(const bson_t& doc) {
  bson_iter_t id;
  if (!bson_iter_init_find(&id, &doc, "_id")) return "a document without _id";
  switch (bson_iter_type(&id)) {
    case BSON_TYPE_INT32: return "_id " + std::to_string(bson_iter_int32(&id));
    case BSON_TYPE_INT64: return "_id " + std::to_string(bson_iter_int64(&id));
    case BSON_TYPE_OID: return "_id " + Quote(oidHex(bson_iter_oid(&id)));
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&id, &len);
      return "_id " + Quote(std::string_view(s, len));
    }
    default: return "_id " + extendedJSON(id, true);
  }
}

// ---- CollectionPlan ------------------------------------------------------------

Result<std::unique_ptr<CollectionPlan>> CollectionPlan::Make(std::string collection, std::vector<SchemaPlanRow> rows) {
  std::unique_ptr<CollectionPlan> plan(new CollectionPlan());
  plan->collection_ = std::move(collection);
  plan->rows_ = std::move(rows);
  auto resolved = ResolvePlan(plan->collection_, plan->rows_);
  if (!resolved) return Unexpected(std::move(resolved.error()));
  plan->tables_ = std::move(resolved->tables);
  for (const auto& t : plan->tables_) {
    std::vector<std::string> names;
    for (const auto& c : t.columns) names.push_back(c.name);
    plan->columns_.push_back(std::move(names));
  }
  std::map<std::string_view, int> child_of;
  for (size_t t = 1; t < plan->tables_.size(); ++t) child_of[plan->tables_[t].array_path] = static_cast<int>(t);
  for (size_t i = 0; i < plan->rows_.size(); ++i) {
    const SchemaPlanRow& r = plan->rows_[i];
    const RowPlace& p = resolved->places[i];
    auto c = child_of.find(r.field_name);
    plan->by_path_.insert_or_assign(r.field_name,
                                    Entry{&r, p.table, p.column, c == child_of.end() ? -1 : c->second});
    if (r.field_name == "_id" && !r.pg_type.empty()) plan->id_type_ = r.pg_type;
  }
  return plan;
}

int CollectionPlan::TableIndex(std::string_view name) const {
  for (size_t i = 0; i < tables_.size(); ++i)
    if (tables_[i].name == name) return static_cast<int>(i);
  return -1;
}

Result<> CollectionPlan::place(std::string& path, size_t strip, const bson_iter_t& it, int table, std::span<Value> row,
                               std::map<std::string, std::string>& extra) const {
  auto toExtra = [&]() -> Result<> {
    auto json = ToJSON(it, path);
    if (!json) return Unexpected(std::move(json.error()));
    extra.insert_or_assign(path.size() > strip ? path.substr(strip) : std::string(kElements), std::move(*json));
    return {};
  };
  auto found = by_path_.find(std::string_view(path));
  if (found == by_path_.end() || found->second.table != table) return toExtra();
  const Entry& e = found->second;
  const std::string& strategy = e.row->strategy;
  if (strategy == "skip") return {};
  if (strategy == "flatten") {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return toExtra();
    bson_iter_t child;
    bson_iter_t copy = it;
    if (!bson_iter_recurse(&copy, &child)) return Fail("corrupt embedded document {}", path);
    const size_t base = path.size();
    while (bson_iter_next(&child)) {
      path.resize(base);
      AppendKey(path, std::string_view(bson_iter_key(&child), bson_iter_key_len(&child)));
      if (auto r = place(path, strip, child, table, row, extra); !r)
        return Wrap(std::move(r.error()), "flatten child {}", path);
    }
    path.resize(base);
    return {};
  }
  if (strategy == "child_table") {
    // The child table reads the array itself; anything else stays with the row.
    if (e.child >= 0 && BSON_ITER_HOLDS_ARRAY(&it)) return {};
    if (BSON_ITER_HOLDS_NULL(&it)) return {};
    return toExtra();
  }
  if (e.column < 0) return toExtra();
  if (strategy == "as_jsonb") {
    auto json = ToJSON(it, path);
    if (!json) return Wrap(std::move(json.error()), "as_jsonb {}", path);
    row[static_cast<size_t>(e.column)] = Value::Text(std::move(*json));
    return {};
  }
  auto v = ScalarValue(it);
  if (!v) return Wrap(std::move(v.error()), "direct {}", path);
  row[static_cast<size_t>(e.column)] = std::move(*v);
  return {};
}

void CollectionPlan::putExtra(std::span<Value> row, size_t table, const std::map<std::string, std::string>& extra) const {
  if (extra.empty()) return;
  std::string json = "{";
  for (const auto& [key, value] : extra) {
    if (json.size() > 1) json += ',';
    appendString(json, key);
    json += ':';
    json += value;
  }
  json += '}';
  row[columns_[table].size() - 1] = Value::Text(std::move(json));
}

Result<> CollectionPlan::Convert(const bson_t& doc, std::span<Value> row) const {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return Fail("corrupt document");
  std::map<std::string, std::string> extra;
  std::string path;
  while (bson_iter_next(&it)) {
    path.clear();
    AppendKey(path, std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
    if (auto r = place(path, 0, it, 0, row, extra); !r) return r;
  }
  putExtra(row, 0, extra);
  return {};
}

Result<> CollectionPlan::ConvertElements(size_t table, const bson_t& doc, Batch& batch) const {
  const PlanTable& t = tables_.at(table);
  // Down to the array, through the flattened documents above it; the last
  // of repeated keys counts, as in the JSON forms.
  bson_iter_t at;
  if (!bson_iter_init(&at, &doc)) return Fail("corrupt document");
  const std::vector<std::string> keys = PathKeys(t.array_path);
  for (size_t k = 0; k < keys.size(); ++k) {
    bson_iter_t scan = at, hit;
    bool found = false;
    while (bson_iter_next(&scan)) {
      if (std::string_view(bson_iter_key(&scan), bson_iter_key_len(&scan)) == keys[k]) {
        hit = scan;
        found = true;
      }
    }
    if (!found) return {};
    const bool last = k + 1 == keys.size();
    if (last ? !BSON_ITER_HOLDS_ARRAY(&hit) : !BSON_ITER_HOLDS_DOCUMENT(&hit)) return {};
    if (!bson_iter_recurse(&hit, &at)) return Fail("corrupt embedded document {}", t.array_path);
  }
  Value parent;
  bson_iter_t id;
  if (bson_iter_init_find(&id, &doc, "_id")) {
    auto v = ScalarValue(id);
    if (!v) return Wrap(std::move(v.error()), "direct _id");
    parent = std::move(*v);
  }
  const std::string elements = ElementsOf(t.array_path);
  const size_t strip = elements.size() + 1;  // keys of an element's document, less "items.[]."
  const int index = static_cast<int>(table);
  std::string path;
  for (int64_t position = 0; bson_iter_next(&at); ++position) {
    auto row = batch.AppendRow();
    row[0] = parent;
    row[1] = Value::Int(position);
    std::map<std::string, std::string> extra;
    path = elements;
    if (auto r = place(path, strip, at, index, row, extra); !r)
      return Wrap(std::move(r.error()), "element {} of {}", position, t.array_path);
    putExtra(row, table, extra);
  }
  return {};
}

Result<std::map<std::string, Value>> ConvertDocument(const bson_t& doc, const std::vector<SchemaPlanRow>& rows) {
  auto plan = CollectionPlan::Make("c", rows);
  if (!plan) return Unexpected(std::move(plan.error()));
  const auto& columns = (*plan)->columns(0);
  std::vector<Value> row(columns.size());
  if (auto r = (*plan)->Convert(doc, row); !r) return Unexpected(std::move(r.error()));
  std::map<std::string, Value> out;
  for (size_t i = 0; i < row.size(); ++i)
    if (!row[i].is_absent() || i + 1 < row.size()) out.insert_or_assign(columns[i], std::move(row[i]));
  return out;
}

// ---- Resume keys ---------------------------------------------------------------

namespace {

// Written before canonical extended JSON by libbson: `{ "_id" : ...`.
constexpr std::string_view kTaggedKey = "{ \"_id\" : ";

bool isIntegerType(std::string_view pg_type) { return pg_type == "bigint" || pg_type == "integer"; }

// Appends the `_id` value a key stands for to `doc` under `name`.
Result<> appendKeyValue(bson_t* doc, const char* name, std::string_view key, std::string_view id_pg_type) {
  // Tested before the plan's type, because a tagged key carries its own type and can occur under
  // any plan.
  if (key.starts_with(kTaggedKey)) {
    auto parsed = clients::mongo::FromJSON(key);
    bson_iter_t it;
    if (!parsed || !bson_iter_init_find(&it, parsed->get(), "_id")) return Fail("malformed resume key {}", Quote(key));
    bson_append_iter(doc, name, -1, &it);
    return {};
  }
  // The digits come back as int64 even if the `_id` was an int32, which is why sameKey compares
  // integers by value.
  if (isIntegerType(id_pg_type)) {
    int64_t n = 0;
    if (!ParseInt64(key, n)) return Fail("parse int _id from {}: invalid syntax", Quote(key));
    BSON_APPEND_INT64(doc, name, n);
    return {};
  }
  if (key.size() == 24 && bson_oid_is_valid(key.data(), key.size())) {
    bson_oid_t oid;
    // The view need not end in a NUL, which bson_oid_init_from_string relies on, so a terminated
    // copy is made.
    bson_oid_init_from_string(&oid, std::string(key).c_str());
    BSON_APPEND_OID(doc, name, &oid);
    return {};
  }
  bson_append_utf8(doc, name, -1, key.data(), static_cast<int>(key.size()));
  return {};
}

// Whether two `_id` values are the same for paging: numbers compare by value
// across int32 and int64, everything else by type and bytes.
bool sameKey(const bson_iter_t& a, const bson_iter_t& b) {
  const bson_type_t ta = bson_iter_type(&a), tb = bson_iter_type(&b);
  const bool ia = ta == BSON_TYPE_INT32 || ta == BSON_TYPE_INT64;
  const bool ib = tb == BSON_TYPE_INT32 || tb == BSON_TYPE_INT64;
  if (ia && ib) return bson_iter_as_int64(&a) == bson_iter_as_int64(&b);
  if (ta != tb) return false;
  bson_value_t va, vb;
  bson_value_copy(bson_iter_value(const_cast<bson_iter_t*>(&a)), &va);
  bson_value_copy(bson_iter_value(const_cast<bson_iter_t*>(&b)), &vb);
  auto da = clients::mongo::NewDocument(), db = clients::mongo::NewDocument();
  // Both values go under the same key, so the documents are equal exactly when type and bytes are.
  // The string "12" and the symbol "12" therefore differ.
  BSON_APPEND_VALUE(da.get(), "v", &va);
  BSON_APPEND_VALUE(db.get(), "v", &vb);
  bson_value_destroy(&va);
  bson_value_destroy(&vb);
  return bson_equal(da.get(), db.get());
}

// BSON types by the order MongoDB sorts them in; types in one group compare
// with each other (numbers by value, strings with symbols).
const std::vector<std::vector<int>>& typeOrder() {
  static const std::vector<std::vector<int>> groups = {
      {BSON_TYPE_MINKEY},
      {BSON_TYPE_NULL, BSON_TYPE_UNDEFINED},
      {BSON_TYPE_INT32, BSON_TYPE_INT64, BSON_TYPE_DOUBLE, BSON_TYPE_DECIMAL128},
      {BSON_TYPE_UTF8, BSON_TYPE_SYMBOL},
      {BSON_TYPE_DOCUMENT},
      {BSON_TYPE_ARRAY},
      {BSON_TYPE_BINARY},
      {BSON_TYPE_OID},
      {BSON_TYPE_BOOL},
      {BSON_TYPE_DATE_TIME},
      {BSON_TYPE_TIMESTAMP},
      {BSON_TYPE_REGEX},
      {BSON_TYPE_DBPOINTER, BSON_TYPE_CODE, BSON_TYPE_CODEWSCOPE},
      {BSON_TYPE_MAXKEY},
  };
  return groups;
}

// The $type numbers of the types that sort after `t`.
std::vector<int> typesAfter(bson_type_t t) {
  // Collects the groups behind the one that holds `t`. That group itself is left out, since $gt
  // already covers it: a string gives the types from document (3) onwards, and a max key gives an
  // empty list.
  const auto& groups = typeOrder();
  std::vector<int> out;
  bool after = false;
  for (const auto& g : groups) {
    if (after) {
      for (int code : g) out.push_back(code == BSON_TYPE_MINKEY ? -1 : code);
    } else if (std::find(g.begin(), g.end(), static_cast<int>(t)) != g.end()) {
      after = true;
    }
  }
  return out;
}

}  // namespace

Result<std::string> EncodeResumeKey(const bson_iter_t& id, std::string_view id_pg_type) {
  std::string key;
  switch (bson_iter_type(&id)) {
    case BSON_TYPE_INT32: key = std::to_string(bson_iter_int32(&id)); break;
    case BSON_TYPE_INT64: key = std::to_string(bson_iter_int64(&id)); break;
    case BSON_TYPE_OID: key = oidHex(bson_iter_oid(&id)); break;
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&id, &len);
      key.assign(s, len);
      break;
    }
    // The relaxed text is a candidate for the check below: a double 1.5 gives 1.5, which reads
    // back as a string or fails as an integer, so it ends up tagged.
    default: key = extendedJSON(id); break;
  }
  // Keep the plain form only when it reads back as the same value.
  auto back = clients::mongo::NewDocument();
  bson_iter_t it;
  // Reads the candidate exactly as ResumeFilter will. The string "12" under a bigint plan comes
  // back as the number 12, sameKey refuses it, and the tagged form is used.
  if (appendKeyValue(back.get(), "_id", key, id_pg_type) && bson_iter_init_find(&it, back.get(), "_id") &&
      sameKey(id, it))
    return key;
  auto doc = clients::mongo::NewDocument();
  bson_append_iter(doc.get(), "_id", 3, &id);
  size_t len = 0;
  // Canonical and not relaxed, because the type must survive: an int32 is written as {
  // "$numberInt" : "12" }. The output has to begin with kTaggedKey, or appendKeyValue would not
  // recognise it.
  char* text = bson_as_canonical_extended_json(doc.get(), &len);
  if (!text) return Fail("cannot encode _id");
  std::string tagged(text, len);
  bson_free(text);
  return tagged;
}

Result<Bson> ResumeFilter(std::string_view key, std::string_view id_pg_type) {
  auto value = clients::mongo::NewDocument();
  // Storing the value under the name "$gt" makes this document the finished comparison, ready to
  // be placed under `_id`.
  if (auto r = appendKeyValue(value.get(), "$gt", key, id_pg_type); !r) return Unexpected(std::move(r.error()));
  bson_iter_t it;
  bson_iter_init_find(&it, value.get(), "$gt");
  // MongoDB's $gt matches values of the comparable types alone, so without a list of later types
  // paging would stop at the end of the first group.
  const std::vector<int> later = typesAfter(bson_iter_type(&it));

  auto filter = clients::mongo::NewDocument();
  if (later.empty()) {
    BSON_APPEND_DOCUMENT(filter.get(), "_id", value.get());
    return filter;
  }
  // {$or: [{_id: {$gt: key}}, {_id: {$type: [later types]}}]}
  bson_t any, greater, of_type, type_cond, types;
  // Children write into their parent's buffer, so they are ended innermost first, and a parent
  // takes nothing new while a child is open.
  BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
  BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &greater);
  BSON_APPEND_DOCUMENT(&greater, "_id", value.get());
  bson_append_document_end(&any, &greater);
  BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &of_type);
  BSON_APPEND_DOCUMENT_BEGIN(&of_type, "_id", &type_cond);
  BSON_APPEND_ARRAY_BEGIN(&type_cond, "$type", &types);
  // BSON arrays are documents keyed "0", "1" and so on, so the keys must follow the positions.
  for (size_t i = 0; i < later.size(); ++i) BSON_APPEND_INT32(&types, std::to_string(i).c_str(), later[i]);
  bson_append_array_end(&type_cond, &types);
  bson_append_document_end(&of_type, &type_cond);
  bson_append_document_end(&any, &of_type);
  bson_append_array_end(filter.get(), &any);
  return filter;
}

}  // namespace tavrin::adapters::mongo
