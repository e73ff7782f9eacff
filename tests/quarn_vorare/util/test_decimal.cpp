/*
 * Checks how Decimal parses text, what coefficient and exponent it keeps, how to_string shows the
 * value, and how values compare. Parsing returns an optional. Ordering and equality go by numeric
 * value, while same_representation asks whether coefficient and exponent are both equal.
 */
#include <gtest/gtest.h>

#include "quarn_vorare/util/decimal.hpp"

using quarn_vorare::util::Decimal;

namespace {

// Turns a refused parse into an exception carrying the input text, so a case that should parse
// fails loudly instead of reading an empty optional.
Decimal dec(std::string_view text) {
  auto value = Decimal::parse(text);
  if (!value) throw std::invalid_argument(std::string(text));
  return *value;
}

}  // namespace

TEST(Decimal, KeepsTheWrittenExponentAndShowsScientificText) {
  struct Case {
    const char* text;
    const char* coefficient;
    std::int64_t exponent;
    const char* shown;
  };
  // The coefficient keeps every written digit, trailing zeros included, and drops leading zeros.
  // The exponent counts the fraction digits plus any written exponent: "123.456e1" gives 123456
  // and -3+1 = -2, shown as 1234.56. Exponent -6 still prints plainly ("0.000001", "5E-6"), but -7
  // switches to E form, as do positive exponents ("1e2" becomes "1E+2").
  const Case cases[] = {
      {"1.50000", "150000", -5, "1.50000"},
      {"0.50000", "50000", -5, "0.50000"},
      {"1e2", "1", 2, "1E+2"},
      {"1E+2", "1", 2, "1E+2"},
      {"0.0000001", "1", -7, "1E-7"},
      {"0.000001", "1", -6, "0.000001"},
      {"5E-6", "5", -6, "0.000005"},
      {"0E+6", "0", 6, "0E+6"},
      {"-1E+5", "1", 5, "-1E+5"},
      {"-0.5", "5", -1, "-0.5"},
      {"15.00", "1500", -2, "15.00"},
      {"  0.25 ", "25", -2, "0.25"},
      {"007", "7", 0, "7"},
      {".5", "5", -1, "0.5"},
      {"5.", "5", 0, "5"},
      {"+3", "3", 0, "3"},
      {"-0", "0", 0, "-0"},
      {"123.456e1", "123456", -2, "1234.56"},
      {"1.23E-10", "123", -12, "1.23E-10"},
      {"12345678901234567890123", "12345678901234567890123", 0, "12345678901234567890123"},
  };
  for (const auto& c : cases) {
    auto value = dec(c.text);
    EXPECT_EQ(value.coefficient(), c.coefficient) << c.text;
    EXPECT_EQ(value.exponent(), c.exponent) << c.text;
    EXPECT_EQ(value.to_string(), c.shown) << c.text;
  }
}

TEST(Decimal, RefusesWhatIsNotAFiniteNumber) {
  // Blank text, NaN and infinity spellings, hex, digit separators, and an exponent too large to
  // hold are all refused.
  for (const char* text : {"", " ", "abc", "1.2.3", "1e", "e5", "--1", "+-1", "1 2", "NaN", "nan", "Infinity", "inf",
                           "-Inf", "sNaN", "0x10", "1_000", "1,5", ".", "1e+", "1e99999999999999999999"}) {
    EXPECT_FALSE(Decimal::parse(text).has_value()) << text;
  }
}

// 0.1E-999999999 was once accepted, but its text form
// 1E-1000000000 was not.
TEST(Decimal, AcceptsOnlyNumbersWhoseTextReadsBack) {
  // Each accepted case keeps the exponent plus digits-less-one within 999999999 either way. For
  // example, 123.4E+999999997 gives 1234 and 999999996, hence 999999999. Each refused case goes
  // one past: 12E+999999999 would print as 1.2E+1000000000.
  for (const char* text : {"1E+999999999", "1E-999999999", "0E-999999999", "123.4E+999999997", "0.001E-999999996"}) {
    EXPECT_TRUE(dec(text).same_representation(dec(dec(text).to_string()))) << text;
  }
  for (const char* text : {"0.1E-999999999", "12E+999999999", "0.0E-999999999", "-0.00001E-999999995"}) {
    EXPECT_FALSE(Decimal::parse(text).has_value()) << text;
  }
}

// Equality ignores how a value was written: "0" equals "-0E+6". The ordering also handles 21
// fraction digits below 1.
TEST(Decimal, ComparesByExactValue) {
  EXPECT_EQ(dec("1"), dec("1.00000"));
  EXPECT_EQ(dec("0"), dec("-0E+6"));
  EXPECT_GT(dec("1.000001"), Decimal(1));
  EXPECT_LT(dec("0.999999999999999999999"), Decimal(1));
  EXPECT_GT(dec("1e2"), dec("99.99"));
  EXPECT_LT(dec("-2"), dec("-0.5"));
  EXPECT_LT(dec("-1E+5"), Decimal(1));
  EXPECT_GT(dec("0.001"), dec("-1000"));
  EXPECT_FALSE(dec("1").same_representation(dec("1.0")));
  EXPECT_TRUE(dec("1.0").same_representation(dec("10E-1")));
}

TEST(Decimal, FromWholeNumber) {
  EXPECT_EQ(Decimal(-42).to_string(), "-42");
  // The smallest int64 is shown in full, and a default-made Decimal is zero.
  EXPECT_EQ(Decimal(INT64_MIN).to_string(), "-9223372036854775808");
  EXPECT_TRUE(Decimal().is_zero());
}
