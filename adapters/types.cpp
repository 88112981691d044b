#include "adapters/types.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "core/strings.h"

namespace tavrin::adapters {
namespace {

bool isWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool isWordChar(char c) { return isWordStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Lower-cased, trimmed, with every run of white space made one blank.
std::string normalize(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : TrimSpace(s)) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The numbers inside the first parentheses of a type ("numeric(10, 2)" gives 10
// and 2) and the text without them ("numeric").
struct TypeText {
  std::string base;                // normalized, parentheses removed
  std::vector<int64_t> args;       // numeric arguments
  std::vector<std::string> texts;  // quoted arguments (MySQL's enum labels)
};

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
  int depth = 0;
  for (size_t i = open; i < n.size(); ++i) {
    if (n[i] == '\'') {
      for (++i; i < n.size(); ++i) {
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

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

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

ColumnType decimal(std::string_view declared, const TypeText& tt) {
  ColumnType t = make(TypeFamily::kDecimal, declared);
  if (!tt.args.empty()) t.precision = static_cast<int>(tt.args[0]);
  if (tt.args.size() > 1) t.scale = static_cast<int>(tt.args[1]);
  else if (!tt.args.empty()) t.scale = 0;
  return t;
}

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
  if (oneOf(b, {"binary", "varbinary"})) return bytes(declared, tt, b == "binary");
  if (contains(b, "int")) return integer(declared, 8, false);
  if (contains(b, "char") || contains(b, "clob") || contains(b, "text")) {
    const bool fixed = contains(b, "char") && !contains(b, "var") && !contains(b, "varying") && !tt.args.empty();
    return text(declared, tt, fixed);
  }
  if (contains(b, "blob")) return bytes(declared, tt, false);
  if (contains(b, "real") || contains(b, "floa") || contains(b, "doub")) {
    ColumnType t = make(TypeFamily::kFloat, declared);
    t.bytes = 8;
    return t;
  }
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
  if (oneOf(b, {"text", "citext", "name", "inet", "cidr", "macaddr", "macaddr8"})) return text(declared, {}, false);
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
  if (oneOf(b, {"mediumblob", "longblob"}) || (b == "bit")) return bytes(declared, {}, false);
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

std::string quoteString(SqlEngine to, std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    if (c == '\\' && to == SqlEngine::kMysql) out += '\\';
    out += c;
  }
  return out + "'";
}

std::string quoteIdent(SqlEngine to, std::string_view s) {
  const char q = to == SqlEngine::kMysql ? '`' : '"';
  std::string out(1, q);
  for (char c : s) {
    if (c == q) out += q;
    out += c;
  }
  return out + q;
}

std::string boolLiteral(SqlEngine to, bool v) {
  if (to == SqlEngine::kPostgres) return v ? "true" : "false";
  return v ? "1" : "0";
}

bool isNumberText(std::string_view s, bool integer_only) {
  s = TrimSpace(s);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  bool digits = false, dot = false, exp = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isDigit(c)) {
      digits = true;
    } else if (c == '.' && !dot && !exp && !integer_only) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp && !integer_only) {
      exp = true;
      digits = false;
      if (i + 1 < s.size() && (s[i + 1] == '-' || s[i + 1] == '+')) ++i;
    } else {
      return false;
    }
  }
  return digits;
}

bool digitsAt(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isDigit(s[at + i])) return false;
  return true;
}

// "YYYY-MM-DD"
bool isDateText(std::string_view s) { return s.size() == 10 && digitsAt(s, 0, 4) && s[4] == '-' && digitsAt(s, 5, 2) && s[7] == '-' && digitsAt(s, 8, 2); }
// "HH:MM[:SS[.fff]]"
bool isTimeText(std::string_view s) {
  if (s.size() < 5 || !digitsAt(s, 0, 2) || s[2] != ':' || !digitsAt(s, 3, 2)) return false;
  if (s.size() == 5) return true;
  if (s[5] != ':' || !digitsAt(s, 6, 2)) return false;
  if (s.size() == 8) return true;
  if (s[8] != '.') return false;
  for (size_t i = 9; i < s.size(); ++i)
    if (!isDigit(s[i])) return false;
  return s.size() > 9;
}
// "YYYY-MM-DD[ T]HH:MM[:SS[.fff]][Z|±hh[:mm]]" or a date alone
bool isTimestampText(std::string_view s) {
  if (isDateText(s)) return true;
  if (s.size() < 16 || !isDateText(s.substr(0, 10)) || (s[10] != ' ' && s[10] != 'T')) return false;
  std::string_view rest = s.substr(11);
  size_t zone = rest.find_first_of("Z+-");
  std::string_view clock = rest.substr(0, zone);
  return isTimeText(clock);
}

int renderedFraction(const ColumnType& t) { return std::min(t.fraction.value_or(6), 6); }

bool isTimeFamily(TypeFamily f) {
  return f == TypeFamily::kDate || f == TypeFamily::kTime || f == TypeFamily::kTimestamp ||
         f == TypeFamily::kTimestampTz;
}
bool isNumericFamily(TypeFamily f) {
  return f == TypeFamily::kInteger || f == TypeFamily::kDecimal || f == TypeFamily::kFloat;
}
bool isTextLike(TypeFamily f) {
  return f == TypeFamily::kText || f == TypeFamily::kEnum || f == TypeFamily::kUnknown ||
         f == TypeFamily::kInterval || f == TypeFamily::kJson || f == TypeFamily::kUuid || f == TypeFamily::kArray;
}

// The expression of a current date, time or timestamp for a column of `type`.
std::optional<std::string> currentTime(SqlEngine to, const ColumnType& type, TypeFamily wanted) {
  TypeFamily f = type.family;
  if (f == TypeFamily::kTimestampTz) f = TypeFamily::kTimestamp;
  if (wanted == TypeFamily::kTimestamp && (f == TypeFamily::kDate || f == TypeFamily::kTime)) wanted = f;
  if (isTimeFamily(f) && f == wanted) {
    switch (wanted) {
      case TypeFamily::kDate: return to == SqlEngine::kMysql ? "(curdate())" : "CURRENT_DATE";
      case TypeFamily::kTime:
        if (to == SqlEngine::kMysql) return fmt::format("(curtime({}))", renderedFraction(type));
        return to == SqlEngine::kPostgres ? "LOCALTIME" : "CURRENT_TIME";
      default: {
        if (to != SqlEngine::kMysql) return "CURRENT_TIMESTAMP";
        const int f6 = renderedFraction(type);
        return f6 ? fmt::format("CURRENT_TIMESTAMP({})", f6) : "CURRENT_TIMESTAMP";
      }
    }
  }
  if (f == TypeFamily::kText && wanted == TypeFamily::kTimestamp) {
    // The text SQLite's CURRENT_TIMESTAMP gives: UTC, to the second.
    if (to == SqlEngine::kSqlite) return "CURRENT_TIMESTAMP";
    if (to == SqlEngine::kPostgres) return "(to_char(CURRENT_TIMESTAMP AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'))";
  }
  return std::nullopt;
}

// Removes casts: "x::type" (a type of several words, with arguments and array
// brackets) becomes "x", and "CAST(x AS type)" becomes "(x)".
std::vector<SqlToken> stripCasts(const std::vector<SqlToken>& in) {
  static const std::set<std::string> kTypeWords = {"varying", "precision", "with", "without", "time", "zone"};
  std::vector<SqlToken> out;
  auto isSym = [](const SqlToken& t, std::string_view s) { return t.kind == SqlToken::Kind::kSymbol && t.text == s; };
  for (size_t i = 0; i < in.size(); ++i) {
    if (isSym(in[i], "::")) {
      size_t j = i + 1;
      if (j < in.size() && (in[j].kind == SqlToken::Kind::kWord || in[j].kind == SqlToken::Kind::kQuotedIdent)) ++j;
      while (j < in.size()) {
        if (isSym(in[j], "(")) {
          int depth = 0;
          for (; j < in.size(); ++j) {
            if (isSym(in[j], "(")) ++depth;
            if (isSym(in[j], ")") && --depth == 0) break;
          }
          ++j;
        } else if (in[j].kind == SqlToken::Kind::kWord && kTypeWords.contains(ToLower(in[j].text))) {
          ++j;
        } else if (isSym(in[j], "[") && j + 1 < in.size() && isSym(in[j + 1], "]")) {
          j += 2;
        } else {
          break;
        }
      }
      i = j - 1;
      continue;
    }
    if (in[i].kind == SqlToken::Kind::kWord && ToLower(in[i].text) == "cast" && i + 1 < in.size() &&
        isSym(in[i + 1], "(")) {
      // Find the matching parenthesis and the AS at its depth.
      int depth = 0;
      size_t as = 0, close = 0;
      for (size_t j = i + 1; j < in.size(); ++j) {
        if (isSym(in[j], "(")) ++depth;
        if (isSym(in[j], ")") && --depth == 0) {
          close = j;
          break;
        }
        if (depth == 1 && in[j].kind == SqlToken::Kind::kWord && ToLower(in[j].text) == "as" && !as) as = j;
      }
      if (close && as) {
        std::vector<SqlToken> inner(in.begin() + static_cast<std::ptrdiff_t>(i + 2), in.begin() + static_cast<std::ptrdiff_t>(as));
        out.push_back(in[i + 1]);
        for (auto& t : stripCasts(inner)) out.push_back(std::move(t));
        out.push_back(in[close]);
        i = close;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

bool isSymbol(const SqlToken& t, std::string_view s) { return t.kind == SqlToken::Kind::kSymbol && t.text == s; }
bool isWord(const SqlToken& t, std::string_view lower) {
  return t.kind == SqlToken::Kind::kWord && ToLower(t.text) == lower;
}

// Drops parentheses around the whole token list.
void stripOuterParens(std::vector<SqlToken>& t) {
  while (t.size() >= 2 && isSymbol(t.front(), "(") && isSymbol(t.back(), ")")) {
    int depth = 0;
    bool encloses = true;
    for (size_t i = 0; i < t.size(); ++i) {
      if (isSymbol(t[i], "(")) ++depth;
      if (isSymbol(t[i], ")") && --depth == 0 && i + 1 != t.size()) {
        encloses = false;
        break;
      }
    }
    if (!encloses) return;
    t.erase(t.begin());
    t.pop_back();
  }
}

// A function call covering the whole list: its lower-cased name and the
// arguments' tokens, split at the top-level commas.
struct Call {
  std::string name;
  std::vector<std::vector<SqlToken>> args;
};
std::optional<Call> asCall(const std::vector<SqlToken>& t) {
  if (t.size() < 3 || t[0].kind != SqlToken::Kind::kWord || !isSymbol(t[1], "(") || !isSymbol(t.back(), ")"))
    return std::nullopt;
  Call c{ToLower(t[0].text), {}};
  int depth = 0;
  std::vector<SqlToken> arg;
  for (size_t i = 1; i < t.size(); ++i) {
    if (isSymbol(t[i], "(") && depth++ == 0) continue;
    if (isSymbol(t[i], ")") && --depth == 0) {
      if (i + 1 != t.size()) return std::nullopt;
      if (!arg.empty()) c.args.push_back(std::move(arg));
      break;
    }
    if (depth == 1 && isSymbol(t[i], ",")) {
      c.args.push_back(std::move(arg));
      arg.clear();
      continue;
    }
    arg.push_back(t[i]);
  }
  return c;
}

bool isStringArg(const std::vector<SqlToken>& arg, std::string_view lower) {
  return arg.size() == 1 && arg[0].kind == SqlToken::Kind::kString && ToLower(arg[0].text) == lower;
}

std::string serialType(int bytes) {
  if (bytes <= 2) return "smallserial";
  if (bytes <= 4) return "serial";
  return "bigserial";
}

}  // namespace

std::optional<SqlEngine> EngineOf(std::string_view adapter_type) {
  if (adapter_type == "sqlite") return SqlEngine::kSqlite;
  if (adapter_type == "postgres" || adapter_type == "mongodb") return SqlEngine::kPostgres;
  if (adapter_type == "mysql") return SqlEngine::kMysql;
  return std::nullopt;
}

std::string_view EngineName(SqlEngine e) {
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
    case TypeFamily::kUnknown: return "unknown";
  }
  return "unknown";
}

std::optional<std::vector<SqlToken>> TokenizeSql(std::string_view s) {
  std::vector<SqlToken> out;
  size_t i = 0;
  auto quoted = [&](char close, SqlToken::Kind kind) -> bool {
    const size_t start = i;
    std::string text;
    for (++i; i < s.size(); ++i) {
      if (s[i] == close) {
        if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
          text += close;
          ++i;
          continue;
        }
        out.push_back({kind, std::move(text), start, i + 1});
        ++i;
        return true;
      }
      text += s[i];
    }
    return false;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else if (c == '\'') {
      if (!quoted('\'', SqlToken::Kind::kString)) return std::nullopt;
    } else if (c == '"') {
      if (!quoted('"', SqlToken::Kind::kQuotedIdent)) return std::nullopt;
    } else if (c == '`') {
      if (!quoted('`', SqlToken::Kind::kQuotedIdent)) return std::nullopt;
    } else if (c == '[' && !out.empty() && out.back().kind == SqlToken::Kind::kWord &&
               ToLower(out.back().text) == "array") {
      out.push_back({SqlToken::Kind::kSymbol, "[", i, i + 1});
      ++i;
    } else if ((c == 'x' || c == 'X') && i + 1 < s.size() && s[i + 1] == '\'') {
      const size_t start = i;
      ++i;
      if (!quoted('\'', SqlToken::Kind::kBlob)) return std::nullopt;
      out.back().offset = start;
    } else if (isWordStart(c)) {
      const size_t start = i;
      while (i < s.size() && isWordChar(s[i])) ++i;
      out.push_back({SqlToken::Kind::kWord, std::string(s.substr(start, i - start)), start, i});
    } else if (isDigit(c) || (c == '.' && i + 1 < s.size() && isDigit(s[i + 1]))) {
      const size_t start = i;
      while (i < s.size() && (isDigit(s[i]) || s[i] == '.')) ++i;
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && isDigit(s[j])) {
          i = j;
          while (i < s.size() && isDigit(s[i])) ++i;
        }
      }
      out.push_back({SqlToken::Kind::kNumber, std::string(s.substr(start, i - start)), start, i});
    } else {
      static constexpr std::string_view kLong[] = {"!~~*", "!~~", "~~*", "::", "<=", ">=", "<>", "!=", "==", "||", "~~"};
      std::string_view sym = s.substr(i, 1);
      for (auto l : kLong)
        if (s.substr(i, l.size()) == l) {
          sym = l;
          break;
        }
      // SQLite's [identifier]; right after a name or a bracket it is a subscript
      // or an array type's brackets instead.
      if (sym == "[" && !(i > 0 && (isWordChar(s[i - 1]) || s[i - 1] == ']' || s[i - 1] == ')'))) {
        if (!quoted(']', SqlToken::Kind::kQuotedIdent)) return std::nullopt;
        continue;
      }
      out.push_back({SqlToken::Kind::kSymbol, std::string(sym), i, i + sym.size()});
      i += sym.size();
    }
  }
  return out;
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
        case TypeFamily::kBytes: return "BLOB";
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
        case TypeFamily::kUnknown: return key ? "varchar(255)" : "longtext";
      }
      break;
  }
  return "text";
}

