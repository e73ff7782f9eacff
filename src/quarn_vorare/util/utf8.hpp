// UTF-8 text: the check that bytes read from a file are UTF-8 before they
// are taken as text, so that a damaged file fails loudly instead of being
// half read; the length of a text in characters, and its width on a
// terminal.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarn_vorare::util {

// Fails with ValueError "'utf-8' codec can't decode byte 0x<hh> in position
// <n>: invalid utf-8" at the first byte that does not start or continue a
// well-formed sequence (overlong forms, surrogates and code points beyond
// U+10FFFF included).
void check_utf8(std::string_view bytes);

// Characters of a UTF-8 text: every byte that does not continue a sequence.
std::size_t utf8_length(std::string_view text);

// Terminal columns a UTF-8 text takes: wide characters (CJK, most emoji) two,
// combining marks and other zero-width characters none, control characters
// none; a byte that is not well-formed UTF-8 one (it shows as U+FFFD).
std::size_t utf8_display_width(std::string_view text);

}  // namespace quarn_vorare::util
