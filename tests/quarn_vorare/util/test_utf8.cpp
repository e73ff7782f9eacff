#include "quarn_vorare/util/utf8.hpp"

#include <wchar.h>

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

TEST(Utf8DisplayWidth, CountsTerminalColumns) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0},
      {"VRM0123456789", 13},
      {"caf\xc3\xa9", 4},                           // é as one character
      {"cafe\xcc\x81", 4},                          // e and a combining acute accent
      {"\xe4\xb8\xad\xe6\x96\x87", 4},              // two CJK ideographs, two columns each
      {"\xef\xbc\xa1", 2},                          // a fullwidth letter
      {"\xea\xb0\x80", 2},                          // a Hangul syllable
      {"\xf0\x9f\x98\x80", 2},                      // an emoji
      {"\xe2\x97\x8f", 1},                          // the dot of the meter list
      {"a\xe2\x80\x8b" "b", 2},                        // a zero-width space
      {"a\x1b[31mb", 6},                            // the escape itself takes no column
      {"ab\xff", 3},                                // a byte that is not UTF-8 shows as one U+FFFD
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(utf8_display_width(text), width) << text;
}

TEST(Utf8DisplayWidth, LeavesTheProcessLocaleAsItWas) {
  EXPECT_EQ(::wcwidth(0x4E2D), -1);  // the C locale knows no wide characters
  EXPECT_EQ(utf8_display_width("\xe4\xb8\xad"), 2u);
  EXPECT_EQ(::wcwidth(0x4E2D), -1);
}

TEST(ShowControls, ShowsEveryControlCharacterVisiblyAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text, \\ and \"quotes\"", "plain text, \\ and \"quotes\""},
      {"Z\xc3\xa4hler \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80", "Z\xc3\xa4hler \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[2J\x1b[1A", "\\x1b[2J\\x1b[1A"},
      {"\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "1A \xc2\x80 \xc2\x9f", "csi\\x9b1A \\x80 \\x9f"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},   // U+00A0 is printable
      {"bad \x9b \xff \xc2", "bad \x9b \xff \xc2"},  // not UTF-8: kept
  };
  for (const auto& c : cases) EXPECT_EQ(show_controls(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace quarn_vorare::util
