/*
 * Tests pin down how real_text and Value render, dump and parse: the text form of each kind, the
 * JSON written for kinds JSON cannot hold, ASCII escaping, indentation, member order, and the
 * inputs that make parse_json throw ValueError. Further tests check that ValueMap keeps its order
 * when keys are updated, that typed accessors throw TypeError for another kind, and which values
 * count as false. Most tests walk a table of cases and stream the case's text into the failure
 * message, so a failing row names itself.
 */
#include "quarn_vorare/util/value.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::util {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The table spans the switch between plain and exponent layout: 1e15 still prints in full with a
// trailing ".0" while 1e16 becomes "1e+16", and 0.0001 stays plain while 1e-05 does not.
TEST(RealText, IsTheShortestRoundTripInReprLayout) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {12.0, "12.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {-1.25e-07, "-1.25e-07"},
      {123456789.123, "123456789.123"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {2.5e16, "2.5e+16"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(real_text(c.value), c.text);
    double back = 0;
    // Reading each expected text back checks the round trip: from_chars must give the very same
    // double, so a text too short to pin the value down would fail.
    std::from_chars(c.text.data(), c.text.data() + c.text.size(), back);
    // NaN never compares equal to itself, so only finite values are compared after the read back.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(back, c.value) << c.text;
    }
  }
}

TEST(ValueText, FollowsTheValueForms) {
  struct Case {
    Value value;
    std::string text;
  };
  // Lists and maps use compact JSON in text(), while scalars use their own forms such as "None"
  // and "True"; the decimal keeps its trailing zero, and the date-time shows six fractional digits
  // after a space separator.
  const Case cases[] = {
      {Value(), "None"},
      {true, "True"},
      {false, "False"},
      {-42, "-42"},
      {12.0, "12.0"},
      {"tëxt", "tëxt"},
      {*Decimal::parse("1.50"), "1.50"},
      {Date{date::year{2024} / 3 / 1}, "2024-03-01"},
      {DateTime::parse_iso("2024-03-01T00:30:00.25+01:00"), "2024-03-01 00:30:00.250000+01:00"},
      {ValueList{1, "a", Value()}, R"([1,"a",null])"},
      {ValueMap{{"b", 1}, {"a", 2.5}}, R"({"b":1,"a":2.5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.text(), c.text);
  }
}

TEST(ValueJson, WritesWhatJsonCannotHoldAsText) {
  const Value value = ValueMap{
      {"amount", *Decimal::parse("0.50000")},
      {"day", Date{date::year{2024} / 3 / 1}},
      {"at", DateTime::parse_iso("2024-03-01 00:30:00+01:00")},
      {"naive", DateTime::parse_iso("2024-03-01 00:30:00.000001")},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"minus_inf", -std::numeric_limits<double>::infinity()},
      {"real", 0.1},
      {"flag", false},
      {"none", nullptr},
  };
  // Decimals, dates and date-times become JSON strings; a date-time with an offset takes a "T"
  // separator and drops a zero fraction, a naive one keeps its microseconds, and NaN and
  // infinities become the strings "nan" and "-inf" rather than numbers JSON cannot hold.
  EXPECT_EQ(value.dump(),
            R"({"amount":"0.50000","day":"2024-03-01","at":"2024-03-01T00:30:00+01:00",)"
            R"("naive":"2024-03-01T00:30:00.000001","nan":"nan","minus_inf":"-inf","real":0.1,)"
            R"("flag":false,"none":null})");
}

TEST(ValueJson, EnsureAsciiEscapesWithSurrogatePairs) {
  struct Case {
    std::string text;
    std::string ascii;
    std::string raw;
  };
  const Case cases[] = {
      {"é", R"("\u00e9")", "\"é\""},
      {"\U0001F600", R"("\ud83d\ude00")", "\"\U0001F600\""},
      {"a\"b\\c\n\x01", R"("a\"b\\c\n\u0001")", R"("a\"b\\c\n\u0001")"},
      {"\x7f", R"("\u007f")", "\"\x7f\""},
      {"bad \xff byte", R"("bad \ufffd byte")", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(c.text).dump(-1, true), c.ascii);
    EXPECT_EQ(Value(c.text).dump(), c.raw);
  }
}

TEST(ValueJson, IndentsByTheGivenWidthInHeldOrder) {
  const Value value = ValueMap{{"z", ValueList{1, 2}}, {"a", ValueMap{}}, {"m", ValueList{}}, {"é", "ü"}};
  // Width 2 puts each member on its own line, two spaces deeper per level, with ": " after each
  // key; empty containers stay "{}" and "[]" on one line, and members keep the order they were set
  // in, not a sorted one.
  EXPECT_EQ(value.dump(2, true),
            "{\n"
            "  \"z\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"m\": [],\n"
            "  \"\\u00e9\": \"\\u00fc\"\n"
            "}");
}

