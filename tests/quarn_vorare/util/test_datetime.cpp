/*
 * Tests util::DateTime and util::Date: text and ISO output, ISO parsing, strftime and strptime
 * with a fixed set of directives, and conversions between offsets and UTC. make builds a DateTime
 * from calendar fields plus an optional offset. value_error captures the message of the ValueError
 * a call throws, so exact messages can be compared, and returns "no failure" when nothing is
 * thrown.
 */
#include "quarn_vorare/util/datetime.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::util {
namespace {

using namespace std::chrono_literals;

// No offset gives a naive value. An offset of 0h gives a value at +00:00, which prints
// differently.
DateTime make(int y, unsigned m, unsigned d, std::chrono::microseconds time_of_day,
              std::optional<Microseconds> offset = std::nullopt) {
  return DateTime(date::local_days{date::year{y} / m / d} + time_of_day, offset);
}

// The message of the ValueError the call fails with.
template <typename Call>
std::string value_error(Call call) {
  try {
    call();
  } catch (const ValueError& error) {
    return error.message();
  }
  return "no failure";
}

TEST(DateTimeText, ShowsMicrosecondsAndOffsetOnlyWhenPresent) {
  struct Case {
    DateTime moment;
    std::string text;
    std::string iso;
  };
  // Microseconds appear, as six digits, only when non-zero. The offset shows its seconds and
  // fraction only when they are non-zero, for example 5h30m15s prints as +05:30:15. Years below
  // 1000 are zero-padded to four digits.
  const Case cases[] = {
      {make(2024, 3, 1, 0h), "2024-03-01 00:00:00", "2024-03-01T00:00:00"},
      {make(2024, 3, 1, 13h + 5min + 9s + 500us), "2024-03-01 13:05:09.000500",
       "2024-03-01T13:05:09.000500"},
      {make(2024, 3, 1, 1s, 0h), "2024-03-01 00:00:01+00:00", "2024-03-01T00:00:01+00:00"},
      {make(2024, 3, 1, 23h + 59min + 59s + 999999us, 1h),
       "2024-03-01 23:59:59.999999+01:00", "2024-03-01T23:59:59.999999+01:00"},
      {make(999, 12, 31, 0h, -(5h + 30min)), "0999-12-31 00:00:00-05:30", "0999-12-31T00:00:00-05:30"},
      {make(2024, 3, 1, 0h, 5h + 30min + 15s), "2024-03-01 00:00:00+05:30:15",
       "2024-03-01T00:00:00+05:30:15"},
      {make(2024, 3, 1, 0h, -(1s + 250us)), "2024-03-01 00:00:00-00:00:01.000250",
       "2024-03-01T00:00:00-00:00:01.000250"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.moment.text(), c.text);
    EXPECT_EQ(c.moment.isoformat(), c.iso);
  }
}

TEST(DateTimeParseIso, ReadsCommonForms) {
  struct Case {
    std::string text;
    DateTime expected;
  };
  // Hour-only and hour:minute times are accepted, and one fraction digit means tenths (.5 is
  // 500000us). The offset may be written as +HH, HHMM, HH:MM, HH:MM:SS.ffffff or Z.
  const Case cases[] = {
      {"2024-08-21", make(2024, 8, 21, 0h)},
      {"2024-08-21T14", make(2024, 8, 21, 14h)},
      {"2024-08-21T14:00", make(2024, 8, 21, 14h)},
      {"2024-08-21 06:54:07", make(2024, 8, 21, 6h + 54min + 7s)},
      {"2024-08-21T06:54:07.5", make(2024, 8, 21, 6h + 54min + 7s + 500000us)},
      {"2024-08-21T06:54:07.123456", make(2024, 8, 21, 6h + 54min + 7s + 123456us)},
      {"2025-02-20T00:00+00", make(2025, 2, 20, 0h, 0h)},
      {"2024-08-21T06:54:00+00", make(2024, 8, 21, 6h + 54min, 0h)},
      {"2024-08-21T06:54:00Z", make(2024, 8, 21, 6h + 54min, 0h)},
      {"2024-08-21T06:54:00-0530", make(2024, 8, 21, 6h + 54min, -(5h + 30min))},
      {"2024-08-21T06:54:00+05:30", make(2024, 8, 21, 6h + 54min, 5h + 30min)},
      {"2024-08-21T06:54:00+05:30:15.000001", make(2024, 8, 21, 6h + 54min, 5h + 30min + 15s + 1us)},
      {"2024-02-29T23:59:59", make(2024, 2, 29, 23h + 59min + 59s)},
      {"0001-01-01", make(1, 1, 1, 0h)},
      {"9999-12-31T23:59:59.999999", make(9999, 12, 31, 23h + 59min + 59s + 999999us)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTime::parse_iso(c.text), c.expected) << c.text;
  }
}

TEST(DateTimeParseIso, RefusesOtherTextWithTheTextInTheMessage) {
  // Refused: unpadded fields, impossible days, year 0, hour 24, minute or second 60, an empty or
  // seven-digit fraction, wrong separators, an offset of 24h or of one digit, trailing text, and
  // the compact form.
  const std::string bad[] = {
      "",
      "2024-8-21",
      "2023-02-29",
      "2023-02-30",
      "2024-13-01",
      "0000-01-01",
      "2024-08-21T24:00",
      "2024-08-21T12:60",
      "2024-08-21T12:00:60",
      "2024-08-21T12:00:00.",
      "2024-08-21T12:00:00.1234567",
      "2024-08-21X12:00",
      "2024-08-21T",
      "2024-08-21T12:00+24:00",
      "2024-08-21T12:00+5",
      "2024-08-21T12:00 ",
      "2024-08-21T12:00Zjunk",
      "20240821",
  };
  for (const auto& text : bad) {
    EXPECT_EQ(value_error([&] { DateTime::parse_iso(text); }),
              "Invalid isoformat string: '" + text + "'");
  }
}

TEST(DateParseIso, TakesOnlyTheDayForm) {
  // stamp is the compact YYYYMMDD form used in file names.
  EXPECT_EQ(Date::parse_iso("2024-02-29").isoformat(), "2024-02-29");
  EXPECT_EQ(Date::parse_iso("2024-02-29").stamp(), "20240229");
  // Only the exact day form parses: a time part, a two-digit year or a leading space all fail.
  for (const std::string text : {"2023-02-29", "2024-02-29T00:00", "24-02-29", " 2024-02-29"}) {
    EXPECT_EQ(value_error([&] { Date::parse_iso(text); }), "Invalid isoformat string: '" + text + "'");
  }
}

TEST(DateTimeStrftime, WritesTheOffsetWithoutColonsAndNothingWithoutOne) {
  struct Case {
    DateTime moment;
    std::string expected;
  };
  const std::string format = "%Y-%m-%d %H:%M:%S%z";
  // %z writes +HHMM, adds seconds and microseconds only when they are non-zero, and writes nothing
  // for a naive value.
  const Case cases[] = {
      {make(2024, 3, 1, 30min, 0h), "2024-03-01 00:30:00+0000"},
      {make(2024, 3, 1, 30min, 1h), "2024-03-01 00:30:00+0100"},
      {make(2024, 3, 1, 30min, -5h), "2024-03-01 00:30:00-0500"},
      {make(2024, 3, 1, 30min, 5h + 30min + 15s), "2024-03-01 00:30:00+053015"},
      {make(2024, 3, 1, 30min, 1s + 5us), "2024-03-01 00:30:00+000001.000005"},
      {make(2024, 3, 1, 30min), "2024-03-01 00:30:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.moment.strftime(format), c.expected);
  }
  // %f is six-digit microseconds and %% is a literal percent sign.
  EXPECT_EQ(make(2024, 3, 1, 7s + 42us).strftime("%Y%m%d %f 100%%"), "20240301 000042 100%");
}

TEST(DateTimeStrptime, ReadsWhatStrftimeWrites) {
  struct Case {
    std::string text;
    std::string format;
    DateTime expected;
  };
  // Accepts %z with or without a colon, and Z. Unpadded numbers such as 2024-3-1 7:05 are read,
  // literal text around directives must match, and missing date fields default to 1900-01-01.
  const Case cases[] = {
      {"2024-03-01 00:30:00+0000", "%Y-%m-%d %H:%M:%S%z", make(2024, 3, 1, 30min, 0h)},
      {"2024-03-01 00:30:00-05:30", "%Y-%m-%d %H:%M:%S%z", make(2024, 3, 1, 30min, -(5h + 30min))},
      {"2024-03-01 00:30:00+053015", "%Y-%m-%d %H:%M:%S%z", make(2024, 3, 1, 30min, 5h + 30min + 15s)},
      {"2024-03-01 00:30:00Z", "%Y-%m-%d %H:%M:%S%z", make(2024, 3, 1, 30min, 0h)},
      {"2024-03-01 00:30:00", "%Y-%m-%d %H:%M:%S", make(2024, 3, 1, 30min)},
      {"2024-3-1 7:05:09.25", "%Y-%m-%d %H:%M:%S.%f", make(2024, 3, 1, 7h + 5min + 9s + 250000us)},
      {"20240301", "%Y%m%d", make(2024, 3, 1, 0h)},
      {"x-20240301.csv", "x-%Y%m%d.csv", make(2024, 3, 1, 0h)},
      {"100% 12", "100%% %H", make(1900, 1, 1, 12h)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTime::strptime(c.text, c.format), c.expected) << c.text;
  }
  const auto moment = make(2024, 12, 31, 23h + 59min + 59s + 1us, -(3h));
  const std::string format = "%Y-%m-%dT%H:%M:%S.%f%z";
  // A round trip with a negative offset and microseconds returns the same value.
  EXPECT_EQ(DateTime::strptime(moment.strftime(format), format), moment);
}

TEST(DateTimeStrptime, RefusesTextOfAnotherShape) {
  struct Case {
    std::string text;
    std::string format;
  };
  // Refused: a missing or two-digit %z, an offset of 24h or minute 60, a trailing space, a missing
  // field, a two-digit %Y, month 13, hour 24 and a wrong separator.
  const Case cases[] = {
      {"2024-03-01 00:30:00", "%Y-%m-%d %H:%M:%S%z"},
      {"2024-03-01 00:30:00+01", "%Y-%m-%d %H:%M:%S%z"},
      {"2024-03-01 00:30:00+2400", "%Y-%m-%d %H:%M:%S%z"},
      {"2024-03-01 00:30:00+0160", "%Y-%m-%d %H:%M:%S%z"},
      {"2024-03-01 00:30:00+0000 ", "%Y-%m-%d %H:%M:%S%z"},
      {"2024-03-01", "%Y-%m-%d %H"},
      {"24-03-01", "%Y-%m-%d"},
      {"2024-13-01", "%Y-%m-%d"},
      {"2024-03-01 24", "%Y-%m-%d %H"},
      {"2024/03/01", "%Y-%m-%d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error([&] { DateTime::strptime(c.text, c.format); }),
              "time data '" + c.text + "' does not match format '" + c.format + "'");
  }
  // Text of the right shape with an impossible day gets its own message.
  EXPECT_EQ(value_error([] { DateTime::strptime("2023-02-30", "%Y-%m-%d"); }),
            "day is out of range for month");
  // %b is unsupported both when parsing and when formatting.
  EXPECT_EQ(value_error([] { DateTime::strptime("2024 Mar", "%Y %b"); }),
            "'b' is a bad directive in format '%Y %b'");
  EXPECT_EQ(value_error([] { make(2024, 3, 1, 0h).strftime("%Y %b"); }),
            "'b' is a bad directive in format '%Y %b'");
}

TEST(DateTimeInstant, KeepsTheInstantAcrossOffsets) {
  const auto moment = DateTime::parse_iso("2024-03-01T00:30:00+01:00");
  // 00:30 at +01:00 is 23:30 UTC on the previous day, which is 2024-02-29 in a leap year.
  EXPECT_EQ(moment.to_utc(), date::sys_days{date::year{2024} / 2 / 29} + 23h + 30min);
  // at_offset keeps the instant and moves the wall clock: 23:30 UTC at -05:00 is 18:30.
  EXPECT_EQ(moment.at_offset(-(5h)).text(), "2024-02-29 18:30:00-05:00");
  EXPECT_EQ(moment.date().isoformat(), "2024-03-01");
  // with_offset keeps the wall clock and only drops the offset.
  EXPECT_EQ(moment.with_offset(std::nullopt).text(), "2024-03-01 00:30:00");
  // A naive value converts as if its wall clock were already UTC.
  EXPECT_EQ(DateTime::parse_iso("2024-03-01T00:30:00").to_utc(),
            date::sys_days{date::year{2024} / 3 / 1} + 30min);
  // from_utc yields a value at +00:00.
  EXPECT_EQ(DateTime::from_utc(date::sys_days{date::year{2024} / 3 / 1} + 1us).text(),
            "2024-03-01 00:00:00.000001+00:00");
  EXPECT_EQ(format_utc_offset(-(9h + 30min)), "-09:30");
  // Passing false as the second argument leaves out the colon.
  EXPECT_EQ(format_utc_offset(9h + 30min, false), "+0930");
}

}  // namespace
}  // namespace quarn_vorare::util
