// Small text helpers shared by the parsers of outside input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_vorare::util {

// The text without the ASCII white space (blank, tab, line ends, vertical tab,
// form feed) at either end.
std::string_view strip_blanks(std::string_view text);

// A text from outside as a log line or a failure text quotes it, so that an
// answer of any size cannot flood a log: the text itself when it holds at
// most `limit` bytes, else its head within `limit` bytes, cut before a
// UTF-8 character rather than inside one, followed by the mark
// "... [cut, <n> bytes in all]".
std::string cut_text(std::string_view text, std::size_t limit);

}  // namespace quarn_vorare::util
