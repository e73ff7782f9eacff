/*
 * Parses and formats the Date and DateTime text forms with a small Cursor that reads digits and
 * single characters from a string_view and reports failure by returning false. parse_iso and
 * strptime run the date and clock readers over one Cursor and require the whole text to be
 * consumed. Each then builds a wall time as local_days plus the clock's total microseconds, with
 * an offset only when one was read. strftime and format split the wall time into calendar fields
 * through Fields and append offsets through append_offset. A DateTime's UTC instant is its wall
 * time minus its offset, so from_utc and to_utc undo each other for the same offset.
 */
#include "quarn_vorare/util/datetime.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::util {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A read position in a text; each reader returns false (leaving the position
// anywhere) when the text does not have the asked-for form there.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const { return pos == text.size(); }
  bool peek(char c) const { return pos < text.size() && text[pos] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }
  bool digit_ahead() const { return pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; }

  // Between min_digits and max_digits digits (as many as there are).
  bool number(int min_digits, int max_digits, int& value, int* count = nullptr) {
    // Every call here asks for at most 6 digits, so value cannot overflow int. count reports how
    // many digits were actually read, so "7" under number(1, 2) gives value 7 with count 1.
    int n = 0;
    value = 0;
    while (n < max_digits && digit_ahead()) {
      value = value * 10 + (text[pos++] - '0');
      ++n;
    }
    if (count != nullptr) *count = n;
    return n >= min_digits;
  }

  // 1 to 6 digits of a fraction of a second, as microseconds.
  bool fraction(Microseconds& micros) {
    int value = 0;
    int count = 0;
    if (!number(1, 6, value, &count)) return false;
    // Pads to six places by the number of digits read: "5" gives 500000 microseconds, "123" gives
    // 123000 and "123456" stays 123456.
    for (int i = count; i < 6; ++i) value *= 10;
    micros = Microseconds{value};
    return true;
  }
};

bool valid_day(int year, int month, int day, date::year_month_day& out) {
  // Years outside 1..9999 are refused before the date library sees them. ok() then rejects month
  // 13 or a day the month lacks, such as 2023-02-29, while 2024-02-29 passes.
  if (year < 1 || year > 9999) return false;
  out = date::year{year} / month / day;
  return out.ok();
}

// The readers give no negative numbers.
bool valid_time(int hour, int minute, int second) {
  return hour <= 23 && minute <= 59 && second <= 59;
}

// HH:MM:SS and microseconds of a time of day or an offset.
struct Clock {
  int hour = 0;
  int minute = 0;
  int second = 0;
  Microseconds micros{0};

  Microseconds total() const { return hours{hour} + minutes{minute} + seconds{second} + micros; }
};

bool parse_iso_date(Cursor& in, date::year_month_day& ymd) {
  int year = 0;
  int month = 0;
  int day = 0;
  // Needs exactly four year digits and two digits each for month and day, with hyphens between
  // them, so "2024-1-05" fails at the month.
  return in.number(4, 4, year) && in.take('-') && in.number(2, 2, month) && in.take('-') &&
         in.number(2, 2, day) && valid_day(year, month, day, ymd);
}

// HH[:MM[:SS[.f{1,6}]]]; with compact, the colons may be left out throughout.
bool parse_iso_clock(Cursor& in, Clock& clock, bool compact) {
  if (!in.number(2, 2, clock.hour)) return false;
  // Whether a colon follows the hour decides the form of the rest. With a colon, minutes and
  // seconds must be colon-separated; without one, only compact mode may run straight on into
  // digits.
  const bool colons = in.peek(':');
  // Stops after the hour when the text ends or nothing of the chosen form follows, and leaves the
  // rest to the caller; in parse_iso, "2024-01-15T12" means 12:00:00.
  if (in.done() || (!colons && !(compact && in.digit_ahead()))) return valid_time(clock.hour, 0, 0);
  if (colons) in.take(':');
  if (!in.number(2, 2, clock.minute)) return false;
  // A missing second separator ends the clock at the minutes, so compact "0530" reads as 05:30 and
  // stops there.
  if (colons ? !in.take(':') : !in.digit_ahead()) return valid_time(clock.hour, clock.minute, 0);
  if (!in.number(2, 2, clock.second)) return false;
  // A point after the seconds must be followed by 1 to 6 fraction digits, so "12:00:00." fails.
  if (in.take('.') && !in.fraction(clock.micros)) return false;
  return valid_time(clock.hour, clock.minute, clock.second);
}

