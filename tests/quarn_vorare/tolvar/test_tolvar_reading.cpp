/*
 * Tests the text form and equality of TOLVARReading. A reading is built by aggregate
 * initialisation in the order serial, register, timestamp, import, export, error code.
 */
#include "quarn_vorare/tolvar/tolvar_reading.hpp"

#include <gtest/gtest.h>

namespace quarn_vorare::tolvar {
namespace {

using util::DateTime;

// Baseline reading with an offset timestamp. Tests copy it and change one field at a time.
TOLVARReading reading() {
  return {"VRM0123456789", 1, DateTime::parse_iso("2024-03-31T01:30:00+00:00"), 12.0, 0.25, 0};
}

TEST(TOLVARReading, TextFormWritesEveryFieldWithItsLabel) {
  EXPECT_EQ(reading().text(),
            "TOLVARReading [serial=VRM0123456789, register=1, timestamp=2024-03-31 01:30:00+00:00, import=12.0, "
            "export=0.25, errorCode=0]");
}

TEST(TOLVARReading, TextFormWritesValuesInTheirFixedForms) {
  struct Case {
    TOLVARReading reading;
    std::string expected;
  };
  const auto at = [](const char* iso) { return DateTime::parse_iso(iso); };
  // The edge cases are an empty serial, a negative register and error code, and a timestamp
  // without offset. Tiny and huge values come out in exponent form, microseconds appear with a
  // non-zero offset, and negative zero is kept as -0.0.
  const Case cases[] = {
      {{"", 1, at("2024-03-31T01:30:00+00:00"), 12.0, 0.25, 0},
       "TOLVARReading [serial=, register=1, timestamp=2024-03-31 01:30:00+00:00, import=12.0, export=0.25, "
       "errorCode=0]"},
      {{"S", -3, at("2024-03-31T01:30:00"), 0.00001, 1e16, -7},
       "TOLVARReading [serial=S, register=-3, timestamp=2024-03-31 01:30:00, import=1e-05, export=1e+16, "
       "errorCode=-7]"},
      {{"S", 0, at("2024-03-31T01:30:00.000250+01:00"), 250.5, -0.0, 0},
       "TOLVARReading [serial=S, register=0, timestamp=2024-03-31 01:30:00.000250+01:00, import=250.5, "
       "export=-0.0, errorCode=0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reading.text(), c.expected);
}

TEST(TOLVARReading, ReadingsAreEqualOnlyWhenEveryFieldIs) {
  EXPECT_EQ(reading(), reading());
  auto other = reading();
  other.errorCode = 1;
  EXPECT_NE(reading(), other);
  other = reading();
  // Same wall clock but no offset, and still unequal, so the presence of an offset takes part in
  // equality.
  other.timestamp = DateTime::parse_iso("2024-03-31T01:30:00");
  EXPECT_NE(reading(), other);
}

}  // namespace
}  // namespace quarn_vorare::tolvar
