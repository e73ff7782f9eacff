#include "quarn_vorare/util/text.hpp"

#include <fmt/format.h>

namespace quarn_vorare::util {

std::string_view strip_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // A character is at most four bytes: back over at most three that
  // continue one, so that bytes that are not UTF-8 cut where they fall.
  std::size_t end = limit;
  const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  for (int back = 0; back < 3 && end > 0 && continues(end); ++back) --end;
  return fmt::format("{}... [cut, {} bytes in all]", text.substr(0, end), text.size());
}

}  // namespace quarn_vorare::util
