#include "core/time.h"

#include <ctime>

#include <fmt/format.h>

#include "core/strings.h"

namespace tavrin {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01: era 4, yoe 369 and doy 306
  // give doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take the leap days out of doe before the division. The last one keeps the
  // final day of an era, doe 146096, in year 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// Rounds down where "/" rounds toward zero: FloorDiv(-1, 1000) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A small cursor over text for the parsers below.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  bool Done() const { return i >= s.size(); }
  bool Peek(char c) const { return i < s.size() && s[i] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++i;
    return true;
  }
  // Exactly n digits.
  bool Digits(int n, int64_t& out) {
    if (i + n > s.size()) return false;
    int64_t v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  // "." followed by 1..9 digits; absent fraction gives 0.
  bool Fraction(int32_t& nanos) {
    nanos = 0;
    if (!Peek('.')) return true;
    ++i;
    int n = 0;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut, not rounded.
      if (n < 9) {
        v = v * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (n == 0) return false;
    // Scales to nanoseconds: ".5" gives v = 5 and n = 1, and eight steps make it 500000000.
    for (int k = n; k < 9; ++k) v *= 10;
    nanos = static_cast<int32_t>(v);
    return true;
  }
};

bool ValidCivil(const CivilTime& c) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > kDays[c.month - 1]) return false;
  // Digits yields no negative numbers, so only the upper ends are tested; a leap second (60) is
  // refused.
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return false;
  if (c.month == 2 && c.day == 29) {
    bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    if (!leap) return false;
  }
  return true;
}

bool ParseDate(Scanner& sc, CivilTime& c) {
  int64_t y, mo, d;
  if (!sc.Digits(4, y) || !sc.Eat('-') || !sc.Digits(2, mo) || !sc.Eat('-') || !sc.Digits(2, d)) return false;
  c.year = y;
  c.month = static_cast<int>(mo);
  c.day = static_cast<int>(d);
  return true;
}

// hh:mm[:ss[.fff]]; seconds required when `need_seconds`.
bool ParseClock(Scanner& sc, CivilTime& c, bool with_seconds) {
  int64_t h, mi, s = 0;
  if (!sc.Digits(2, h) || !sc.Eat(':') || !sc.Digits(2, mi)) return false;
  c.hour = static_cast<int>(h);
  c.minute = static_cast<int>(mi);
  if (with_seconds) {
    if (!sc.Eat(':') || !sc.Digits(2, s)) return false;
    c.second = static_cast<int>(s);
    if (!sc.Fraction(c.nanos)) return false;
  }
  return true;
}

// ±hh:mm
bool ParseOffset(Scanner& sc, int32_t& offset) {
  if (sc.Eat('Z')) {  // UTC, as ISO 8601 and SQLite's date functions write it
    offset = 0;
    return true;
  }
  int sign;
  if (sc.Eat('+')) sign = 1;
  else if (sc.Eat('-')) sign = -1;
  else return false;
  int64_t h, m;
  if (!sc.Digits(2, h) || !sc.Eat(':') || !sc.Digits(2, m)) return false;
  offset = static_cast<int32_t>(sign * (h * 3600 + m * 60));
  return true;
}

}  // namespace

Timestamp Timestamp::FromCivil(const CivilTime& c) {
  int64_t days = DaysFromCivil(c.year, c.month, c.day);
  // The offset is subtracted because the fields are local: 09:30 at +01:00 is 08:30 UTC.
  int64_t secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - c.offset;
  return Timestamp(secs, c.nanos, c.offset);
}

Timestamp Timestamp::FromUnixMillis(int64_t ms) {
  int64_t secs = FloorDiv(ms, 1000);
  return Timestamp(secs, static_cast<int32_t>((ms - secs * 1000) * 1000000));
}

CivilTime Timestamp::Civil() const {
  CivilTime c;
  int64_t local = unix_ + offset_;
  // With unix_ 0 and offset_ -3600, local is -3600, so days is -1 and rem is 82800: 23:00 on
  // 1969-12-31.
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos_;
  c.offset = offset_;
  return c;
}

Timestamp Timestamp::Add(std::chrono::nanoseconds d) const {
  // The sum may be negative or pass one second, and FloorDiv carries the difference: 0.2 s plus
  // -0.5 s gives total -300000000, so one second is borrowed and 700000000 ns remain.
  int64_t total = static_cast<int64_t>(nanos_) + d.count() % 1000000000;
  int64_t secs = unix_ + d.count() / 1000000000 + FloorDiv(total, 1000000000);
  return Timestamp(secs, static_cast<int32_t>(total - FloorDiv(total, 1000000000) * 1000000000), offset_);
}

double Timestamp::SecondsSince(const Timestamp& earlier) const {
  return static_cast<double>(unix_ - earlier.unix_) + (nanos_ - earlier.nanos_) / 1e9;
}

int32_t LocalOffset(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm_local {};
  // An instant the system cannot convert is shown as UTC.
  if (!localtime_r(&t, &tm_local)) return 0;
  return static_cast<int32_t>(tm_local.tm_gmtoff);
}

Timestamp NowUTC() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return Timestamp(FloorDiv(ns, 1000000000), static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
}

Timestamp Now() {
  Timestamp t = NowUTC();
  // The offset is looked up for this same instant, so daylight saving time is taken into account.
  return t.In(LocalOffset(t.unix_seconds()));
}

