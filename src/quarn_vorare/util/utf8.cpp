// Hand-written: none of the libraries we build on checks UTF-8 without also
// converting or copying the whole text.
#include "quarn_vorare/util/utf8.hpp"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::util {

namespace {

// Length of the well-formed sequence at `at`, or 0 (the rules of Unicode's
// table of well-formed byte sequences).
std::size_t sequence_length(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > bytes.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t decode(std::string_view bytes, std::size_t at, std::size_t length) {
  static constexpr std::uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = static_cast<std::uint8_t>(bytes[at]) & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<std::uint8_t>(bytes[at + i]) & 0x3F);
  return code;
}

// The C library's character widths follow the Unicode version it was built
// with (East Asian Width and the combining classes); they need a UTF-8
// locale, taken for the calling thread only so that the process's own locale
// is never changed. Without one (no C.UTF-8 on the system), every character
// counts as one column.
class Utf8Widths {
 public:
  Utf8Widths() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8);
  }
  ~Utf8Widths() {
    if (previous_ != static_cast<locale_t>(nullptr)) ::uselocale(previous_);
  }
  Utf8Widths(const Utf8Widths&) = delete;
  Utf8Widths& operator=(const Utf8Widths&) = delete;

  std::size_t width(char32_t code) const {
    if (previous_ == static_cast<locale_t>(nullptr)) return 1;
    const int columns = ::wcwidth(static_cast<wchar_t>(code));
    return columns > 0 ? static_cast<std::size_t>(columns) : 0;
  }

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

}  // namespace

void check_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = sequence_length(bytes, at);
    if (length == 0) {
      throw ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid utf-8",
                                   static_cast<std::uint8_t>(bytes[at]), at));
    }
    at += length;
  }
}

std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::size_t utf8_display_width(std::string_view text) {
  const Utf8Widths widths;
  std::size_t columns = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at);
    if (length == 0) {
      ++columns;
      ++at;
      continue;
    }
    columns += widths.width(decode(text, at, length));
    at += length;
  }
  return columns;
}

std::string show_controls(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[at]);
    // A C1 control is two bytes in UTF-8: C2 80 to C2 9F.
    const bool c1 = byte == 0xC2 && at + 1 < text.size() && static_cast<std::uint8_t>(text[at + 1]) <= 0x9F &&
                    static_cast<std::uint8_t>(text[at + 1]) >= 0x80;
    if (byte >= 0x20 && byte != 0x7F && !c1) {
      shown += text[at++];
      continue;
    }
    const unsigned code = c1 ? static_cast<std::uint8_t>(text[at + 1]) : byte;
    at += c1 ? 2 : 1;
    if (code == '\n') shown += "\\n";
    else if (code == '\r') shown += "\\r";
    else if (code == '\t') shown += "\\t";
    else shown += fmt::format("\\x{:02x}", code);
  }
  return shown;
}

}  // namespace quarn_vorare::util
