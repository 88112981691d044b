// SQL expression translation: defaults and CHECK expressions read in one
// engine's spelling and written in another's (see types.h).
#include <set>

#include <fmt/format.h>

#include "adapters/types.h"
#include "adapters/types_internal.h"
#include "core/strings.h"

namespace tavrin::adapters {
namespace {

using namespace detail;

// Removes casts: "x::type" (a type of several words, with arguments and array
// brackets) becomes "x", and "CAST(x AS type)" becomes "(x)".
std::vector<SqlToken> stripCasts(const std::vector<SqlToken>& in) {
  // Words that may continue a type name after its first word, as in "timestamp(6) without time
  // zone". Another word ends the type, so in "a::text AND b" the AND survives.
  static const std::set<std::string> kTypeWords = {"varying", "precision", "with", "without", "time", "zone"};
  std::vector<SqlToken> out;
  auto isSym = [](const SqlToken& t, std::string_view s) { return t.kind == SqlToken::Kind::kSymbol && t.text == s; };
  for (size_t i = 0; i < in.size(); ++i) {
    if (isSym(in[i], "::")) {
      size_t j = i + 1;
      if (j < in.size() && (in[j].kind == SqlToken::Kind::kWord || in[j].kind == SqlToken::Kind::kQuotedIdent)) ++j;
      while (j < in.size()) {
        if (isSym(in[j], "(")) {
          // Counts depth so that nested parentheses inside the type's arguments do not end the
          // skip early; j then steps past the closing one.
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
      // The operand before "::" is already in the output, so dropping the cast means only skipping
      // its type. The loop's own increment then lands on j, the first token after it.
      i = j - 1;
      continue;
    }
    if (in[i].kind == SqlToken::Kind::kWord && ToLower(in[i].text) == "cast" && i + 1 < in.size() &&
        isSym(in[i + 1], "(")) {
      // Find the matching parenthesis and the AS at its depth.
      int depth = 0;
      // Zero can stand for "not found" because both positions lie after the CAST word and are
      // therefore at least 1.
      size_t as = 0, close = 0;
      for (size_t j = i + 1; j < in.size(); ++j) {
        if (isSym(in[j], "(")) ++depth;
        if (isSym(in[j], ")") && --depth == 0) {
          close = j;
          break;
        }
        // Only an AS directly inside this CAST counts. In CAST(CAST(a AS int) AS text) the inner
        // AS sits at depth 2 and is passed over.
        if (depth == 1 && in[j].kind == SqlToken::Kind::kWord && ToLower(in[j].text) == "as" && !as) as = j;
      }
      if (close && as) {
        // The operand may hold casts of its own, so it is stripped recursively. The parentheses
        // around it are kept to preserve precedence: CAST(a + b AS int) * 2 becomes (a + b) * 2.
        std::vector<SqlToken> inner(in.begin() + static_cast<std::ptrdiff_t>(i + 2), in.begin() + static_cast<std::ptrdiff_t>(as));
        out.push_back(in[i + 1]);
        for (auto& t : stripCasts(inner)) out.push_back(std::move(t));
        out.push_back(in[close]);
        i = close;
        continue;
      }
    }
    // A CAST without its AS or closing parenthesis also ends up here and is copied unchanged.
    out.push_back(in[i]);
  }
  return out;
}

bool isSymbol(const SqlToken& t, std::string_view s) { return t.kind == SqlToken::Kind::kSymbol && t.text == s; }
// The caller must pass the word in lower case, since only the token's text is folded.
bool isWord(const SqlToken& t, std::string_view lower) {
  return t.kind == SqlToken::Kind::kWord && ToLower(t.text) == lower;
}

// Drops parentheses around the whole token list.
void stripOuterParens(std::vector<SqlToken>& t) {
  // Each round removes one pair, so "((1))" becomes "1" and "()" becomes an empty list, which
  // callers must expect.
  while (t.size() >= 2 && isSymbol(t.front(), "(") && isSymbol(t.back(), ")")) {
    int depth = 0;
    bool encloses = true;
    for (size_t i = 0; i < t.size(); ++i) {
      if (isSymbol(t[i], "(")) ++depth;
      // Reaching depth 0 before the last token means the first and last parentheses are not a
      // pair. "(a) + (b)" is therefore left alone.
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
// Accepts a list only when one call spans it from the first token to the last; the shortest is
// "f()" with three tokens. Nested parentheses stay inside the argument they belong to, so "f(a,
// g(b, c))" has two arguments.
std::optional<Call> asCall(const std::vector<SqlToken>& t) {
  if (t.size() < 3 || t[0].kind != SqlToken::Kind::kWord || !isSymbol(t[1], "(") || !isSymbol(t.back(), ")"))
    return std::nullopt;
  Call c{ToLower(t[0].text), {}};
  int depth = 0;
  std::vector<SqlToken> arg;
  for (size_t i = 1; i < t.size(); ++i) {
    // The post-increment counts each opening parenthesis but skips only the outermost, which is
    // not part of an argument.
    if (isSymbol(t[i], "(") && depth++ == 0) continue;
    if (isSymbol(t[i], ")") && --depth == 0) {
      // The call closed before the end, as in "f(1) + g(2)", so the list is more than one call.
      if (i + 1 != t.size()) return std::nullopt;
      // An empty last argument is not added, which is how "f()" gets no arguments at all.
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

// The token must be a quoted string, so 'now' matches but a column named now does not. The
// expected text has to be given in lower case.
bool isStringArg(const std::vector<SqlToken>& arg, std::string_view lower) {
  return arg.size() == 1 && arg[0].kind == SqlToken::Kind::kString && ToLower(arg[0].text) == lower;
}

}  // namespace

// Splits SQL text of the supported engines into tokens, dropping white space and comments. A
// token's text has its quotes removed and doubled quotes undone, while its offsets span the source
// including the quotes. An unclosed quote makes the whole result nullopt, so callers fall back to
// leaving the expression untranslated.
std::optional<std::vector<SqlToken>> TokenizeSql(std::string_view s) {
  std::vector<SqlToken> out;
  size_t i = 0;
  // Expects i on the opening quote and leaves it just past the closing one. A doubled closing
  // quote stands for one character: 'it''s' yields it's. Brackets have no such doubling here, so
  // the first ] ends the name.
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
    // The cast is needed because isspace is undefined for negative values, which bytes above 127
    // can be where char is signed.
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      // A block comment that is not closed runs to the end of the text instead of failing.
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
      // Keeps the bracket of an ARRAY constructor a symbol even when a space precedes it, where
      // the check on the previous character further down would read a bracketed name.
      // TranslateCheck relies on finding this symbol.
      out.push_back({SqlToken::Kind::kSymbol, "[", i, i + 1});
      ++i;
    } else if ((c == 'x' || c == 'X') && i + 1 < s.size() && s[i + 1] == '\'') {
      // Tested before the word branch, which could otherwise take the x as a name and leave the
      // digits as a plain string.
      const size_t start = i;
      ++i;
      if (!quoted('\'', SqlToken::Kind::kBlob)) return std::nullopt;
      // The quoted part was read from the quote onwards, so the start is moved back to cover the
      // x.
      out.back().offset = start;
    } else if (isWordStart(c)) {
      const size_t start = i;
      while (i < s.size() && isWordChar(s[i])) ++i;
      out.push_back({SqlToken::Kind::kWord, std::string(s.substr(start, i - start)), start, i});
    } else if (isDigit(c) || (c == '.' && i + 1 < s.size() && isDigit(s[i + 1]))) {
      const size_t start = i;
      while (i < s.size() && (isDigit(s[i]) || s[i] == '.')) ++i;
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // The exponent is taken only when a digit follows it: "1e-5" is one number, while "1e"
        // becomes the number 1 and the word e.
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && isDigit(s[j])) {
          i = j;
          while (i < s.size() && isDigit(s[i])) ++i;
        }
      }
      out.push_back({SqlToken::Kind::kNumber, std::string(s.substr(start, i - start)), start, i});
    } else {
      // A longer operator must come before its own prefix, since the first match wins; with "~~"
      // ahead of "~~*" the star would be split off as a symbol.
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
        // The quoted reader has already moved i past the bracket, so the symbol step below must be
        // skipped.
        continue;
      }
      out.push_back({SqlToken::Kind::kSymbol, std::string(sym), i, i + sym.size()});
      i += sym.size();
    }
  }
  return out;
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
  // MySQL's bit literal, b'101': the number it spells.
  if (t.size() == 2 && t[0].kind == SqlToken::Kind::kWord && ToLower(t[0].text) == "b" &&
      t[1].kind == SqlToken::Kind::kString && t[0].end == t[1].offset && !t[1].text.empty() &&
      t[1].text.size() <= 64 && t[1].text.find_first_not_of("01") == std::string::npos)
    return {K::kNumber, std::to_string(std::stoull(t[1].text, nullptr, 2))};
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
      // A bit(n) column that SQLite holds as an integer.
      if (f == TypeFamily::kBytes && type.bits > 0 && to == SqlEngine::kSqlite && isNumberText(d.text, true))
        return d.text;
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
        // MySQL's zero dates ('0000-00-00') name no day that PostgreSQL holds.
        if (to == SqlEngine::kPostgres && f != TypeFamily::kTime && !isCalendarDate(s.substr(0, 10))) return std::nullopt;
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

// SQLite takes a literal, a signed number or a parenthesized expression after DEFAULT. Text
// already in one of these forms is returned unchanged and the rest is wrapped, so datetime('now')
// becomes (datetime('now')). Text that cannot be tokenized is wrapped as well.
std::string SqliteDefault(std::string_view expr) {
  auto t = TokenizeSql(expr);
  if (t) {
    if (t->size() == 1 && t->front().kind != SqlToken::Kind::kSymbol) return std::string(expr);
    if (t->size() == 2 && (isSymbol((*t)[0], "-") || isSymbol((*t)[0], "+")) &&
        (*t)[1].kind == SqlToken::Kind::kNumber)
      return std::string(expr);
    std::vector<SqlToken> inner = *t;
    stripOuterParens(inner);
    // A shorter list proves that one pair enclosed the whole expression. "(a) + (b)" does not
    // shrink and is wrapped.
    if (inner.size() < t->size()) return std::string(expr);
  }
  return "(" + std::string(expr) + ")";
}

// Translates by accepting only known constructs: each token adds a piece in the target's spelling,
// and the first one without a known equivalent gives up the whole expression. The result is
// therefore a complete condition or nullopt, not a partly translated one.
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
      // The dereference holds because the lambda returns a value for both of these kinds.
      case SqlToken::Kind::kNumber: out.push_back(*literal(x)); break;
      case SqlToken::Kind::kQuotedIdent: out.push_back(quoteIdent(to, x.text)); break;
      case SqlToken::Kind::kBlob: return std::nullopt;
      case SqlToken::Kind::kWord: {
        const std::string w = ToLower(x.text);
        // Keywords must be recognized before the function test below, or "IN (" and "NOT (" would
        // look like calls and be refused.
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
          // PostgreSQL prints LIKE as ~~. The case-insensitive ~~* matches no branch and ends in
          // the refusal below.
          out.push_back(s == "~~" ? "LIKE" : "NOT LIKE");
        } else if (kCompare.contains(s)) {
          // "x = ANY (ARRAY[a, b])" (how PostgreSQL prints IN) becomes "x IN (a, b)";
          // "x <> ALL (ARRAY[a, b])" becomes "x NOT IN (a, b)".
          if (i + 1 < t.size() && (isWord(t[i + 1], "any") || isWord(t[i + 1], "all"))) {
            const bool any = isWord(t[i + 1], "any");
            // Only "= ANY" and "<> ALL" say the same as IN and NOT IN; pairs such as "< ANY" or "=
            // ALL" are refused.
            if ((any && s != "=" && s != "==") || (!any && s != "<>" && s != "!=")) return std::nullopt;
            size_t j = i + 2;
            // Counts the parentheses before ARRAY, because a cast around the array leaves an extra
            // pair once it is stripped: ANY ((ARRAY['a', 'b'])::text[]) opens two.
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
              // Items must be single literals. A column name refuses the expression, and so does a
              // negative number, whose sign is a token of its own.
              auto lit = literal(t[j]);
              if (!lit) return std::nullopt;
              items.push_back(*lit);
            }
            if (j >= t.size()) return std::nullopt;
            // Closes just as many parentheses as were opened. In "(x = ANY (ARRAY[1]))" the last
            // one is left for the outer loop, which needs it to balance its depth.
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
          // Sign and number went out as one piece, so no space can come between them, and the
          // number must not be read again.
          ++i;
        } else {
          // Arithmetic such as "a - 1", concatenation and subscripts end here.
          return std::nullopt;
        }
        break;
      }
    }
  }
  if (depth != 0 || out.empty()) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    // Spaces go between pieces except after an opening parenthesis and before a closing one or a
    // comma, giving "a IN (1, 2)". A string literal that holds just a parenthesis still has its
    // quotes, so it is not mistaken for one.
    if (i && out[i] != ")" && out[i] != "," && out[i - 1] != "(") text += ' ';
    text += out[i];
  }
  return text;
}

}  // namespace tavrin::adapters
