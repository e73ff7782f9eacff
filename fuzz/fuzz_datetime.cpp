// The ISO-8601 and strptime readers of dates and date-times on any text. A
// date-time that reads back from its own ISO form is the same date-time, and
// every form of it can be written.
#include <array>
#include <optional>

#include "fuzz_support.hpp"
#include "quarn_vorare/util/datetime.hpp"
#include "quarn_vorare/util/errors.hpp"

using quarn_vorare::util::Date;
using quarn_vorare::util::DateTime;
using quarn_vorare::util::ValueError;

namespace {

// The formats the system reads with strptime.
constexpr std::array<std::string_view, 5> kFormats{
    "%Y-%m-%d %H:%M:%S%z", "%Y-%m-%d", "%Y-%m-%dT%H:%M:%S.%f%z", "%Y%m%d%H%M%S", "%d/%m/%Y %H:%M",
};

void check(const DateTime& moment) {
  if (DateTime::parse_iso(moment.isoformat()) != moment) std::abort();
  (void)moment.text();
  (void)moment.date().isoformat();
  (void)moment.at_offset(std::chrono::hours(-23)).isoformat();
  (void)moment.strftime("%Y%m%d %H%M%S.%f %z %%");
}

}  // namespace

// The date-time read, or none when the reader refuses the text.
template <typename Read>
std::optional<DateTime> read(Read read_text) {
  try {
    return read_text();
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qv_fuzz::as_text(data, size);
  try {
    (void)Date::parse_iso(text).stamp();
  } catch (const ValueError&) {
  }
  if (auto moment = read([&] { return DateTime::parse_iso(text); })) check(*moment);
  for (std::string_view format : kFormats) {
    if (auto moment = read([&] { return DateTime::strptime(text, format); })) check(*moment);
  }
  return 0;
}
