#include "quarn_vorare/util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn_vorare::util {
namespace {

TEST(CutText, KeepsATextWithinTheLimitAndCutsALongerOneBeforeACharacterWithAMark) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string cut;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... [cut, 5 bytes in all]"},
      {"abcde", 0, "... [cut, 5 bytes in all]"},
      // A limit inside a two-, three- or four-byte character cuts before it.
      {"abc\xc3\xa4", 4, "abc... [cut, 5 bytes in all]"},
      {"ab\xe4\xb8\xad", 4, "ab... [cut, 5 bytes in all]"},
      {"a\xf0\x9f\x98\x80", 4, "a... [cut, 5 bytes in all]"},
      {"\xf0\x9f\x98\x80z", 4, "\xf0\x9f\x98\x80... [cut, 5 bytes in all]"},
      // Bytes that are not UTF-8: never more than three given back.
      {"a\x80\x80\x80\x80\x80", 5, "a\x80... [cut, 6 bytes in all]"},
      {std::string(1 << 20, 'x'), 8, "xxxxxxxx... [cut, 1048576 bytes in all]"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_text(c.text, c.limit), c.cut) << c.cut;
}

}  // namespace
}  // namespace quarn_vorare::util
