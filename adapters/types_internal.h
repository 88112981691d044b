// Helpers the type translation (types.cpp) and the SQL expression translation
// (sql_expr.cpp) share: text checks, quoting in each engine's rules, and the
// families' groupings. Internal to the adapters layer.
#pragma once

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "adapters/types.h"
#include "core/strings.h"

namespace tavrin::adapters::detail {

// Bytes with the high bit set count as letters, so a name holding UTF-8 characters stays one word.
// The cast matters because std::isalpha is undefined for the negative values a signed char can
// hold.
inline bool isWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
inline bool isWordChar(char c) { return isWordStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Lower-cased, trimmed, with every run of white space made one blank.
inline std::string normalize(std::string_view s) {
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

// Takes the unquoted characters and doubles each single quote. MySQL's default mode reads a
// backslash as an escape, so it is doubled there as well: a\b becomes 'a\\b' for MySQL and 'a\b'
// for the other two.
inline std::string quoteString(SqlEngine to, std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    if (c == '\\' && to == SqlEngine::kMysql) out += '\\';
    out += c;
  }
  return out + "'";
}

// A quote character inside the name is doubled so that it cannot end the identifier early. Pass
// the bare name: one that is already quoted would be quoted a second time.
inline std::string quoteIdent(SqlEngine to, std::string_view s) {
  const char q = to == SqlEngine::kMysql ? '`' : '"';
  std::string out(1, q);
  for (char c : s) {
    if (c == q) out += q;
    out += c;
  }
  return out + q;
}

// Only PostgreSQL gets the keywords, since it does not take 1 or 0 as the default of a boolean
// column.
inline std::string boolLiteral(SqlEngine to, bool v) {
  if (to == SqlEngine::kPostgres) return v ? "true" : "false";
  return v ? "1" : "0";
}

// Accepts one optional sign, digits with at most one point, and an exponent. With integer_only,
// both the point and the exponent are refused, so "1.0" and "1e3" fail.
inline bool isNumberText(std::string_view s, bool integer_only) {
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
      // The exponent needs digits of its own, so the flag starts over: "1e5" passes while "1e" and
      // "1e+" fail.
      digits = false;
      if (i + 1 < s.size() && (s[i + 1] == '-' || s[i + 1] == '+')) ++i;
    } else {
      return false;
    }
  }
  return digits;
}

inline bool digitsAt(std::string_view s, size_t at, size_t n) {
  // The bounds check lets callers probe a position past the end and simply get false.
  if (at + n > s.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isDigit(s[at + i])) return false;
  return true;
}

// "YYYY-MM-DD"
inline bool isDateText(std::string_view s) { return s.size() == 10 && digitsAt(s, 0, 4) && s[4] == '-' && digitsAt(s, 5, 2) && s[7] == '-' && digitsAt(s, 8, 2); }
// "YYYY-MM-DD" naming a day of the calendar: no zero year, month or day, no
// 30 February.
inline bool isCalendarDate(std::string_view s) {
  if (!isDateText(s)) return false;
  const int y = std::stoi(std::string(s.substr(0, 4))), m = std::stoi(std::string(s.substr(5, 2))),
            d = std::stoi(std::string(s.substr(8, 2)));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && d == 29 && !leap);
}
// "HH:MM[:SS[.fff]]"
inline bool isTimeText(std::string_view s) {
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
inline bool isTimestampText(std::string_view s) {
  if (isDateText(s)) return true;
  if (s.size() < 16 || !isDateText(s.substr(0, 10)) || (s[10] != ' ' && s[10] != 'T')) return false;
  std::string_view rest = s.substr(11);
  size_t zone = rest.find_first_of("Z+-");
  std::string_view clock = rest.substr(0, zone);
  return isTimeText(clock);
}

// An undeclared precision counts as 6 and larger ones are cut to 6, MySQL's maximum. A declared 0
// stays 0.
inline int renderedFraction(const ColumnType& t) { return std::min(t.fraction.value_or(6), 6); }

inline bool isTimeFamily(TypeFamily f) {
  return f == TypeFamily::kDate || f == TypeFamily::kTime || f == TypeFamily::kTimestamp ||
         f == TypeFamily::kTimestampTz;
}
inline bool isNumericFamily(TypeFamily f) {
  return f == TypeFamily::kInteger || f == TypeFamily::kDecimal || f == TypeFamily::kFloat;
}
// kUnknown belongs here too, so a type that was not recognised is handled like text.
inline bool isTextLike(TypeFamily f) {
  return f == TypeFamily::kText || f == TypeFamily::kEnum || f == TypeFamily::kUnknown ||
         f == TypeFamily::kInterval || f == TypeFamily::kJson || f == TypeFamily::kUuid || f == TypeFamily::kArray;
}

// The expression of a current date, time or timestamp for a column of `type`.
inline std::optional<std::string> currentTime(SqlEngine to, const ColumnType& type, TypeFamily wanted) {
  TypeFamily f = type.family;
  if (f == TypeFamily::kTimestampTz) f = TypeFamily::kTimestamp;
  // A full "now" narrows to the column's own family, so now() on a date column gives the current
  // date. The reverse does not hold: a current date wanted for a timestamp column matches nothing
  // below and yields nothing.
  if (wanted == TypeFamily::kTimestamp && (f == TypeFamily::kDate || f == TypeFamily::kTime)) wanted = f;
  if (isTimeFamily(f) && f == wanted) {
    switch (wanted) {
      case TypeFamily::kDate: return to == SqlEngine::kMysql ? "(curdate())" : "CURRENT_DATE";
      case TypeFamily::kTime:
        // MySQL takes a function call as a default only inside parentheses; CURRENT_TIMESTAMP is
        // the exception.
        if (to == SqlEngine::kMysql) return fmt::format("(curtime({}))", renderedFraction(type));
        // PostgreSQL's CURRENT_TIME carries a time zone; LOCALTIME is the plain time.
        return to == SqlEngine::kPostgres ? "LOCALTIME" : "CURRENT_TIME";
      default: {
        if (to != SqlEngine::kMysql) return "CURRENT_TIMESTAMP";
        const int f6 = renderedFraction(type);
        // MySQL requires the digits here to equal those of the column, so this must agree with the
        // rendered datetime(n). Zero digits are written without parentheses.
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

inline bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace tavrin::adapters::detail
