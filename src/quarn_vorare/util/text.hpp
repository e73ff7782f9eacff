// Small text helpers shared by the parsers of outside input.
#pragma once

#include <string_view>

namespace quarn_vorare::util {

// The text without the ASCII white space (blank, tab, line ends, vertical tab,
// form feed) at either end.
std::string_view strip_blanks(std::string_view text);

}  // namespace quarn_vorare::util
