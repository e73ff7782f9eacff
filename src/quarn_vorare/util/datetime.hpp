// Dates and date-times with microseconds and an optional UTC offset, their
// text forms, ISO-8601 parsing and a strftime/strptime subset. Built on the
// date library; only the forms this system reads and writes are here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

namespace quarn_vorare::util {

using Microseconds = std::chrono::microseconds;

// A calendar day.
struct Date {
  date::year_month_day ymd;

  // Strict YYYY-MM-DD; fails with ValueError.
  static Date parse_iso(std::string_view text);
  static Date today_local();  // the machine's local date
  // YYYY-MM-DD.
  std::string isoformat() const;
  // Eight digits YYYYMMDD.
  std::string stamp() const;
  date::sys_days days() const { return date::sys_days{ymd}; }
  auto operator<=>(const Date& other) const { return days() <=> other.days(); }
  bool operator==(const Date& other) const { return days() == other.days(); }
};

// A wall-clock date and time of day with microsecond precision, and the UTC
// offset it was given with, or none ("naive").
class DateTime {
 public:
  DateTime() = default;
  DateTime(date::local_time<Microseconds> local, std::optional<Microseconds> offset)
      : local_(local), offset_(offset) {}

  // From a UTC instant, carrying offset +00:00.
  static DateTime from_utc(date::sys_time<Microseconds> instant);
  // From a UTC instant, shown at the given offset.
  static DateTime from_utc(date::sys_time<Microseconds> instant, Microseconds offset);
  static DateTime now_utc();

  // ISO-8601: YYYY-MM-DD, then optionally T or a blank and HH[:MM[:SS[.f{1,6}]]]
  // and an offset Z, +HH, +HHMM, +HH:MM or +HH:MM:SS[.ffffff]. A date alone is
  // midnight. Fails with ValueError "Invalid isoformat string: '<text>'".
  static DateTime parse_iso(std::string_view text);

  // strptime subset: %Y %m %d %H %M %S %f %z %%; literal characters must
  // match. %z takes Z, +HHMM, +HH:MM or +HHMMSS (+HH:MM:SS), seconds
  // optionally with .ffffff. Fields not in the format default to
  // 1900-01-01 00:00:00. Fails with ValueError "time data '<text>' does not
  // match format '<format>'", or "day is out of range for month" for a day
  // the month lacks.
  static DateTime strptime(std::string_view text, std::string_view format);
  // strftime subset: %Y %m %d %H %M %S %f %z (empty without an offset) %%.
  // Any other directive, here and in strptime, fails with ValueError
  // "'<letter>' is a bad directive in format '<format>'".
  std::string strftime(std::string_view format) const;

  const date::local_time<Microseconds>& local() const { return local_; }
  const std::optional<Microseconds>& offset() const { return offset_; }
  bool has_offset() const { return offset_.has_value(); }
  Date date() const;

  // The UTC instant; a date-time without an offset is taken as UTC.
  date::sys_time<Microseconds> to_utc() const;
  // The same instant shown at another offset.
  DateTime at_offset(Microseconds offset) const;
  // The same wall time with the given offset (none removes it).
  DateTime with_offset(std::optional<Microseconds> offset) const { return {local_, offset}; }

  // "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]"
  std::string text() const { return format(' '); }
  // "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]"
  std::string isoformat() const { return format('T'); }

  // Same wall time and same offset.
  bool operator==(const DateTime& other) const = default;

 private:
  std::string format(char separator) const;

  date::local_time<Microseconds> local_{};
  std::optional<Microseconds> offset_;
};

// "+HH:MM" (with ":SS" and ".ffffff" only when present) for an offset.
std::string format_utc_offset(Microseconds offset, bool with_colon = true);

// The day a day file's name carries: a name that ends with "-", the day as
// eight digits YYYYMMDD and ".csv", whatever comes before; none for another
// name or digits that are no calendar date. A plain check, never a regular
// expression: std::regex recurses once per character of a long name.
std::optional<Date> day_of_day_file_name(std::string_view name);

}  // namespace quarn_vorare::util