TEST(ValueJson, ParsesKindsAndKeepsMemberOrder) {
  // "z" appears twice: the later value 3 wins, but the key keeps the place of its first
  // appearance.
  const Value value = Value::parse_json(
      R"({"z": 1, "a": -2, "f": 1.0, "e": 1e2, "big": 18446744073709551615, "s": "\u00e9\ud83d\ude00",)"
      R"( "l": [true, null], "m": {"y": 1, "x": 2}, "z": 3})");
  const auto& map = value.as_map();
  std::string keys;
  for (const auto& [key, item] : map) keys += key + ",";
  EXPECT_EQ(keys, "z,a,f,e,big,s,l,m,");
  EXPECT_EQ(map.at("z"), Value(3));
  EXPECT_EQ(map.at("a"), Value(-2));
  // "1.0" stays a real although its value is whole, and "1e2" is a real as well.
  EXPECT_EQ(map.at("f"), Value(1.0));
  EXPECT_EQ(map.at("e"), Value(100.0));
  // 18446744073709551615 does not fit a signed 64-bit integer, so it comes back as a real, while
  // the largest int64 below still parses as an integer.
  EXPECT_EQ(map.at("big"), Value(18446744073709551615.0));
  EXPECT_EQ(map.at("s"), Value("é\U0001F600"));
  EXPECT_EQ(map.at("l"), Value(ValueList{true, nullptr}));
  EXPECT_EQ(map.at("m").dump(), R"({"y":1,"x":2})");
  EXPECT_EQ(Value::parse_json("9223372036854775807").as_integer(), std::numeric_limits<std::int64_t>::max());
}

TEST(ValueJson, RefusesMalformedText) {
  // The texts with an embedded NUL show that the whole string length is parsed, so anything after
  // a NUL, even the NUL alone, counts as trailing text.
  for (const std::string& text : {""s, "{"s, "[1,]"s, "{'a': 1}"s, "nan"s, "\"\xff\""s, "1 2"s, "[1]\0[2]"s,
                                 "{\"a\":1}\0x"s, "[1]\0"s}) {
    EXPECT_THROW(Value::parse_json(text), ValueError) << text;
  }
}

// A database reply found by fuzzing: a number beyond a double's range is the
// JSON reader's out_of_range, not its parse_error.
TEST(ValueJson, RefusesNumbersBeyondTheRangeOfAReal) {
  for (const std::string text : {"1181E8181118", "[1e400]", "{\"a\": -1e309}"}) {
    EXPECT_THROW(Value::parse_json(text), ValueError) << text;
  }
}

// Deeper documents would overflow the stack of the conversion.
TEST(ValueJson, RefusesNestingDeeperThanTheLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // A document exactly MAX_JSON_DEPTH levels deep still parses, so the limit is inclusive; one
  // level more throws, as do a far deeper list and a list nested inside an object.
  EXPECT_TRUE(Value::parse_json(nested(MAX_JSON_DEPTH)).is_list());
  EXPECT_THROW(Value::parse_json(nested(MAX_JSON_DEPTH + 1)), ValueError);
  EXPECT_THROW(Value::parse_json(nested(200'000)), ValueError);
  EXPECT_THROW(Value::parse_json("{\"a\": " + nested(300) + "}"), ValueError);
}

TEST(ValueMapOrder, SettingAnExistingKeyKeepsItsPlace) {
  ValueMap map{{"a", 1}, {"b", 2}, {"c", 3}};
  // set and operator[] on an existing key overwrite it in place; a key that is erased and then set
  // again goes to the end.
  map.set("a", "one");
  map["b"] = 20;
  map["d"] = 4;
  EXPECT_TRUE(map.erase("c"));
  // erase returns whether the key was there, so a second erase of the same key gives false.
  EXPECT_FALSE(map.erase("c"));
  map.set("c", 30);
  EXPECT_EQ(Value(map).dump(), R"({"a":"one","b":20,"d":4,"c":30})");
  // get gives a null Value for a missing key, while at throws KeyError with the key as its
  // message.
  EXPECT_TRUE(map.get("x").is_null());
  EXPECT_FALSE(map.contains("x"));
  try {
    map.at("x");
    ADD_FAILURE() << "found a missing key";
  } catch (const KeyError& error) {
    EXPECT_EQ(error.message(), "x");
  }
  // Equality ignores order: the same members listed in reverse compare equal, and one differing
  // value makes the maps unequal.
  EXPECT_EQ(map, (ValueMap{{"c", 30}, {"d", 4}, {"b", 20}, {"a", "one"}}));
  EXPECT_NE(map, (ValueMap{{"c", 30}, {"d", 4}, {"b", 20}, {"a", "two"}}));
}

TEST(ValueAccess, RefusesAnotherKindAndWidensIntegersToReals) {
  // as_real widens an integer, but as_integer refuses a string and also a real, even one with a
  // whole value.
  EXPECT_EQ(Value(7).as_real(), 7.0);
  EXPECT_THROW(Value("7").as_integer(), TypeError);
  EXPECT_THROW(Value(7.0).as_integer(), TypeError);
  EXPECT_THROW(Value().as_map(), TypeError);
  Value list = ValueList{};
  // as_list returns a mutable reference, so pushing through it changes the list the Value holds.
  list.as_list().push_back(1);
  EXPECT_EQ(list.text(), "[1]");
}

TEST(ValueTruth, FalseForEmptyAndZeroValues) {
  struct Case {
    Value value;
    bool truthy;
  };
  // Each kind is false when empty or zero: a decimal of zero with two places is false, while the
  // string "0", a list holding one null and any date are true.
  const Case cases[] = {
      {Value(), false},           {false, false},
      {0, false},                 {0.0, false},
      {"", false},                {*Decimal::parse("0.00"), false},
      {ValueList{}, false},       {ValueMap{}, false},
      {true, true},               {-1, true},
      {"0", true},                {*Decimal::parse("0.01"), true},
      {ValueList{Value()}, true}, {Date{date::year{1} / 1 / 1}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.truthy(), c.truthy) << c.value.text();
  }
}

}  // namespace
}  // namespace quarn_vorare::util