namespace {

// Two digits of 0 to 99.
void put2(std::string& out, int64_t v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// "+01:00" / "-05:30", hours in two digits at least; with seconds when asked
// for and the offset has them.
void appendOffset(std::string& out, int32_t offset, bool with_seconds_when_needed) {
  out += offset < 0 ? '-' : '+';
  const int32_t a = offset < 0 ? -offset : offset;
  AppendPadded(out, a / 3600, 2);
  out += ':';
  put2(out, a % 3600 / 60);
  if (with_seconds_when_needed && a % 60 != 0) {
    out += ':';
    put2(out, a % 60);
  }
}

// "2026-03-14<sep>09:30:15"; each timestamp value a target writes passes here.
void appendDateTime(std::string& out, const CivilTime& c, char sep) {
  AppendDate(out, c.year, c.month, c.day);
  out += sep;
  AppendClock(out, c.hour, c.minute, c.second);
}

}  // namespace

void AppendDate(std::string& out, int64_t year, int month, int day) {
  if (year < 0) {
    out += fmt::format("{:04}", year);
  } else if (year <= 9999) {
    put2(out, year / 100);
    put2(out, year % 100);
  } else {
    AppendPadded(out, year, 4);
  }
  out += '-';
  put2(out, month);
  out += '-';
  put2(out, day);
}

void AppendClock(std::string& out, int64_t hours, int minute, int second) {
  if (hours < 100) put2(out, hours);
  else AppendPadded(out, hours, 2);
  out += ':';
  put2(out, minute);
  out += ':';
  put2(out, second);
}

void AppendFraction(std::string& out, int32_t nanos) {
  if (nanos == 0) return;
  int width = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --width;
  }
  out += '.';
  AppendPadded(out, nanos, width);
}

void AppendFractionDigits(std::string& out, int32_t nanos, int digits) {
  for (int d = digits; d < 9; ++d) nanos /= 10;
  out += '.';
  AppendPadded(out, nanos, digits);
}

std::string FormatFraction(int32_t nanos) {
  std::string out;
  AppendFraction(out, nanos);
  return out;
}

std::string FormatOffset(int32_t offset, bool with_seconds_when_needed) {
  std::string out;
  appendOffset(out, offset, with_seconds_when_needed);
  return out;
}

namespace {

std::string rfc3339(const Timestamp& t, bool fraction) {
  const CivilTime c = t.Civil();
  std::string out;
  appendDateTime(out, c, 'T');
  if (fraction) AppendFraction(out, c.nanos);
  if (c.offset == 0) out += 'Z';
  else appendOffset(out, c.offset, false);
  return out;
}

}  // namespace

std::string FormatRFC3339(const Timestamp& t) { return rfc3339(t, true); }
std::string FormatRFC3339Seconds(const Timestamp& t) { return rfc3339(t, false); }

std::string FormatSQL(const Timestamp& t) {
  const CivilTime c = t.Civil();
  std::string out;
  out.reserve(40);
  appendDateTime(out, c, ' ');
  AppendFraction(out, c.nanos);
  appendOffset(out, c.offset, false);
  return out;
}

std::string FormatFileStamp(const Timestamp& t) {
  const CivilTime c = t.Civil();
  std::string out;
  AppendPadded(out, c.year, 4);
  put2(out, c.month);
  put2(out, c.day);
  out += '-';
  put2(out, c.hour);
  put2(out, c.minute);
  put2(out, c.second);
  return out;
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  Scanner sc{s};
  CivilTime c;
  bool ok = ParseDate(sc, c) && (sc.Eat('T') || sc.Eat('t')) && ParseClock(sc, c, true);
  if (ok) {
    if (sc.Eat('Z') || sc.Eat('z')) c.offset = 0;
    else ok = ParseOffset(sc, c.offset);
  }
  if (!ok || !sc.Done() || !ValidCivil(c)) return Fail(ErrorKind::kInvalid, "invalid RFC 3339 time \"{}\"", s);
  return Timestamp::FromCivil(c);
}

std::optional<Timestamp> ParseSQLTime(std::string_view s) {
  struct Layout {
    char sep;  // 0: date only
    bool seconds;
    bool offset;
  };
  static constexpr Layout kLayouts[] = {{' ', true, true}, {'T', true, true},  {' ', true, false},
                                        {'T', true, false}, {' ', true, false}, {'T', true, false},
                                        {' ', false, false}, {'T', false, false}, {0, false, false}};
  for (const Layout& l : kLayouts) {
    // Each layout starts over with a fresh scanner and fresh fields, so nothing read by a failed
    // attempt remains.
    Scanner sc{s};
    CivilTime c;
    if (!ParseDate(sc, c)) return std::nullopt;
    if (l.sep != 0) {
      if (!sc.Eat(l.sep) || !ParseClock(sc, c, l.seconds)) continue;
      // Text without an offset fails here and is taken by a later layout, with the default offset
      // 0.
      if (l.offset && !ParseOffset(sc, c.offset)) continue;
    }
    // Without the Done test, the date-only layout would accept "2026-03-14 junk".
    if (!sc.Done() || !ValidCivil(c)) continue;
    return Timestamp::FromCivil(c);
  }
  return std::nullopt;
}

}  // namespace tavrin
