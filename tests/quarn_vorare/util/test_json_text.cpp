/*
 * Checks parse_json_as_written and dump_json_as_written, which carry each number's original
 * characters through a parse and re-dump. Apart from the numbers, layout, escapes, key handling
 * and error messages match the nlohmann JSON library. parse_json_text serves as the reference
 * reader whose failures the as-written parser must reproduce. Parsed nodes also offer find for
 * members and whole_number for an int64 reading.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "quarn_vorare/util/json_text.hpp"
#include "quarn_vorare/util/value.hpp"

namespace qv = quarn_vorare::util;

namespace {

// Round-trips text with an indent of 2 and non-ASCII escaped, which is the layout of dump(2, ' ',
// true).
std::string reindent(std::string_view text) { return qv::dump_json_as_written(qv::parse_json_as_written(text), 2, true); }

}  // namespace

TEST(JsonAsWritten, NumbersKeepTheCharactersTheyCameWith) {
  // Trailing zeros, the case of the exponent letter, negative zero, and 18446744073709551616 (one
  // past the largest unsigned 64-bit value) all come back exactly as written.
  const std::pair<const char*, const char*> cases[] = {
      {"89441000123456789012345", "89441000123456789012345"},
      {"[1.10, 1e5, 1E+5, -0, -0.0, 2.50e-3, 18446744073709551616]",
       "[\n  1.10,\n  1e5,\n  1E+5,\n  -0,\n  -0.0,\n  2.50e-3,\n  18446744073709551616\n]"},
      // Numbers inside texts (and texts holding quotes) are not numbers.
      {R"({"a\"1": "2.0", "b": [-1.000, {"c": 1e300}]})",
       "{\n  \"a\\\"1\": \"2.0\",\n  \"b\": [\n    -1.000,\n    {\n      \"c\": 1e300\n    }\n  ]\n}"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(reindent(text), shown) << text;
}

// Valid JSON numbers that a double cannot hold are numbers like the others,
// wherever they stand; what follows them is read as it would be after any
// number.
TEST(JsonAsWritten, NumbersBeyondADoubleAreTakenAsWritten) {
  // Four hundred nines lie far beyond a double's range yet must still print digit for digit.
  const std::string digits(400, '9');
  const std::pair<std::string, std::string> cases[] = {
      {"1e400", "1e400"},
      {"[-1E+400, 1e-400, 0.5e999]", "[\n  -1E+400,\n  1e-400,\n  0.5e999\n]"},
      {digits, digits},
      {R"({"v": 1e400, "w": "1e400", "x": [2e308]})",
       "{\n  \"v\": 1e400,\n  \"w\": \"1e400\",\n  \"x\": [\n    2e308\n  ]\n}"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(reindent(text), shown) << text;
  // A number in exponent form has no whole-number reading, even when its value is integral.
  EXPECT_EQ(qv::parse_json_as_written(R"({"csq": 1e400})").find("csq")->whole_number(), std::nullopt);
  // A missing comma after an out-of-range number is still an error.
  EXPECT_THROW(qv::parse_json_as_written("[1e400 2]"), nlohmann::json::exception);
}

// Apart from the numbers, the layout is the JSON writer's own.
TEST(JsonAsWritten, LayoutAndEscapesMatchTheJsonWriter) {
  // The documents cover non-ASCII text, "\/" and control-character escapes, empty containers, and
  // bare scalars at the top level.
  const char* const documents[] = {
      R"({"serial":"VRM1","shadow":{"csq":17,"name":"Café 😀","ok":true,"gone":null},"list":[],"map":{}})",
      R"([[], {}, [[1, 2], {"x": "tab\there / \/ \u0001"}], "中文"])",
      R"("just a text")",
      "true",
      "null",
  };
  for (const char* document : documents) {
    // ordered_json keeps members in written order, so the comparisons also check that the
    // as-written parser preserves order.
    const auto parsed = nlohmann::ordered_json::parse(document);
    const auto node = qv::parse_json_as_written(document);
    // The three dumps cover an indented ASCII layout, the compact default, and an indent of 4 with
    // non-ASCII left unescaped.
    EXPECT_EQ(qv::dump_json_as_written(node, 2, true), parsed.dump(2, ' ', true)) << document;
    EXPECT_EQ(qv::dump_json_as_written(node), parsed.dump()) << document;
    EXPECT_EQ(qv::dump_json_as_written(node, 4, false), parsed.dump(4, ' ', false)) << document;
  }
}

TEST(JsonAsWritten, KeyWrittenTwiceKeepsItsFirstPlaceAndLastValue) {
  // "a" stays first but takes the later value {"c":3.0}, and its 3.0 is kept as written.
  EXPECT_EQ(qv::dump_json_as_written(qv::parse_json_as_written(R"({"a": 1, "b": 2, "a": {"c": 3.0}})")),
            R"({"a":{"c":3.0},"b":2})");
  // Each map has keys of its own.
  EXPECT_EQ(qv::dump_json_as_written(
                qv::parse_json_as_written(R"({"m": {"k": 1}, "k": 2, "n": [{"k": 3, "k": 4}], "k": 5})")),
            R"({"m":{"k":1},"k":5,"n":[{"k":4}]})");
}

TEST(JsonAsWritten, FailsLikeTheJsonReader) {
  // too_deep is one level past MAX_JSON_DEPTH and must fail. deepest sits exactly at the limit and
  // must round-trip at the end of the test.
  const std::string too_deep = std::string(qv::MAX_JSON_DEPTH + 1, '[') + std::string(qv::MAX_JSON_DEPTH + 1, ']');
  const std::string deepest = std::string(qv::MAX_JSON_DEPTH, '[') + std::string(qv::MAX_JSON_DEPTH, ']');
  // Strings built with an explicit length keep the embedded NUL as part of the text.
  for (const std::string& text : {std::string("not json"), std::string(""), std::string("[1,]"),
                                  std::string("{\"a\": 1} x"), std::string("\"\xff\""), std::string("[1e400-2]"),
                                  std::string("[01e400]"), too_deep,
                                  // The reader would end the text at the NUL.
                                  std::string("[1]\0[2]", 7), std::string("{\"a\":1}\0x", 9),
                                  std::string("[1]\0", 4)}) {
    std::string expected;
    try {
      qv::parse_json_text(text);
    } catch (const nlohmann::json::exception& failure) {
      expected = failure.what();
    }
    // Every case must first be refused by the reference reader, so its message is known before the
    // as-written parser is compared with it.
    ASSERT_FALSE(expected.empty()) << text;
    try {
      qv::parse_json_as_written(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const nlohmann::json::exception& failure) {
      EXPECT_EQ(failure.what(), expected);
    }
  }
  EXPECT_EQ(qv::dump_json_as_written(qv::parse_json_as_written(deepest)), deepest);
}

TEST(JsonAsWritten, WholeNumbersReadWithoutWrapping) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Whole numbers clamp to the int64 range rather than wrapping, so anything above the maximum
  // reads as the maximum and anything below the minimum as the minimum. Fractions, exponent forms,
  // strings and null give no whole number.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"17", 17},
      {"-0", 0},
      {"-3", -3},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"18446744073709551615", kMax},
      {"89441000123456789012345", kMax},
      {"-9223372036854775809", kMin},
      {"17.0", std::nullopt},
      {"1e1", std::nullopt},
      {"\"17\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(qv::parse_json_as_written(text).whole_number(), number) << text;
}

TEST(JsonAsWritten, MembersAreFoundByKey) {
  const auto node = qv::parse_json_as_written(R"({"name": "a", "csq": 5})");
  ASSERT_NE(node.find("csq"), nullptr);
  // The found member's text holds the number's characters as written.
  EXPECT_EQ(node.find("csq")->text, "5");
  EXPECT_EQ(node.find("health"), nullptr);
  // find on a non-object gives nullptr, the same as a missing key.
  EXPECT_EQ(qv::parse_json_as_written("[1]").find("csq"), nullptr);
}
