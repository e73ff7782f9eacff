#include "tavik_frame_protocol/epoch.hpp"

#include <chrono>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"

namespace tavik_frame_protocol {

namespace {

constexpr date::sys_days kEpoch = date::year{2000} / 1 / 1;
constexpr date::sys_days kFirstDay = date::year{1} / 1 / 1;
constexpr date::sys_days kLastDay = date::year{9999} / 12 / 31;

}  // namespace

quarn_vorare::util::DateTime tavik_epoch_seconds_to_datetime(std::int64_t seconds) {
  // Bounds checked in days first so that no sum below can overflow.
  const auto days = std::chrono::floor<date::days>(std::chrono::seconds{seconds});
  if (days < kFirstDay - kEpoch || days > kLastDay - kEpoch) {
    throw quarn_vorare::util::ValueError(fmt::format("meter epoch seconds out of range: {}", seconds));
  }
  const date::sys_time<quarn_vorare::util::Microseconds> instant = kEpoch + std::chrono::seconds{seconds};
  return quarn_vorare::util::DateTime::from_utc(instant);
}

}  // namespace tavik_frame_protocol