DefaultExpr ParseDefault(SqlEngine from, std::string_view expr) {
  using K = DefaultExpr::Kind;
  DefaultExpr other{K::kOther, std::string(expr)};
  auto tokens = TokenizeSql(expr);
  if (!tokens) return other;
  std::vector<SqlToken> t = stripCasts(*tokens);
  stripOuterParens(t);
  if (t.empty()) return other;
  if (t.size() == 2 && isSymbol(t[0], "(") && isSymbol(t[1], ")")) return other;
  if (t.size() == 1) {
    const SqlToken& x = t[0];
    switch (x.kind) {
      case SqlToken::Kind::kString: return {K::kString, x.text};
      case SqlToken::Kind::kNumber: return {K::kNumber, x.text};
      case SqlToken::Kind::kBlob: return {K::kHex, x.text};
      // SQLite takes DEFAULT "x" (and DEFAULT x) as the string x.
      case SqlToken::Kind::kQuotedIdent:
        if (from == SqlEngine::kSqlite) return {K::kString, x.text};
        return other;
      case SqlToken::Kind::kWord: {
        const std::string w = ToLower(x.text);
        if (w == "null") return {K::kNull, ""};
        if (w == "true" || w == "false") return {K::kBool, w};
        if (w == "current_timestamp" || w == "localtimestamp") return {K::kCurrentTimestamp, ""};
        if (w == "current_date") return {K::kCurrentDate, ""};
        if (w == "current_time" || w == "localtime") return {K::kCurrentTime, ""};
        return other;
      }
      default: return other;
    }
  }
  if (t.size() == 2 && (isSymbol(t[0], "-") || isSymbol(t[0], "+")) && t[1].kind == SqlToken::Kind::kNumber)
    return {K::kNumber, (t[0].text == "-" ? "-" : "") + t[1].text};
  auto call = asCall(t);
  if (!call) return other;
  const std::string& f = call->name;
  const auto& a = call->args;
  if (oneOf(f, {"now", "current_timestamp", "localtimestamp", "transaction_timestamp", "statement_timestamp",
                "clock_timestamp", "sysdate", "utc_timestamp"}))
    return {K::kCurrentTimestamp, ""};
  if (oneOf(f, {"curdate", "current_date", "utc_date"})) return {K::kCurrentDate, ""};
  if (oneOf(f, {"curtime", "current_time", "localtime", "utc_time"})) return {K::kCurrentTime, ""};
  if (oneOf(f, {"gen_random_uuid", "uuid_generate_v4", "uuid"}) && a.empty()) return {K::kUuid, ""};
  if (f == "nextval") return {K::kSequence, ""};
  if (oneOf(f, {"unix_timestamp", "unixepoch"}) && (a.empty() || (a.size() == 1 && isStringArg(a[0], "now"))))
    return {K::kEpochSeconds, ""};
  if (!a.empty() && isStringArg(a.back(), "now") && a.size() <= 2) {
    if (f == "datetime" && a.size() == 1) return {K::kCurrentTimestamp, ""};
    if (f == "date" && a.size() == 1) return {K::kCurrentDate, ""};
    if (f == "time" && a.size() == 1) return {K::kCurrentTime, ""};
    if (f == "strftime" && a.size() == 2 && a[0].size() == 1 && a[0][0].kind == SqlToken::Kind::kString) {
      const std::string& layout = a[0][0].text;
      if (layout == "%s") return {K::kEpochSeconds, ""};
      if (oneOf(layout, {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%f", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M:%f",
                         "%Y-%m-%dT%H:%M:%fZ", "%Y-%m-%dT%H:%M:%SZ"}))
        return {K::kCurrentTimestamp, ""};
      if (layout == "%Y-%m-%d") return {K::kCurrentDate, ""};
      if (layout == "%H:%M:%S") return {K::kCurrentTime, ""};
    }
  }
  return other;
}

