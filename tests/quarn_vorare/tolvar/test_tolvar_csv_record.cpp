/*
 * Tests TOLVARCSVRecord, a timestamp with optional import and export values, and its two text
 * forms. to_csv_line writes the timestamp in TIMESTAMP_FORMAT, so an offset becomes +HHMM and a
 * timestamp without one ends at the seconds. Each value follows, truncated toward zero to a whole
 * number, or NA when absent. text() writes the values as reals or None and keeps fractional
 * seconds and a colon in the offset. optional_real turns a dynamic Value into an optional double.
 */
#include "quarn_vorare/tolvar/tolvar_csv_record.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::tolvar {
namespace {

using util::DateTime;

DateTime at(const char* iso) { return DateTime::parse_iso(iso); }

// A record and the text one of its forms gives.
struct Case {
  const char* timestamp;
  std::optional<double> import_value;
  std::optional<double> export_value;
  const char* expected;
};

TEST(TOLVARCSVRecord, ConstantsHoldTheSkipTextAndTimestampPattern) {
  EXPECT_EQ(TOLVARCSVRecord::NA_VALUE, "NA");
  EXPECT_EQ(TOLVARCSVRecord::TIMESTAMP_FORMAT, "%Y-%m-%d %H:%M:%S%z");
}

// Truncation is toward zero: 1234.9 gives 1234, -2.7 gives -2, and -0.5 and 0.999 both give 0.
// Fractional seconds are dropped from the CSV line.
TEST(TOLVARCSVRecord, CsvLineTruncatesTowardZeroAndWritesNaForAbsentValues) {
  const Case cases[] = {
      {"2024-03-01T00:30:00+00:00", 1234.9, std::nullopt, "2024-03-01 00:30:00+0000,1234,NA"},
      {"2024-03-01T00:30:00+00:00", std::nullopt, std::nullopt, "2024-03-01 00:30:00+0000,NA,NA"},
      {"2024-03-01T00:30:00", 1234.9, std::nullopt, "2024-03-01 00:30:00,1234,NA"},
      {"2024-03-01T00:30:00.250000-05:00", -2.7, -0.5, "2024-03-01 00:30:00-0500,-2,0"},
      {"2024-03-01T00:30:00+01:00", -1.0, 0.999, "2024-03-01 00:30:00+0100,-1,0"},
      {"2024-03-01T00:30:00+00:00", 5, 0, "2024-03-01 00:30:00+0000,5,0"},
      // Beyond any 64-bit integer: still the exact digits of the double.
      {"2024-03-01T00:30:00+00:00", 1e20, -9223372036854775808.0 * 4,
       "2024-03-01 00:30:00+0000,100000000000000000000,-36893488147419103232"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TOLVARCSVRecord(at(c.timestamp), c.import_value, c.export_value).to_csv_line(), c.expected);
  }
}

// NaN has no whole-number form and gives ValueError; an infinity gives OverflowError.
TEST(TOLVARCSVRecord, CsvLineFailsForValuesWithoutAWholeNumberForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto line = [](std::optional<double> import_value, std::optional<double> export_value) {
    return TOLVARCSVRecord(at("2024-03-01T00:30:00+00:00"), import_value, export_value).to_csv_line();
  };
  EXPECT_THROW(line(nan, 1), util::ValueError);
  EXPECT_THROW(line(1, -inf), util::OverflowError);
  // The import value is formatted first.
  EXPECT_THROW(line(inf, nan), util::OverflowError);
}

// Whole values still show a fractional part (5 as 5.0), and very small or large ones use an
// exponent (0.00001 as 1e-05, 2.5e16 as 2.5e+16). Fractional seconds stay as .250000.
TEST(TOLVARCSVRecord, TextFormWritesRealsAndNone) {
  const Case cases[] = {
      {"2024-03-01T00:30:00+00:00", 1234.9, std::nullopt,
       "timestamp=2024-03-01 00:30:00+00:00, import_value=1234.9, export_value=None"},
      {"2024-03-01T00:30:00", 1234.9, std::nullopt,
       "timestamp=2024-03-01 00:30:00, import_value=1234.9, export_value=None"},
      {"2024-03-01T00:30:00.250000+00:00", 5, 0,
       "timestamp=2024-03-01 00:30:00.250000+00:00, import_value=5.0, export_value=0.0"},
      {"2024-03-01T00:30:00+00:00", 0.00001, 2.5e16,
       "timestamp=2024-03-01 00:30:00+00:00, import_value=1e-05, export_value=2.5e+16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TOLVARCSVRecord(at(c.timestamp), c.import_value, c.export_value).text(), c.expected);
  }
}

// Integers, reals and decimals become doubles, and null becomes no value. Text, even numeric text
// such as "12", and lists throw a TypeError whose message names the argument in double quotes.
TEST(TOLVARCSVRecord, DynamicNumbersBecomeRealsAndOtherValuesAreRefusedByArgumentName) {
  EXPECT_EQ(optional_real(util::Value(5), "import_value"), 5.0);
  EXPECT_EQ(optional_real(util::Value(2.5), "import_value"), 2.5);
  EXPECT_EQ(optional_real(util::Value(*util::Decimal::parse("12.75")), "import_value"), 12.75);
  EXPECT_EQ(optional_real(util::Value(nullptr), "import_value"), std::nullopt);
  for (const util::Value& value : {util::Value("12"), util::Value(util::ValueList{})}) {
    try {
      optional_real(value, "export_value");
      // Reached only when optional_real accepted the value instead of throwing.
      ADD_FAILURE() << "accepted " << value.text();
    } catch (const util::TypeError& error) {
      EXPECT_THAT(error.message(), testing::HasSubstr("\"export_value\""));
    }
  }
}

}  // namespace
}  // namespace quarn_vorare::tolvar