// Z, or a sign and a clock (so always within a day); strptime's %z wants
// the minutes, ISO-8601 also takes the hours alone.
bool parse_offset(Cursor& in, std::optional<Microseconds>& offset, bool hours_alone) {
  if (in.take('Z')) {
    offset = Microseconds{0};
    return true;
  }
  // The sign is checked with peek before take consumes it. For example, "-05:30" gives minus 5
  // hours 30 minutes.
  const bool negative = in.peek('-');
  if (!in.take('+') && !in.take('-')) return false;
  const auto start = in.pos;
  Clock clock;
  // Compact clock parsing lets both "+0530" and "+05:30" through. A run of exactly two characters
  // is the hours alone, which strptime's %z refuses: "+05" fails there but means five hours in
  // parse_iso.
  if (!parse_iso_clock(in, clock, true) || (!hours_alone && in.pos - start == 2)) return false;
  offset = negative ? -clock.total() : clock.total();
  return true;
}

[[noreturn]] void invalid_isoformat(std::string_view text) {
  throw ValueError(fmt::format("Invalid isoformat string: '{}'", text));
}

// Writes the sign, then always hours and minutes. Seconds follow only when seconds or microseconds
// are nonzero, and microseconds only when nonzero. So minus 5 h 30 min gives "-0530" without
// colons and "-05:30" with them, and one microsecond gives "+00:00:00.000001".
void append_offset(std::string& out, Microseconds offset, bool with_colon) {
  out += offset < Microseconds{0} ? '-' : '+';
  const auto magnitude = offset < Microseconds{0} ? -offset : offset;
  // Taking hours, then minutes, then seconds off the magnitude leaves the remainder in
  // microseconds; working on the magnitude keeps every part non-negative.
  const auto hh = std::chrono::duration_cast<hours>(magnitude);
  const auto mm = std::chrono::duration_cast<minutes>(magnitude - hh);
  const auto ss = std::chrono::duration_cast<seconds>(magnitude - hh - mm);
  const auto us = magnitude - hh - mm - ss;
  const char* colon = with_colon ? ":" : "";
  out += fmt::format("{:02}{}{:02}", hh.count(), colon, mm.count());
  if (ss.count() != 0 || us.count() != 0) out += fmt::format("{}{:02}", colon, ss.count());
  if (us.count() != 0) out += fmt::format(".{:06}", us.count());
}

// The fields of a wall time, for formatting.
struct Fields {
  date::year_month_day ymd;
  date::hh_mm_ss<Microseconds> tod;

  // floor rounds toward the earlier day, so a wall time before the 1970 epoch still gets a time of
  // day between 00:00 and 23:59:59.999999.
  explicit Fields(const date::local_time<Microseconds>& local)
      : ymd(date::floor<date::days>(local)), tod(local - date::floor<date::days>(local)) {}
};

}  // namespace

Date Date::parse_iso(std::string_view text) {
  Cursor in{text};
  Date result;
  // The whole text must be the date, so "2024-01-15T00" is refused here.
  if (!parse_iso_date(in, result.ymd) || !in.done()) invalid_isoformat(text);
  return result;
}

Date Date::today_local() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  localtime_r(&now, &local);
  return Date{date::year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
}

