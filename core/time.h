// Instants with a zone offset, and their text forms.
//
// A Timestamp is an instant (seconds and nanoseconds since the Unix epoch, UTC)
// plus the zone offset it is shown in. It covers years 0 to 9999, so SQL time-of-
// day values (year 0) and the zero time (year 1, January 1, UTC) fit.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin {

struct CivilTime {
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset = 0;  // seconds east of UTC
};

class Timestamp {
 public:
  // The zero time: year 1, January 1, 00:00:00 UTC.
  static constexpr int64_t kZeroUnix = -62135596800;

  Timestamp() = default;
  Timestamp(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds = 0)
      : unix_(unix_seconds), nanos_(nanos), offset_(offset_seconds) {}

  static Timestamp FromCivil(const CivilTime& c);  // c is read in its own offset
  static Timestamp FromUnixMillis(int64_t ms);

  int64_t unix_seconds() const { return unix_; }
  int32_t nanos() const { return nanos_; }
  int32_t offset() const { return offset_; }
  bool IsZero() const { return unix_ == kZeroUnix && nanos_ == 0; }

  CivilTime Civil() const;  // in the timestamp's own offset
  Timestamp In(int32_t offset_seconds) const { return Timestamp(unix_, nanos_, offset_seconds); }
  Timestamp UTC() const { return In(0); }
  Timestamp Add(std::chrono::nanoseconds d) const;

  // Seconds (with fraction) from `earlier` to this instant.
  double SecondsSince(const Timestamp& earlier) const;

  // Same instant; the offset is ignored.
  bool operator==(const Timestamp& o) const { return unix_ == o.unix_ && nanos_ == o.nanos_; }
  std::strong_ordering operator<=>(const Timestamp& o) const {
    if (auto c = unix_ <=> o.unix_; c != 0) return c;
    return nanos_ <=> o.nanos_;
  }

 private:
  int64_t unix_ = kZeroUnix;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Now, in the machine's local zone offset.
Timestamp Now();
// Now, in UTC.
Timestamp NowUTC();
// The local zone's offset in seconds for an instant.
int32_t LocalOffset(int64_t unix_seconds);

// "2026-03-14T09:30:15.5Z", "...+01:00": RFC 3339 with up to nine fraction digits,
// trailing zeros dropped.
std::string FormatRFC3339(const Timestamp& t);
// RFC 3339 with whole seconds only.
std::string FormatRFC3339Seconds(const Timestamp& t);
Result<Timestamp> ParseRFC3339(std::string_view s);

// Appends "2026-03-14": the year in at least four digits (a year before 0 as
// -001), month and day in two.
void AppendDate(std::string& out, int64_t year, int month, int day);
// Appends "09:30:15": the hours (not negative) in at least two digits (a
// duration's may pass 24), minute and second in two.
void AppendClock(std::string& out, int64_t hours, int minute, int second);
// Appends the fraction of a second without trailing zeros (".5",
// ".123456789"); nothing when it is zero.
void AppendFraction(std::string& out, int32_t nanos);
// Appends "." and the fraction's first `digits` digits (1 to 9), trailing zeros
// kept: ".500000" for six.
void AppendFractionDigits(std::string& out, int32_t nanos, int digits);
// "20260314-093015": date and clock in the timestamp's own offset, without
// separators, as file names carry them.
std::string FormatFileStamp(const Timestamp& t);

// "2026-03-14 09:30:15.5+01:00": date, blank, time, up to nine fraction digits
// without trailing zeros, and the offset as ±hh:mm (UTC is +00:00).
std::string FormatSQL(const Timestamp& t);

// Reads the date-time layouts databases store as text, in this order:
// "2006-01-02 15:04:05.999999999-07:00" (or "Z" for UTC), the same with "T";
// both without offset;
// "2006-01-02 15:04:05", with "T"; "2006-01-02 15:04", with "T"; "2006-01-02".
// The fraction is optional wherever it may appear. Text without offset is UTC.
std::optional<Timestamp> ParseSQLTime(std::string_view s);

// The fraction of a second as ".5", ".123456789", or "" when zero.
std::string FormatFraction(int32_t nanos);
// "+01:00" / "-05:30"; with seconds ("+00:00:30") when the offset has them.
std::string FormatOffset(int32_t offset, bool with_seconds_when_needed = false);

}  // namespace tavrin