std::optional<std::string> RenderDefault(SqlEngine to, const ColumnType& type, const DefaultExpr& d) {
  using K = DefaultExpr::Kind;
  const TypeFamily f = type.family;
  switch (d.kind) {
    case K::kNull: return "NULL";
    case K::kNumber:
      if (isNumericFamily(f)) {
        if (f == TypeFamily::kInteger && !isNumberText(d.text, true)) return std::nullopt;
        return d.text;
      }
      if (f == TypeFamily::kBoolean) {
        if (!isNumberText(d.text, true)) return std::nullopt;
        return boolLiteral(to, TrimSpace(d.text).find_first_not_of("-+0") != std::string_view::npos);
      }
      if (f == TypeFamily::kText || f == TypeFamily::kEnum || f == TypeFamily::kUnknown || f == TypeFamily::kJson)
        return quoteString(to, d.text);
      return std::nullopt;
    case K::kString: {
      const std::string s(d.text);
      if (isNumericFamily(f)) {
        if (!isNumberText(s, f == TypeFamily::kInteger)) return std::nullopt;
        return std::string(TrimSpace(s));
      }
      if (f == TypeFamily::kBoolean) {
        const std::string w = ToLower(TrimSpace(s));
        if (oneOf(w, {"t", "true", "1", "y", "yes", "on"})) return boolLiteral(to, true);
        if (oneOf(w, {"f", "false", "0", "n", "no", "off"})) return boolLiteral(to, false);
        return std::nullopt;
      }
      if (isTimeFamily(f)) {
        if (ToLower(s) == "now") return currentTime(to, type, TypeFamily::kTimestamp);
        const bool fits = f == TypeFamily::kDate   ? isDateText(s)
                          : f == TypeFamily::kTime ? isTimeText(s)
                                                   : isTimestampText(s);
        if (!fits) return std::nullopt;
        return quoteString(to, s);
      }
      if (f == TypeFamily::kEnum && !type.labels.empty() &&
          std::find(type.labels.begin(), type.labels.end(), s) == type.labels.end())
        return std::nullopt;
      if (isTextLike(f)) return quoteString(to, s);
      return std::nullopt;
    }
    case K::kBool:
      if (f == TypeFamily::kBoolean) return boolLiteral(to, d.text == "true");
      if (f == TypeFamily::kInteger) return d.text == "true" ? "1" : "0";
      return std::nullopt;
    case K::kHex:
      if (f != TypeFamily::kBytes) return std::nullopt;
      if (to == SqlEngine::kPostgres) return "'\\x" + ToLower(d.text) + "'";
      return "X'" + d.text + "'";
    case K::kCurrentTimestamp: return currentTime(to, type, TypeFamily::kTimestamp);
    case K::kCurrentDate: return currentTime(to, type, TypeFamily::kDate);
    case K::kCurrentTime: return currentTime(to, type, TypeFamily::kTime);
    case K::kEpochSeconds:
      if (isTimeFamily(f)) return currentTime(to, type, TypeFamily::kTimestamp);
      if (isNumericFamily(f) || f == TypeFamily::kText) {
        switch (to) {
          case SqlEngine::kSqlite: return "(strftime('%s','now'))";
          case SqlEngine::kPostgres:
            return f == TypeFamily::kText ? "((EXTRACT(EPOCH FROM CURRENT_TIMESTAMP)::bigint)::text)"
                                          : "(EXTRACT(EPOCH FROM CURRENT_TIMESTAMP)::bigint)";
          case SqlEngine::kMysql:
            if (f == TypeFamily::kText) return std::nullopt;
            return "(unix_timestamp())";
        }
      }
      return std::nullopt;
    case K::kUuid:
      if (f != TypeFamily::kUuid && f != TypeFamily::kText) return std::nullopt;
      if (to == SqlEngine::kPostgres) return f == TypeFamily::kUuid ? "gen_random_uuid()" : "(gen_random_uuid()::text)";
      if (to == SqlEngine::kMysql) return "(uuid())";
      return std::nullopt;
    case K::kSequence:
    case K::kOther: return std::nullopt;
  }
  return std::nullopt;
}

