#include "tavik_frame_protocol/epoch.hpp"

#include <chrono>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"

namespace tavik_frame_protocol {

namespace {

using Seconds = std::chrono::duration<std::int64_t>;

constexpr date::sys_days kEpoch = date::year{2000} / 1 / 1;
// The first and the last second of the years 1 to 9999, from the epoch.
constexpr Seconds kFirstSecond = date::sys_days{date::year{1} / 1 / 1} - kEpoch;
constexpr Seconds kLastSecond = date::sys_days{date::year{10000} / 1 / 1} - kEpoch - Seconds{1};

}  // namespace

quarn_vorare::util::DateTime tavik_epoch_seconds_to_datetime(std::int64_t seconds) {
  // Checked in whole seconds before any conversion: days are counted in an
  // int and microseconds overflow 64 bits far outside these years, so a
  // check after either would pass wrapped values.
  if (Seconds{seconds} < kFirstSecond || Seconds{seconds} > kLastSecond) {
    throw quarn_vorare::util::ValueError(fmt::format("meter epoch seconds out of range: {}", seconds));
  }
  const date::sys_time<quarn_vorare::util::Microseconds> instant = kEpoch + Seconds{seconds};
  return quarn_vorare::util::DateTime::from_utc(instant);
}

}  // namespace tavik_frame_protocol
