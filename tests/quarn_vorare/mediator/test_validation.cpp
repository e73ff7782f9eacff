/*
 * Checks the mediator's input validators and their command-line converters against tables of
 * inputs and the exact text each one must produce. Each test case runs through outcome, which
 * turns a returned value into "ok <text>" and a thrown library error into "<kind> <message>", so a
 * success and a failure compare as one string. The plain checks take values that are already
 * parsed and fail with ValueError. The cli_ converters take optional raw text, which is absent
 * when nothing was given, and fail with ArgumentTypeError carrying the same messages.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quarn_vorare/mediator/validation.hpp"
#include "quarn_vorare/util/errors.hpp"

namespace qm = quarn_vorare::mediator;
namespace qv = quarn_vorare::util;

namespace {

// Outcome of one call: the value's text, or the failure's kind and text.
template <typename Call>
std::string outcome(Call call) {
  // Only qv::Error is caught; any other exception leaves outcome and fails the test as an error
  // instead of a mismatch.
  try {
    return "ok " + call();
  } catch (const qv::Error& error) {
    return std::string(error.kind()) + " " + error.message();
  }
}

// The parse result is dereferenced unchecked, so any text given to dec has to be a valid decimal.
qv::Decimal dec(const char* text) { return *qv::Decimal::parse(text); }

struct Case {
  // std::nullopt stands for a missing argument, which the converters reject with their own "cannot
  // be None" text.
  std::optional<std::string> input;
  std::string expected;
};

const std::string kRange = ". Must be in range 0-9.";
const std::string kNotInt = ". Should be an int between 0-9.";
const std::string kAbove = ". Can't be greater than 1 GBP.";
const std::string kPlaces = ". Vorare meters can only store up to 5 decimal places.";
const std::string kNotNumber = ". Should be a floating point number.";

}  // namespace

TEST(Validation, EventLogIndexCheck) {
  // 0 and 9 are the two ends of the accepted range and must come back unchanged.
  for (std::int64_t idx : {0, 9}) EXPECT_EQ(qm::valid_event_log_idx(idx), idx);
  // 10 and -1 sit just outside the range on each side.
  for (std::int64_t idx : {10, -1}) {
    EXPECT_EQ(outcome([&] { return std::to_string(qm::valid_event_log_idx(idx)); }),
              "ValueError Invalid log_idx " + std::to_string(idx) + kRange);
  }
}

TEST(Validation, EventLogIndexConverter) {
  const Case cases[] = {
      {"0", "ok 0"},
      {"9", "ok 9"},
      {"07", "ok 7"},
      {" 9 ", "ok 9"},
      {"+3", "ok 3"},
      {"-0", "ok 0"},
      {"10", "ArgumentTypeError Invalid log_idx 10" + kRange},
      {"010", "ArgumentTypeError Invalid log_idx 10" + kRange},
      {"-1", "ArgumentTypeError Invalid log_idx -1" + kRange},
      {"99999999999999999999999", "ArgumentTypeError Invalid log_idx 99999999999999999999999" + kRange},
      {"3.0", "ArgumentTypeError Invalid log_idx 3.0" + kNotInt},
      {"1e1", "ArgumentTypeError Invalid log_idx 1e1" + kNotInt},
      {"abc", "ArgumentTypeError Invalid log_idx abc" + kNotInt},
      {"", "ArgumentTypeError Invalid log_idx " + kNotInt},
      {"+-1", "ArgumentTypeError Invalid log_idx +-1" + kNotInt},
      {std::nullopt, "ArgumentTypeError event log idx cannot be None"},
  };
  // The converter trims spaces and accepts a sign and leading zeros, and range failures quote the
  // parsed number: "010" is reported as 10. Text that is not an integer is quoted as given, and so
  // is an overlong number that still fails on range.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return std::to_string(qm::cli_valid_event_log_idx(c.input)); }), c.expected)
        << c.input.value_or("<absent>");
  }
}

// The bound is checked before the decimal places: "1.000001" has six places and is also above 1,
// and it gets the above-1 message. "1.000000" equals 1, so only its places fail. Messages quote
// the parsed value, so "5E-6" appears as 0.000005 and "1e2" as 1E+2.
TEST(Validation, RateCheckTestsValueBeforePlaces) {
  const Case cases[] = {
      {"1", "ok 1"},
      {"1.00000", "ok 1.00000"},
      {"0.12345", "ok 0.12345"},
      {"-2", "ok -2"},
      {"-0.5", "ok -0.5"},
      {"-1E+5", "ok -1E+5"},
      {"0", "ok 0"},
      {"1.000000", "ValueError Invalid rate 1.000000" + kPlaces},
      {"1.000001", "ValueError Invalid rate 1.000001" + kAbove},
      {"0.123456", "ValueError Invalid rate 0.123456" + kPlaces},
      {"0.500000", "ValueError Invalid rate 0.500000" + kPlaces},
      {"1.50000", "ValueError Invalid rate 1.50000" + kAbove},
      {"-0.123456", "ValueError Invalid rate -0.123456" + kPlaces},
      {"5E-6", "ValueError Invalid rate 0.000005" + kPlaces},
      {"1e2", "ValueError Invalid rate 1E+2" + kAbove},
      {"0E+6", "ValueError Invalid rate 0E+6" + kPlaces},
  };
  for (const auto& c : cases) {
    // Every case here has an input, so c.input is dereferenced directly.
    EXPECT_EQ(outcome([&] { return qm::valid_rate(dec(c.input->c_str())).to_string(); }), c.expected) << *c.input;
  }
  // The value comes back with its exponent as given.
  EXPECT_TRUE(qm::valid_rate(dec("1.00000")).same_representation(dec("1.00000")));
}

TEST(Validation, DecimalConverterAcceptsAnyFiniteNumber) {
  const Case cases[] = {
      {"1000", "ok 1000"},
      {"-3", "ok -3"},
      {"1.1234567", "ok 1.1234567"},
      {" 15.00 ", "ok 15.00"},
      {"abc", "ArgumentTypeError Invalid rate abc" + kNotNumber},
      {"", "ArgumentTypeError Invalid rate " + kNotNumber},
      {"NaN", "ArgumentTypeError Invalid rate NaN" + kNotNumber},
      {"Infinity", "ArgumentTypeError Invalid rate Infinity" + kNotNumber},
      {"-inf", "ArgumentTypeError Invalid rate -inf" + kNotNumber},
      {std::nullopt, "ArgumentTypeError rate cannot be None"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return qm::cli_valid_decimal(c.input).to_string(); }), c.expected)
        << c.input.value_or("<absent>");
  }
  // valid_decimal also keeps the exponent it was given: "1.50" does not come back as 1.5.
  EXPECT_TRUE(qm::valid_decimal(dec("1.50")).same_representation(dec("1.50")));
}

TEST(Validation, RateConverterCarriesTheCheckTextOver) {
  const Case cases[] = {
      {"0.25", "ok 0.25"},
      {" 0.695 ", "ok 0.695"},
      {"1.5", "ArgumentTypeError Invalid rate 1.5" + kAbove},
      {" 0.123456 ", "ArgumentTypeError Invalid rate 0.123456" + kPlaces},
      {"1e2", "ArgumentTypeError Invalid rate 1E+2" + kAbove},
      {"abc", "ArgumentTypeError Invalid rate abc" + kNotNumber},
      {" nan ", "ArgumentTypeError Invalid rate  nan " + kNotNumber},
      {"-Infinity", "ArgumentTypeError Invalid rate -Infinity" + kNotNumber},
      {std::nullopt, "ArgumentTypeError rate cannot be None"},
  };
  // Range and places failures quote the trimmed value, while text that is not a number is quoted
  // raw: " nan " keeps its spaces.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return qm::cli_valid_rate(c.input).to_string(); }), c.expected)
        << c.input.value_or("<absent>");
  }
}

TEST(Validation, SwitchConverter) {
  const Case cases[] = {
      {"on", "ok true"},  {"ON", "ok true"},   {"On", "ok true"},    {"oN", "ok true"},
      {"off", "ok false"}, {"OFF", "ok false"}, {"Off", "ok false"},
      {" on", "ArgumentTypeError Invalid flag string ' on'. Should be 'on' or 'off'."},
      {"on ", "ArgumentTypeError Invalid flag string 'on '. Should be 'on' or 'off'."},
      {"Yes", "ArgumentTypeError Invalid flag string 'Yes'. Should be 'on' or 'off'."},
      {"1", "ArgumentTypeError Invalid flag string '1'. Should be 'on' or 'off'."},
      {"", "ArgumentTypeError Invalid flag string ''. Should be 'on' or 'off'."},
  };
  for (const auto& c : cases) {
    // Case is ignored for "on" and "off", but spaces are not trimmed. No case here lacks an input,
    // so *c.input is dereferenced directly.
    EXPECT_EQ(outcome([&] { return std::string(qm::cli_valid_switch(*c.input) ? "true" : "false"); }), c.expected)
        << *c.input;
  }
}
