#include "quarn_vorare/util/utf8.hpp"

#include <gtest/gtest.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::util {
namespace {

TEST(CheckUtf8, AcceptsWellFormedTextAndNamesTheFirstBadByte) {
  struct Case {
    std::string bytes;
    const char* failure;  // nullptr when accepted
  };
  const Case cases[] = {
      {"", nullptr},
      {"plain ascii\r\n", nullptr},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", nullptr},
      {"ab\xff", "'utf-8' codec can't decode byte 0xff in position 2: invalid utf-8"},
      {"caf\xe9!", "'utf-8' codec can't decode byte 0xe9 in position 3: invalid utf-8"},
      {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid utf-8"},          // overlong
      {"\xe0\x80\xaf", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid utf-8"},      // overlong
      {"x\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 1: invalid utf-8"},     // surrogate
      {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid utf-8"},  // > U+10FFFF
      {"\xe2\x82", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid utf-8"},          // cut short
      {"\x80", "'utf-8' codec can't decode byte 0x80 in position 0: invalid utf-8"},
  };
  for (const auto& c : cases) {
    if (!c.failure) {
      EXPECT_NO_THROW(check_utf8(c.bytes)) << c.bytes;
      continue;
    }
    try {
      check_utf8(c.bytes);
      ADD_FAILURE() << "accepted " << c.bytes;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), c.failure);
    }
  }
}

}  // namespace
}  // namespace quarn_vorare::util