std::string SqliteDefault(std::string_view expr) {
  auto t = TokenizeSql(expr);
  if (t) {
    if (t->size() == 1 && t->front().kind != SqlToken::Kind::kSymbol) return std::string(expr);
    if (t->size() == 2 && (isSymbol((*t)[0], "-") || isSymbol((*t)[0], "+")) &&
        (*t)[1].kind == SqlToken::Kind::kNumber)
      return std::string(expr);
    std::vector<SqlToken> inner = *t;
    stripOuterParens(inner);
    if (inner.size() < t->size()) return std::string(expr);
  }
  return "(" + std::string(expr) + ")";
}

std::optional<std::string> TranslateCheck(SqlEngine from, SqlEngine to, std::string_view expr) {
  (void)from;
  auto tokens = TokenizeSql(expr);
  if (!tokens) return std::nullopt;
  const std::vector<SqlToken> t = stripCasts(*tokens);
  static const std::set<std::string> kKeywords = {"and", "or", "not", "in", "between", "like", "is", "null",
                                                  "true", "false"};
  static const std::set<std::string> kCompare = {"=", "==", "<>", "!=", "<", ">", "<=", ">="};
  std::vector<std::string> out;
  auto literal = [&](const SqlToken& x) -> std::optional<std::string> {
    if (x.kind == SqlToken::Kind::kString) return quoteString(to, x.text);
    if (x.kind == SqlToken::Kind::kNumber) return x.text;
    return std::nullopt;
  };
  int depth = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const SqlToken& x = t[i];
    switch (x.kind) {
      case SqlToken::Kind::kString:
      case SqlToken::Kind::kNumber: out.push_back(*literal(x)); break;
      case SqlToken::Kind::kQuotedIdent: out.push_back(quoteIdent(to, x.text)); break;
      case SqlToken::Kind::kBlob: return std::nullopt;
      case SqlToken::Kind::kWord: {
        const std::string w = ToLower(x.text);
        if (kKeywords.contains(w)) {
          out.push_back(upper(w));
          break;
        }
        if (i + 1 < t.size() && isSymbol(t[i + 1], "(")) return std::nullopt;  // a function
        out.push_back(quoteIdent(to, x.text));
        break;
      }
      case SqlToken::Kind::kSymbol: {
        const std::string& s = x.text;
        if (s == "(") {
          ++depth;
          out.push_back(s);
        } else if (s == ")") {
          if (--depth < 0) return std::nullopt;
          out.push_back(s);
        } else if (s == ",") {
          out.push_back(s);
        } else if (s == "~~" || s == "!~~") {
          out.push_back(s == "~~" ? "LIKE" : "NOT LIKE");
        } else if (kCompare.contains(s)) {
          // "x = ANY (ARRAY[a, b])" (how PostgreSQL prints IN) becomes "x IN (a, b)";
          // "x <> ALL (ARRAY[a, b])" becomes "x NOT IN (a, b)".
          if (i + 1 < t.size() && (isWord(t[i + 1], "any") || isWord(t[i + 1], "all"))) {
            const bool any = isWord(t[i + 1], "any");
            if ((any && s != "=" && s != "==") || (!any && s != "<>" && s != "!=")) return std::nullopt;
            size_t j = i + 2;
            int opened = 0;
            while (j < t.size() && isSymbol(t[j], "(")) {
              ++opened;
              ++j;
            }
            if (opened == 0 || j + 1 >= t.size() || !isWord(t[j], "array") || !isSymbol(t[j + 1], "["))
              return std::nullopt;
            std::vector<std::string> items;
            for (j += 2; j < t.size() && !isSymbol(t[j], "]"); ++j) {
              if (isSymbol(t[j], ",")) continue;
              if (isSymbol(t[j], "(") || isSymbol(t[j], ")")) continue;
              auto lit = literal(t[j]);
              if (!lit) return std::nullopt;
              items.push_back(*lit);
            }
            if (j >= t.size()) return std::nullopt;
            for (++j; j < t.size() && opened > 0 && isSymbol(t[j], ")"); ++j) --opened;
            if (opened != 0 || items.empty()) return std::nullopt;
            out.push_back(any ? "IN" : "NOT IN");
            out.push_back("(" + Join(items, ", ") + ")");
            i = j - 1;
            break;
          }
          out.push_back(s == "==" ? "=" : s);
        } else if ((s == "-" || s == "+") && i + 1 < t.size() && t[i + 1].kind == SqlToken::Kind::kNumber &&
                   (out.empty() || out.back() == "(" || out.back() == "," || kCompare.contains(out.back()) ||
                    kKeywords.contains(ToLower(out.back())))) {
          // A signed number, not arithmetic.
          out.push_back(s + t[i + 1].text);
          ++i;
        } else {
          return std::nullopt;
        }
        break;
      }
    }
  }
  if (depth != 0 || out.empty()) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i && out[i] != ")" && out[i] != "," && out[i - 1] != "(") text += ' ';
    text += out[i];
  }
  return text;
}

