// UTF-8 text: the check that bytes read from a file are UTF-8 before they
// are taken as text, so that a damaged file fails loudly instead of being
// half read; the length of a text in characters, its width on a terminal,
// and its control characters in a visible form.
#pragma once

#include <cstddef>
#include <string>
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

// The text with every control character in a visible, inert form, for text
// from outside (a mediator, a meter, a registry) that reaches a terminal or a
// log line: LF, CR and TAB as `\n`, `\r`, `\t`; every other C0 control,
// DEL and every C1 control (U+0080 to U+009F) as `\x` and two lowercase hex
// digits of its code point. Everything else, bytes that are not well-formed
// UTF-8 and backslashes included, is kept as it is.
std::string show_controls(std::string_view text);

}  // namespace quarn_vorare::util
