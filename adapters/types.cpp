#include "adapters/types.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "adapters/types_internal.h"
#include "core/strings.h"

namespace tavrin::adapters {
namespace {

using namespace detail;

// The numbers inside the first parentheses of a type ("numeric(10, 2)" gives 10
// and 2) and the text without them ("numeric").
struct TypeText {
  std::string base;                // normalized, parentheses removed
  std::vector<int64_t> args;       // numeric arguments
  std::vector<std::string> texts;  // quoted arguments (MySQL's enum labels)
};

// Text after the closing parenthesis is joined back to the base, so "timestamp(3) with time zone"
// gives the base "timestamp with time zone" and the argument 3. With no parenthesis, or none that
// closes, the whole normalized text is the base and there are no arguments.
TypeText splitType(std::string_view declared) {
  TypeText t;
  const std::string n = normalize(declared);
  const size_t open = n.find('(');
  if (open == std::string::npos) {
    t.base = n;
    return t;
  }
  // Find the matching parenthesis, skipping quoted labels.
  size_t close = std::string::npos;
  // Depth makes the match the parenthesis that closes the first one. Those inside quotes must not
  // count, or enum('a)','b') would end after its first label.
  int depth = 0;
  for (size_t i = open; i < n.size(); ++i) {
    if (n[i] == '\'') {
      for (++i; i < n.size(); ++i) {
        // A doubled quote is an escaped quote within the label, so both characters are passed and
        // the label goes on.
        if (n[i] == '\'' && i + 1 < n.size() && n[i + 1] == '\'') ++i;
        else if (n[i] == '\'') break;
      }
      continue;
    }
    if (n[i] == '(') ++depth;
    if (n[i] == ')' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string::npos) {
    t.base = n;
    return t;
  }
  std::string base = n.substr(0, open);
  std::string rest = n.substr(close + 1);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  t.base = rest.empty() ? base : base + (rest.front() == ' ' ? "" : " ") + rest;
  // Arguments: the original text keeps the labels' letter case.
  const std::string original(TrimSpace(declared));
  const size_t oopen = original.find('(');
  // Arguments that do not tokenize leave both lists empty, while the base name still stands.
  if (auto tokens = TokenizeSql(original.substr(oopen + 1, close - open - 1))) {
    for (const auto& tok : *tokens) {
      if (tok.kind == SqlToken::Kind::kNumber) {
        int64_t v = 0;
        if (ParseInt64(tok.text, v)) t.args.push_back(v);
      } else if (tok.kind == SqlToken::Kind::kString) {
        t.texts.push_back(tok.text);
      }
    }
  }
  return t;
}

// Attributes other than these two keep their defaults; the callers set the ones their family uses.
ColumnType make(TypeFamily f, std::string_view declared) {
  ColumnType t;
  t.family = f;
  t.declared = std::string(declared);
  return t;
}

ColumnType integer(std::string_view declared, int bytes, bool is_unsigned) {
  ColumnType t = make(TypeFamily::kInteger, declared);
  t.bytes = bytes;
  t.is_unsigned = is_unsigned;
  return t;
}

// A precision without a scale means scale 0, so numeric(10) gives 10 and 0. With no arguments both
// stay unset, which is how RenderType tells an unbounded numeric from a bounded one.
ColumnType decimal(std::string_view declared, const TypeText& tt) {
  ColumnType t = make(TypeFamily::kDecimal, declared);
  if (!tt.args.empty()) t.precision = static_cast<int>(tt.args[0]);
  if (tt.args.size() > 1) t.scale = static_cast<int>(tt.args[1]);
  else if (!tt.args.empty()) t.scale = 0;
  return t;
}

// An unset length means unbounded text to RenderType. Where an engine reads a missing length as 1,
// the caller has to add that argument first.
ColumnType text(std::string_view declared, const TypeText& tt, bool fixed) {
  ColumnType t = make(TypeFamily::kText, declared);
  if (!tt.args.empty()) t.length = tt.args[0];
  t.fixed = fixed;
  return t;
}

ColumnType bytes(std::string_view declared, const TypeText& tt, bool fixed) {
  ColumnType t = make(TypeFamily::kBytes, declared);
  if (!tt.args.empty()) t.length = tt.args[0];
  t.fixed = fixed;
  return t;
}

// The first argument is the number of fractional second digits. Unset means that none was
// declared, which is not the same as 0.
ColumnType timeLike(TypeFamily f, std::string_view declared, const TypeText& tt) {
  ColumnType t = make(f, declared);
  if (!tt.args.empty()) t.fraction = static_cast<int>(tt.args[0]);
  return t;
}

// SQLite: the names that say more than their affinity first (BOOLEAN, DATE,
// DATETIME, DECIMAL(p,s), JSON and UUID all have NUMERIC affinity), then the
// affinity rules in SQLite's own order: INT, then CHAR/CLOB/TEXT, then BLOB,
// then REAL/FLOA/DOUB. Every SQLite integer is 64-bit, whatever its name says,
// and every float 8-byte.
ColumnType parseSqlite(std::string_view declared) {
  const TypeText tt = splitType(declared);
  const std::string& b = tt.base;
  // SQLite allows columns without a type. They end as unknown, which TranslateTable reports and
  // creates as text.
  if (b.empty()) return make(TypeFamily::kUnknown, declared);
  if (oneOf(b, {"boolean", "bool"})) return make(TypeFamily::kBoolean, declared);
  if (b == "date") return make(TypeFamily::kDate, declared);
  if (b == "time" || b == "time without time zone") return timeLike(TypeFamily::kTime, declared, tt);
  if (oneOf(b, {"datetime", "timestamp", "timestamp without time zone"}))
    return timeLike(TypeFamily::kTimestamp, declared, tt);
  if (oneOf(b, {"timestamptz", "timestamp with time zone", "datetimeoffset"}))
    return timeLike(TypeFamily::kTimestampTz, declared, tt);
  if (oneOf(b, {"json"})) return make(TypeFamily::kJson, declared);
  if (oneOf(b, {"jsonb"})) {
    ColumnType t = make(TypeFamily::kJson, declared);
    t.binary_json = true;
    return t;
  }
  if (oneOf(b, {"uuid", "guid", "uniqueidentifier"})) return make(TypeFamily::kUuid, declared);
  // Neither name holds a substring that the affinity rules below look for, so without this line
  // both would end as unknown.
  if (oneOf(b, {"binary", "varbinary"})) return bytes(declared, tt, b == "binary");
  // Has to stay ahead of the other substring rules, as in SQLite: "FLOATING POINT" holds both
  // "int" and "floa" and is an integer.
  if (contains(b, "int")) return integer(declared, 8, false);
  if (contains(b, "char") || contains(b, "clob") || contains(b, "text")) {
    // CHAR(5) is fixed; VARCHAR(5) and CHARACTER VARYING(5) are not, and neither is a bare CHAR,
    // which has no length to be fixed at.
    const bool fixed = contains(b, "char") && !contains(b, "var") && !contains(b, "varying") && !tt.args.empty();
    return text(declared, tt, fixed);
  }
  if (contains(b, "blob")) return bytes(declared, tt, false);
  if (contains(b, "real") || contains(b, "floa") || contains(b, "doub")) {
    ColumnType t = make(TypeFamily::kFloat, declared);
    t.bytes = 8;
    return t;
  }
  // These are matched as whole names, so another name that SQLite would give NUMERIC affinity,
  // such as MONEY, goes on to unknown.
  if (oneOf(b, {"numeric", "decimal", "number", "dec"})) return decimal(declared, tt);
  return make(TypeFamily::kUnknown, declared);
}

ColumnType parsePostgres(std::string_view declared) {
  std::string n = normalize(declared);
  if (n.ends_with("[]")) {
    while (n.ends_with("[]")) n.resize(n.size() - 2);
    ColumnType t = make(TypeFamily::kArray, declared);
    t.element = parsePostgres(n).family;
    return t;
  }
  const TypeText tt = splitType(n);
  const std::string& b = tt.base;
  if (oneOf(b, {"smallint", "int2", "smallserial", "serial2"})) return integer(declared, 2, false);
  if (oneOf(b, {"integer", "int", "int4", "serial", "serial4"})) return integer(declared, 4, false);
  if (oneOf(b, {"bigint", "int8", "bigserial", "serial8"})) return integer(declared, 8, false);
  if (oneOf(b, {"numeric", "decimal"})) return decimal(declared, tt);
  if (oneOf(b, {"real", "float4"})) {
    ColumnType t = make(TypeFamily::kFloat, declared);
    t.bytes = 4;
    return t;
  }
  if (oneOf(b, {"double precision", "float8", "float"})) {
    ColumnType t = make(TypeFamily::kFloat, declared);
    t.bytes = (b == "float" && !tt.args.empty() && tt.args[0] <= 24) ? 4 : 8;
    return t;
  }
  if (oneOf(b, {"boolean", "bool"})) return make(TypeFamily::kBoolean, declared);
  if (oneOf(b, {"character varying", "varchar"})) return text(declared, tt, false);
  if (oneOf(b, {"character", "char", "bpchar"})) {
    TypeText one = tt;
    if (one.args.empty()) one.args.push_back(1);
    return text(declared, one, true);
  }
  if (b == "\"char\"") {
    TypeText one = tt;
    one.args = {1};
    return text(declared, one, true);
  }
  if (b == "citext") {
    ColumnType t = text(declared, {}, false);
    t.case_insensitive = true;
    return t;
  }
  if (oneOf(b, {"text", "name", "inet", "cidr", "macaddr", "macaddr8"})) return text(declared, {}, false);
  if (b == "bytea") return bytes(declared, {}, false);
  if (b == "date") return make(TypeFamily::kDate, declared);
  if (oneOf(b, {"time", "time without time zone", "time with time zone", "timetz"}))
    return timeLike(TypeFamily::kTime, declared, tt);
  if (oneOf(b, {"timestamp", "timestamp without time zone"})) return timeLike(TypeFamily::kTimestamp, declared, tt);
  if (oneOf(b, {"timestamp with time zone", "timestamptz"})) return timeLike(TypeFamily::kTimestampTz, declared, tt);
  if (b.starts_with("interval")) return make(TypeFamily::kInterval, declared);
  if (b == "json") return make(TypeFamily::kJson, declared);
  if (b == "jsonb") {
    ColumnType t = make(TypeFamily::kJson, declared);
    t.binary_json = true;
    return t;
  }
  if (b == "uuid") return make(TypeFamily::kUuid, declared);
  return make(TypeFamily::kUnknown, declared);
}

ColumnType parseMysql(std::string_view declared) {
  const TypeText tt = splitType(declared);
  std::string b = tt.base;
  const bool is_unsigned = contains(b, "unsigned");
  // "int unsigned zerofill" → "int"
  if (auto sp = b.find(' '); sp != std::string::npos && (contains(b, "unsigned") || contains(b, "signed") ||
                                                         contains(b, "zerofill")))
    b = b.substr(0, sp);
  if (oneOf(b, {"bool", "boolean"})) return make(TypeFamily::kBoolean, declared);
  if (b == "tinyint" && tt.args.size() == 1 && tt.args[0] == 1) return make(TypeFamily::kBoolean, declared);
  if (b == "bit" && (tt.args.empty() || tt.args[0] == 1)) return make(TypeFamily::kBoolean, declared);
  if (b == "tinyint") return integer(declared, 1, is_unsigned);
  if (b == "smallint") return integer(declared, 2, is_unsigned);
  if (b == "mediumint") return integer(declared, 3, is_unsigned);
  if (oneOf(b, {"int", "integer"})) return integer(declared, 4, is_unsigned);
  if (oneOf(b, {"bigint", "serial"})) return integer(declared, 8, is_unsigned || b == "serial");
  if (b == "year") return integer(declared, 2, false);
  if (oneOf(b, {"decimal", "numeric", "dec", "fixed"})) {
    ColumnType t = decimal(declared, tt);
    if (tt.args.empty()) {  // MySQL's default precision
      t.precision = 10;
      t.scale = 0;
    }
    return t;
  }
  if (b == "float") {
    ColumnType t = make(TypeFamily::kFloat, declared);
    t.bytes = (tt.args.size() == 1 && tt.args[0] > 24) ? 8 : 4;
    return t;
  }
  if (oneOf(b, {"double", "double precision", "real"})) {
    ColumnType t = make(TypeFamily::kFloat, declared);
    t.bytes = 8;
    return t;
  }
  if (oneOf(b, {"char", "nchar", "national char"})) {
    TypeText one = tt;
    if (one.args.empty()) one.args.push_back(1);
    return text(declared, one, true);
  }
  if (oneOf(b, {"varchar", "nvarchar", "national varchar", "character varying"})) return text(declared, tt, false);
  // The TEXT types' limits count bytes, not characters: they are unbounded text elsewhere.
  if (oneOf(b, {"tinytext", "text", "mediumtext", "longtext", "inet4", "inet6"}) || b.starts_with("set"))
    return text(declared, {}, false);
  if (b == "binary") {
    TypeText one = tt;
    if (one.args.empty()) one.args.push_back(1);
    return bytes(declared, one, true);
  }
  if (b == "varbinary") return bytes(declared, tt, false);
  if (b == "tinyblob") return bytes(declared, TypeText{.args = {255}}, false);
  if (b == "blob") return bytes(declared, TypeText{.args = {65535}}, false);
  if (b == "bit") {
    ColumnType t = bytes(declared, {}, false);
    t.bits = static_cast<int>(tt.args[0]);
    return t;
  }
  if (oneOf(b, {"mediumblob", "longblob"})) return bytes(declared, {}, false);
  if (oneOf(b, {"geometry", "point", "linestring", "polygon", "multipoint", "multilinestring", "multipolygon",
                "geometrycollection", "geomcollection"}))
    return make(TypeFamily::kSpatial, declared);
  if (b == "date") return make(TypeFamily::kDate, declared);
  if (b == "time") return timeLike(TypeFamily::kTime, declared, tt);
  if (oneOf(b, {"datetime", "timestamp"})) {
    ColumnType t = timeLike(TypeFamily::kTimestamp, declared, tt);
    if (!t.fraction) t.fraction = 0;
    return t;
  }
  if (b == "json") {
    ColumnType t = make(TypeFamily::kJson, declared);
    t.binary_json = true;
    return t;
  }
  if (b == "uuid") return make(TypeFamily::kUuid, declared);
  if (b == "enum") {
    ColumnType t = make(TypeFamily::kEnum, declared);
    t.labels = tt.texts;
    return t;
  }
  return make(TypeFamily::kUnknown, declared);
}

// Widths between the three serial types round up: a three-byte mediumint becomes serial.
std::string serialType(int bytes) {
  if (bytes <= 2) return "smallserial";
  if (bytes <= 4) return "serial";
  return "bigserial";
}

}  // namespace

std::optional<SqlEngine> EngineOf(std::string_view adapter_type) {
  if (adapter_type == "sqlite") return SqlEngine::kSqlite;
  // A mongodb adapter shares PostgreSQL's rules, so its column types are parsed and rendered under
  // PostgreSQL names.
  if (adapter_type == "postgres" || adapter_type == "mongodb") return SqlEngine::kPostgres;
  if (adapter_type == "mysql") return SqlEngine::kMysql;
  return std::nullopt;
}

std::string_view EngineName(SqlEngine e) {
  // There is no default case, so a compiler can warn when an engine is added without a name. The
  // return after the switch serves only values outside the enum.
  switch (e) {
    case SqlEngine::kSqlite: return "sqlite";
    case SqlEngine::kPostgres: return "postgres";
    case SqlEngine::kMysql: return "mysql";
  }
  return "";
}

std::string_view FamilyName(TypeFamily f) {
  switch (f) {
    case TypeFamily::kInteger: return "integer";
    case TypeFamily::kDecimal: return "decimal";
    case TypeFamily::kFloat: return "float";
    case TypeFamily::kBoolean: return "boolean";
    case TypeFamily::kText: return "text";
    case TypeFamily::kBytes: return "bytes";
    case TypeFamily::kDate: return "date";
    case TypeFamily::kTime: return "time";
    case TypeFamily::kTimestamp: return "timestamp";
    case TypeFamily::kTimestampTz: return "timestamp with time zone";
    case TypeFamily::kInterval: return "interval";
    case TypeFamily::kJson: return "json";
    case TypeFamily::kUuid: return "uuid";
    case TypeFamily::kEnum: return "enum";
    case TypeFamily::kArray: return "array";
    case TypeFamily::kSpatial: return "spatial";
    case TypeFamily::kUnknown: return "unknown";
  }
  return "unknown";
}

ColumnType ParseType(SqlEngine from, std::string_view declared) {
  switch (from) {
    case SqlEngine::kSqlite: return parseSqlite(declared);
    case SqlEngine::kPostgres: return parsePostgres(declared);
    case SqlEngine::kMysql: return parseMysql(declared);
  }
  return make(TypeFamily::kUnknown, declared);
}

ColumnType ParseColumnType(SqlEngine from, const ColumnDef& column) {
  if (!column.enum_labels.empty()) {
    ColumnType t = make(TypeFamily::kEnum, column.type);
    t.labels = column.enum_labels;
    return t;
  }
  ColumnType t = ParseType(from, column.type);
  if (t.family == TypeFamily::kUnknown && !column.base_type.empty()) {
    t = ParseType(from, column.base_type);
    t.declared = column.type;
  }
  if (t.family == TypeFamily::kText && !column.collation.empty()) {
    const std::string collation = ToLower(column.collation);
    if (from == SqlEngine::kMysql && collation.ends_with("_ci")) t.case_insensitive = true;
    if (from == SqlEngine::kSqlite && collation == "nocase") t.case_insensitive = true;
  }
  return t;
}

std::string RenderType(SqlEngine to, const ColumnType& t, bool key) {
  switch (to) {
    case SqlEngine::kSqlite:
      switch (t.family) {
        case TypeFamily::kInteger: return "INTEGER";
        case TypeFamily::kDecimal:
          if (!t.precision) return "NUMERIC";
          return fmt::format("NUMERIC({},{})", *t.precision, t.scale.value_or(0));
        case TypeFamily::kFloat: return "REAL";
        case TypeFamily::kBoolean: return "BOOLEAN";
        case TypeFamily::kText:
          if (t.length && t.fixed) return fmt::format("CHAR({})", *t.length);
          if (t.length) return fmt::format("VARCHAR({})", *t.length);
          return "TEXT";
        // bit(n) is a number to MySQL (`flags = 8`); SQLite's integers hold 64 bits.
        case TypeFamily::kBytes: return t.bits > 0 && t.bits <= 64 ? "INTEGER" : "BLOB";
        case TypeFamily::kDate: return "DATE";
        case TypeFamily::kTime: return "TIME";
        case TypeFamily::kTimestamp: return "TIMESTAMP";
        case TypeFamily::kTimestampTz: return "TIMESTAMP WITH TIME ZONE";
        case TypeFamily::kUuid: return "UUID";
        // Declared TEXT so that SQLite keeps each value's text as it is: under
        // the NUMERIC affinity of a name such as JSON, '1.50' would become 1.5.
        case TypeFamily::kInterval:
        case TypeFamily::kJson:
        case TypeFamily::kEnum:
        case TypeFamily::kArray:
        case TypeFamily::kSpatial:
        case TypeFamily::kUnknown: return "TEXT";
      }
      break;
    case SqlEngine::kPostgres:
      switch (t.family) {
        case TypeFamily::kInteger:
          if (t.bytes <= 1 || (t.bytes == 2 && !t.is_unsigned)) return "smallint";
          if (t.bytes <= 3 || (t.bytes == 4 && !t.is_unsigned)) return "integer";
          if (t.bytes == 4 || !t.is_unsigned) return "bigint";
          return "numeric(20,0)";
        case TypeFamily::kDecimal:
          if (!t.precision || *t.precision < 1 || *t.precision > 1000) return "numeric";
          return fmt::format("numeric({},{})", *t.precision, t.scale.value_or(0));
        case TypeFamily::kFloat: return t.bytes == 4 ? "real" : "double precision";
        case TypeFamily::kBoolean: return "boolean";
        case TypeFamily::kText:
          // citext compares, groups and keys without letter case, LIKE included.
          if (t.case_insensitive) return "citext";
          if (t.length && *t.length > 0 && *t.length <= 10485760)
            return fmt::format("{}({})", t.fixed ? "char" : "varchar", *t.length);
          return "text";
        case TypeFamily::kBytes: return "bytea";
        case TypeFamily::kDate: return "date";
        case TypeFamily::kTime: return t.fraction ? fmt::format("time({})", renderedFraction(t)) : "time";
        case TypeFamily::kTimestamp:
          return t.fraction ? fmt::format("timestamp({})", renderedFraction(t)) : "timestamp";
        case TypeFamily::kTimestampTz:
          return t.fraction ? fmt::format("timestamptz({})", renderedFraction(t)) : "timestamptz";
        case TypeFamily::kInterval: return "interval";
        case TypeFamily::kJson: return t.binary_json ? "jsonb" : "json";
        case TypeFamily::kUuid: return "uuid";
        case TypeFamily::kEnum:
        case TypeFamily::kArray:
        case TypeFamily::kSpatial:
        case TypeFamily::kUnknown: return "text";
      }
      break;
    case SqlEngine::kMysql:
      switch (t.family) {
        case TypeFamily::kInteger: {
          const char* name = t.bytes <= 1 ? "tinyint" : t.bytes == 2 ? "smallint" : t.bytes == 3 ? "mediumint"
                             : t.bytes == 4 ? "int" : "bigint";
          return t.is_unsigned ? fmt::format("{} unsigned", name) : std::string(name);
        }
        case TypeFamily::kDecimal: {
          if (!t.precision) return "decimal(65,30)";
          const int p = std::clamp(*t.precision, 1, 65);
          return fmt::format("decimal({},{})", p, std::min({t.scale.value_or(0), 30, p}));
        }
        case TypeFamily::kFloat: return t.bytes == 4 ? "float" : "double";
        case TypeFamily::kBoolean: return "tinyint(1)";
        case TypeFamily::kText:
          if (t.length && t.fixed && *t.length <= 255) return fmt::format("char({})", *t.length);
          if (t.length && *t.length <= 16383) return fmt::format("varchar({})", *t.length);
          return key ? "varchar(255)" : "longtext";
        case TypeFamily::kBytes:
          if (t.length && t.fixed && *t.length <= 255) return fmt::format("binary({})", *t.length);
          if (t.length && *t.length <= 65535) return fmt::format("varbinary({})", *t.length);
          return key ? "varbinary(255)" : "longblob";
        case TypeFamily::kDate: return "date";
        case TypeFamily::kTime: return fmt::format("time({})", renderedFraction(t));
        case TypeFamily::kTimestamp:
        case TypeFamily::kTimestampTz: return fmt::format("datetime({})", renderedFraction(t));
        case TypeFamily::kInterval: return "varchar(64)";
        case TypeFamily::kJson: return "json";
        case TypeFamily::kUuid: return "char(36)";
        case TypeFamily::kEnum: {
          std::vector<std::string> labels;
          for (const auto& l : t.labels) labels.push_back(quoteString(SqlEngine::kMysql, l));
          return labels.empty() ? std::string(key ? "varchar(255)" : "longtext")
                                : fmt::format("enum({})", fmt::join(labels, ","));
        }
        case TypeFamily::kArray: return "json";
        case TypeFamily::kSpatial: return normalize(t.declared);
        case TypeFamily::kUnknown: return key ? "varchar(255)" : "longtext";
      }
      break;
  }
  return "text";
}

namespace {

// A name of at most PostgreSQL's 63 bytes, cut where no UTF-8 character is split.
std::string pgName(std::string name) {
  constexpr size_t kMax = 63;
  if (name.size() <= kMax) return name;
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

// The unqualified part of a table's name ("orders" of "sales.orders").
std::string_view bareName(std::string_view table) {
  const size_t dot = table.rfind('.');
  return dot == std::string_view::npos ? table : table.substr(dot + 1);
}

// A domain's CHECK written for one column of it: VALUE becomes the column.
std::string domainCheckOn(std::string_view expr, std::string_view column) {
  auto tokens = TokenizeSql(expr);
  if (!tokens) return std::string(expr);
  std::string out;
  size_t at = 0;
  for (const auto& t : *tokens) {
    if (t.kind != SqlToken::Kind::kWord || ToLower(t.text) != "value") continue;
    out.append(expr.substr(at, t.offset - at));
    out += quoteIdent(SqlEngine::kPostgres, column);
    at = t.end;
  }
  out.append(expr.substr(at));
  return out;
}

// Why a target refuses a foreign key's rule (`clause` ON DELETE or ON UPDATE)
// as declared, or empty when it takes it.
std::string ruleRefused(SqlEngine to, const TableSchema& table, const ForeignKey& fk, std::string_view rule) {
  if (to != SqlEngine::kMysql) return {};
  const std::string r = normalize(rule);
  // InnoDB takes the words and ignores them.
  if (r == "set default") return "MySQL does not take it (deleting or changing a referenced row fails instead)";
  if (r != "set null") return {};
  for (const auto& name : fk.columns) {
    auto c = std::find_if(table.columns.begin(), table.columns.end(),
                          [&](const ColumnDef& col) { return col.name == name; });
    if (c != table.columns.end() && (!c->nullable || c->primary_key))
      return fmt::format("MySQL refuses it on the NOT NULL column {}, where it could never apply (the change "
                         "fails on both sides instead)",
                         Quote(name));
  }
  return {};
}

}  // namespace

TableTranslation TranslateTable(const TableSchema& table, SqlEngine from, SqlEngine to) {
  TableTranslation tr;
  tr.schema = table;
  TableSchema& out = tr.schema;
  const std::vector<std::string> pk = table.PrimaryKey();
  auto warn = [&](std::string text) { tr.warnings.push_back(std::move(text)); };
  auto where = [&](const ColumnDef& c) { return fmt::format("column {} of table {}", Quote(c.name), Quote(table.name)); };
  auto indexWhere = [&](const IndexDef& i) { return fmt::format("index {} of table {}", Quote(i.name), Quote(table.name)); };

  if (from == to) {
    for (auto& c : out.columns) {
      if (from == SqlEngine::kSqlite && c.default_value) c.default_value = SqliteDefault(*c.default_value);
      if (from == SqlEngine::kPostgres &&
          (c.auto_increment ||
           (c.default_value && ParseDefault(from, *c.default_value).kind == DefaultExpr::Kind::kSequence))) {
        // The source's sequence is not on the target: a serial column makes
        // its own (identity columns too).
        const ColumnType ct = ParseColumnType(from, c);
        if (ct.family == TypeFamily::kInteger) {
          c.type = serialType(ct.bytes);
          c.default_value.reset();
          c.auto_increment = true;
        }
      }
    }
    // An index the source described by neither its columns nor a statement
    // (MySQL's indexes on expressions) cannot be built again.
    std::erase_if(out.indexes, [&](const IndexDef& i) {
      if (i.kind != "statement" || !i.definition.empty()) return false;
      warn(fmt::format("{} is not carried: it is on expressions, which are not read from {}", indexWhere(i),
                       EngineName(from)));
      return true;
    });
    return tr;
  }

  std::set<std::string> keyed(pk.begin(), pk.end());
  for (const auto& idx : table.indexes) keyed.insert(idx.columns.begin(), idx.columns.end());
  for (const auto& fk : table.foreign_keys) keyed.insert(fk.columns.begin(), fk.columns.end());
  std::vector<CheckConstraint> made_checks;  // already in the target's form

  for (size_t i = 0; i < out.columns.size(); ++i) {
    const ColumnDef& src = table.columns[i];
    ColumnDef& c = out.columns[i];
    const ColumnType ct = ParseColumnType(from, src);
    if (ct.family == TypeFamily::kUnknown) {
      if (src.type.empty())
        warn(fmt::format("{} has no declared type; created as text", where(src)));
      else
        warn(fmt::format("{}: type {} is not known; created as text", where(src), Quote(src.type)));
    }
    if (ct.family == TypeFamily::kSpatial && to != SqlEngine::kMysql)
      warn(fmt::format("{}: spatial type {} has no equal in {}; created as text holding each value's WKT",
                       where(src), Quote(src.type), EngineName(to)));
    c.type = RenderType(to, ct, keyed.contains(src.name));
    c.base_type.clear();
    c.enum_labels.clear();
    c.domain_checks.clear();

    // Letter case compares as on the source: a case-insensitive column takes
    // the target's case-insensitive text, and text that tells case apart is
    // written so on MySQL, whose databases often compare without it.
    c.collation.clear();
    c.charset.clear();
    if (ct.family == TypeFamily::kText) {
      if (to == SqlEngine::kMysql) {
        c.charset = "utf8mb4";
        c.collation = ct.case_insensitive ? "utf8mb4_unicode_ci" : "utf8mb4_bin";
      } else if (to == SqlEngine::kSqlite && ct.case_insensitive) {
        c.collation = "NOCASE";
      } else if (to == SqlEngine::kPostgres && ct.case_insensitive && ct.length) {
        // citext has no length of its own: the source's limit stays a CHECK.
        made_checks.push_back(
            CheckConstraint{pgName(fmt::format("{}_{}_length", bareName(table.name), src.name)),
                            fmt::format("char_length({}) <= {}", quoteIdent(to, src.name), *ct.length)});
      }
    }
    if (src.on_update) {
      warn(fmt::format("{}: ON UPDATE {} is not carried: {} has no such clause", where(src), *src.on_update,
                       EngineName(to)));
      c.on_update.reset();
    }

    const bool sequence_default =
        src.default_value && ParseDefault(from, *src.default_value).kind == DefaultExpr::Kind::kSequence;
    // SQLite's INTEGER PRIMARY KEY (the rowid) takes the next key when inserted
    // without one, AUTOINCREMENT or not.
    const bool rowid = from == SqlEngine::kSqlite && pk.size() == 1 && src.primary_key &&
                       normalize(src.type) == "integer";
    bool auto_inc = src.auto_increment || sequence_default || rowid;
    c.auto_increment = false;
    if (auto_inc) {
      if (ct.family != TypeFamily::kInteger) {
        warn(fmt::format("{}: auto-increment is not kept on a column of type {}", where(src), Quote(src.type)));
        auto_inc = false;
      } else if (to == SqlEngine::kSqlite && !(src.primary_key && pk.size() == 1)) {
        warn(fmt::format("{}: auto-increment is not kept: SQLite has it only on a single-column INTEGER PRIMARY KEY",
                         where(src)));
        auto_inc = false;
      } else if (to == SqlEngine::kMysql && !keyed.contains(src.name)) {
        warn(fmt::format("{}: auto-increment is not kept: MySQL has it only on a key column", where(src)));
        auto_inc = false;
      }
    }
    if (auto_inc) {
      c.auto_increment = true;
      if (to == SqlEngine::kPostgres) c.type = serialType(ct.is_unsigned ? 8 : ct.bytes);
      if (to == SqlEngine::kMysql && ct.is_unsigned) c.type = RenderType(to, ct);
      c.default_value.reset();
    } else if (sequence_default) {
      c.default_value.reset();  // the warning above says the auto-increment is not kept
    } else if (src.default_value) {
      const DefaultExpr d = ParseDefault(from, *src.default_value);
      auto rendered = RenderDefault(to, ct, d);
      if (!rendered)
        warn(fmt::format("{}: default {} has no equivalent in {}; left out", where(src), *src.default_value,
                         EngineName(to)));
      c.default_value = rendered;
    }
    if (ct.family == TypeFamily::kEnum && !ct.labels.empty()) {
      if (to == SqlEngine::kPostgres) {
        // An enum type of its own, which sorts by the labels' declared order
        // as MySQL's ENUM does; the target creates it with the table.
        c.type = quoteIdent(to, pgName(fmt::format("{}_{}", bareName(table.name), src.name)));
        c.enum_labels = ct.labels;
      } else if (to == SqlEngine::kSqlite) {
        std::vector<std::string> labels;
        for (const auto& l : ct.labels) labels.push_back(quoteString(to, l));
        made_checks.push_back(CheckConstraint{fmt::format("{}_{}_check", table.name, src.name),
                                              fmt::format("{} IN ({})", quoteIdent(to, src.name), Join(labels, ", "))});
      }
    }
    // A domain's CHECK holds for the column: written as the column's own.
    for (const auto& dc : src.domain_checks) {
      if (auto expr = TranslateCheck(from, to, domainCheckOn(dc.expression, src.name))) {
        made_checks.push_back(
            CheckConstraint{pgName(fmt::format("{}_{}_{}", bareName(table.name), src.name, dc.name)), *expr});
      } else {
        warn(fmt::format("check constraint {} of domain {} ({}) is left out: {} cannot be written for {}",
                         Quote(dc.name), Quote(src.type), where(src), dc.expression, EngineName(to)));
      }
    }
  }

  std::erase_if(out.indexes, [&](const IndexDef& i) {
    if (i.kind.empty()) return false;
    if (i.kind == "fulltext" || i.kind == "spatial")
      warn(fmt::format("{} is not carried: {} indexes are kept only between MySQL databases", indexWhere(i),
                       i.kind == "fulltext" ? "full-text" : "spatial"));
    else
      warn(fmt::format("{} is not carried: an index on expressions or over part of the rows is kept only between "
                       "databases of the same engine",
                       indexWhere(i)));
    return true;
  });

  // A rule the target refuses is left out; the key itself stays.
  for (auto& fk : out.foreign_keys) {
    for (auto [clause, rule] : {std::pair{"ON DELETE", &fk.on_delete}, {"ON UPDATE", &fk.on_update}}) {
      const std::string why = ruleRefused(to, table, fk, *rule);
      if (why.empty()) continue;
      warn(fmt::format("foreign key {} of table {}: {} {} is left out: {}", Quote(fk.name), Quote(table.name),
                       clause, upper(normalize(*rule)), why));
      rule->clear();
    }
  }

  std::vector<CheckConstraint> checks;
  for (const auto& ck : table.checks) {
    if (auto expr = TranslateCheck(from, to, ck.expression)) {
      checks.push_back(CheckConstraint{ck.name, *expr});
    } else {
      warn(fmt::format("check constraint {} of table {} is left out: {} cannot be written for {}", Quote(ck.name),
                       Quote(table.name), ck.expression, EngineName(to)));
    }
  }
  checks.insert(checks.end(), made_checks.begin(), made_checks.end());
  out.checks = std::move(checks);
  return tr;
}

void AlignForeignKeyText(std::vector<TableSchema>& tables, SqlEngine to) {
  auto find = [&](const std::string& table, const std::string& column) -> ColumnDef* {
    for (auto& t : tables) {
      if (t.name != table) continue;
      for (auto& c : t.columns)
        if (c.name == column) return &c;
    }
    return nullptr;
  };
  for (auto& t : tables) {
    for (const auto& fk : t.foreign_keys) {
      for (size_t i = 0; i < fk.columns.size() && i < fk.ref_columns.size(); ++i) {
        const ColumnDef* parent = find(fk.ref_table, fk.ref_columns[i]);
        ColumnDef* child = find(t.name, fk.columns[i]);
        if (!parent || !child || parent == child) continue;
        const ColumnType pt = ParseType(to, parent->type), ct = ParseType(to, child->type);
        if (pt.family != TypeFamily::kText || ct.family != TypeFamily::kText) continue;
        child->collation = parent->collation;
        child->charset = parent->charset;
        if (to != SqlEngine::kPostgres || pt.case_insensitive == ct.case_insensitive) continue;
        if (pt.case_insensitive) {
          child->type = "citext";
          if (ct.length)
            t.checks.push_back(
                CheckConstraint{pgName(fmt::format("{}_{}_length", bareName(t.name), child->name)),
                                fmt::format("char_length({}) <= {}", quoteIdent(to, child->name), *ct.length)});
        } else {
          child->type = "text";
        }
      }
    }
  }
}

}  // namespace tavrin::adapters