TableTranslation TranslateTable(const TableSchema& table, SqlEngine from, SqlEngine to) {
  TableTranslation tr;
  tr.schema = table;
  TableSchema& out = tr.schema;
  const std::vector<std::string> pk = table.PrimaryKey();
  auto warn = [&](std::string text) { tr.warnings.push_back(std::move(text)); };
  auto where = [&](const ColumnDef& c) { return fmt::format("column {} of table {}", Quote(c.name), Quote(table.name)); };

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
    return tr;
  }

  std::set<std::string> keyed(pk.begin(), pk.end());
  for (const auto& idx : table.indexes) keyed.insert(idx.columns.begin(), idx.columns.end());
  for (const auto& fk : table.foreign_keys) keyed.insert(fk.columns.begin(), fk.columns.end());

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
    c.type = RenderType(to, ct, keyed.contains(src.name));
    c.base_type.clear();
    c.enum_labels.clear();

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
    if (ct.family == TypeFamily::kEnum && to != SqlEngine::kMysql && !ct.labels.empty()) {
      std::vector<std::string> labels;
      for (const auto& l : ct.labels) labels.push_back(quoteString(to, l));
      out.checks.push_back(CheckConstraint{fmt::format("{}_{}_check", table.name, src.name),
                                           fmt::format("{} IN ({})", quoteIdent(to, src.name), Join(labels, ", "))});
    }
  }

  std::vector<CheckConstraint> checks;
  for (const auto& ck : out.checks) {
    // The enum checks made above are already in the target's form.
    const bool made = std::find_if(table.checks.begin(), table.checks.end(), [&](const CheckConstraint& s) {
                        return s.name == ck.name && s.expression == ck.expression;
                      }) == table.checks.end();
    if (made) {
      checks.push_back(ck);
      continue;
    }
    if (auto expr = TranslateCheck(from, to, ck.expression)) {
      checks.push_back(CheckConstraint{ck.name, *expr});
    } else {
      warn(fmt::format("check constraint {} of table {} is left out: {} cannot be written for {}", Quote(ck.name),
                       Quote(table.name), ck.expression, EngineName(to)));
    }
  }
  out.checks = std::move(checks);
  return tr;
}

}  // namespace tavrin::adapters