std::string Date::isoformat() const {
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

std::string Date::stamp() const {
  return fmt::format("{:04}{:02}{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

DateTime DateTime::from_utc(date::sys_time<Microseconds> instant) {
  return from_utc(instant, Microseconds{0});
}

DateTime DateTime::from_utc(date::sys_time<Microseconds> instant, Microseconds offset) {
  // The wall time is the instant plus the offset: 12:00 UTC with +02:00 reads as 14:00, and to_utc
  // subtracts the offset again.
  return {date::local_time<Microseconds>{instant.time_since_epoch() + offset}, offset};
}

DateTime DateTime::now_utc() {
  // The system clock is floored to whole microseconds, the finest unit this type keeps.
  return from_utc(date::floor<Microseconds>(std::chrono::system_clock::now()));
}

DateTime DateTime::parse_iso(std::string_view text) {
  Cursor in{text};
  date::year_month_day ymd;
  if (!parse_iso_date(in, ymd)) invalid_isoformat(text);
  Clock clock;
  std::optional<Microseconds> offset;
  // A date alone leaves the clock at zero and the offset empty, which gives a naive midnight.
  if (!in.done()) {
    if (!in.take('T') && !in.take(' ')) invalid_isoformat(text);
    // Only the colon form is read here (compact is false), so in "2024-01-15T1230" the clock stops
    // at the hour and the leftover "30" then fails as an offset.
    if (!parse_iso_clock(in, clock, false)) invalid_isoformat(text);
    if (!in.done() && !parse_offset(in, offset, true)) invalid_isoformat(text);
    if (!in.done()) invalid_isoformat(text);
  }
  return {date::local_days{ymd} + clock.total(), offset};
}

DateTime DateTime::strptime(std::string_view text, std::string_view format) {
  const auto mismatch = [&] {
    return ValueError(fmt::format("time data '{}' does not match format '{}'", text, format));
  };
  Cursor in{text};
  int year = 1900;
  int month = 1;
  int day = 1;
  Clock clock;
  std::optional<Microseconds> offset;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      if (!in.take(format[i])) throw mismatch();
      continue;
    }
    const char directive = format[++i];
    bool ok = true;
    switch (directive) {
      case 'Y': ok = in.number(4, 4, year); break;
      // These checks cover each field alone. Whether the day exists in that month is checked after
      // the loop, so "%m%d" on "0230" passes here and then fails with the day-out-of-range
      // message.
      case 'm': ok = in.number(1, 2, month) && month >= 1 && month <= 12; break;
      case 'd': ok = in.number(1, 2, day) && day >= 1 && day <= 31; break;
      case 'H': ok = in.number(1, 2, clock.hour) && clock.hour <= 23; break;
      case 'M': ok = in.number(1, 2, clock.minute) && clock.minute <= 59; break;
      case 'S': ok = in.number(1, 2, clock.second) && clock.second <= 59; break;
      case 'f': ok = in.fraction(clock.micros); break;
      case 'z': ok = parse_offset(in, offset, false); break;
      case '%': ok = in.take('%'); break;
      default:
        throw ValueError(fmt::format("'{}' is a bad directive in format '{}'", directive, format));
    }
    if (!ok) throw mismatch();
  }
  // Text left over after the format is a mismatch, just like text that runs out early.
  if (!in.done()) throw mismatch();
  date::year_month_day ymd;
  if (!valid_day(year, month, day, ymd)) throw ValueError("day is out of range for month");
  return {date::local_days{ymd} + clock.total(), offset};
}

std::string DateTime::strftime(std::string_view format) const {
  const Fields f(local_);
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // As in strptime, a lone '%' at the end of the format is copied through as a literal.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    switch (const char directive = format[++i]) {
      case 'Y': out += fmt::format("{:04}", int(f.ymd.year())); break;
      case 'm': out += fmt::format("{:02}", unsigned(f.ymd.month())); break;
      case 'd': out += fmt::format("{:02}", unsigned(f.ymd.day())); break;
      case 'H': out += fmt::format("{:02}", f.tod.hours().count()); break;
      case 'M': out += fmt::format("{:02}", f.tod.minutes().count()); break;
      case 'S': out += fmt::format("{:02}", f.tod.seconds().count()); break;
      // %f always gives six digits, for example 250000 for a quarter second.
      case 'f': out += fmt::format("{:06}", f.tod.subseconds().count()); break;
      case 'z':
        // %z writes the offset without a colon, such as "+0530", and writes nothing for a naive
        // value.
        if (offset_) append_offset(out, *offset_, false);
        break;
      case '%': out += '%'; break;
      default:
        throw ValueError(fmt::format("'{}' is a bad directive in format '{}'", directive, format));
    }
  }
  return out;
}

// Takes the day of the wall time, not of the UTC instant, so 23:30 at +02:00 stays on that local
// day.
Date DateTime::date() const { return Date{date::year_month_day{date::floor<date::days>(local_)}}; }

date::sys_time<Microseconds> DateTime::to_utc() const {
  return date::sys_time<Microseconds>{local_.time_since_epoch() - offset_.value_or(Microseconds{0})};
}

// Going through UTC keeps the instant, so 14:00+02:00 at offset 0 becomes 12:00+00:00.
DateTime DateTime::at_offset(Microseconds offset) const { return from_utc(to_utc(), offset); }

std::string DateTime::format(char separator) const {
  const Fields f(local_);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", int(f.ymd.year()),
                                unsigned(f.ymd.month()), unsigned(f.ymd.day()), separator,
                                f.tod.hours().count(), f.tod.minutes().count(), f.tod.seconds().count());
  // Microseconds appear only when nonzero, so a whole second ends at the seconds digits.
  if (f.tod.subseconds().count() != 0) out += fmt::format(".{:06}", f.tod.subseconds().count());
  if (offset_) append_offset(out, *offset_, true);
  return out;
}

std::string format_utc_offset(Microseconds offset, bool with_colon) {
  std::string out;
  append_offset(out, offset, with_colon);
  return out;
}

std::optional<Date> day_of_day_file_name(std::string_view name) {
  constexpr std::string_view extension = ".csv";
  constexpr std::size_t digits = 8;
  // The name needs room for '-', eight digits and ".csv", at least 13 characters, so
  // "-20240115.csv" with nothing before it is accepted.
  if (name.size() < 1 + digits + extension.size() || !name.ends_with(extension)) return std::nullopt;
  // For "trades-20240115.csv" the stamp is "20240115", and the character just before it must be
  // '-'.
  const auto stamp = name.substr(name.size() - extension.size() - digits, digits);
  if (name[name.size() - extension.size() - digits - 1] != '-' ||
      !std::ranges::all_of(stamp, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // strptime then checks the calendar, so "x-20230229.csv" gives none; any ValueError becomes an
  // empty result instead of leaving this function.
  try {
    return DateTime::strptime(stamp, "%Y%m%d").date();
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace quarn_vorare::util
