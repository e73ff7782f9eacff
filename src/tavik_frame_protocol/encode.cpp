/*
 * Turns meter values into the bytes of Tavik frames, and parses hex payloads and object ids from
 * text. Flags and setting enums take one byte each. Times, object ids and fixed-point amounts take
 * four big-endian bytes. Times and amounts go through u4_field, which refuses anything outside 0
 * to 4294967295 with a ValueError naming the field. Each function returns its bytes as a
 * std::string for callers to concatenate into a frame.
 */
#include "tavik_frame_protocol/encode.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"
#include "tavik_frame_protocol/epoch.hpp"

namespace tavik_frame_protocol {
namespace {

namespace util = quarn_vorare::util;

constexpr std::int64_t MAX_U4 = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t MAX_OBJECT_ID = 0xffffff;

// Most significant byte first: 0x01020304 gives the bytes 01 02 03 04, and each cast keeps only
// the low eight bits of its shift.
std::string u4be(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// Takes a signed 64-bit value so that negatives and overflows from callers arrive intact and are
// refused; shown is the caller's text of the value, used in the message.
std::string u4_field(std::int64_t value, std::string_view field, std::string_view shown) {
  if (value < 0 || value > MAX_U4)
    throw util::ValueError(fmt::format("{} {} is out of the meter's range", field, shown));
  return u4be(static_cast<std::uint32_t>(value));
}

// Counts seconds since the moment tavik_epoch_seconds_to_datetime gives for zero. Floored, so an
// instant half a second before that moment gives -1, which u4_field then refuses.
std::int64_t meter_seconds(date::sys_time<util::Microseconds> instant) {
  const auto epoch = tavik_epoch_seconds_to_datetime(0).to_utc();
  return std::chrono::floor<std::chrono::seconds>(instant - epoch).count();
}

// A decimal as a whole count of 10^-places: exact, or refused.
std::string fixed_point_u4(const util::Decimal& amount, int places, std::string_view field) {
  const std::string shown = amount.to_string();
  std::string digits = amount.coefficient();
  // shift is how many places the digits move left: 1.5 held as coefficient 15 and exponent -1,
  // with 5 places, gives shift 4 and so 150000 units.
  const std::int64_t shift = amount.exponent() + places;
  if (shift >= 0) {
    // Capped at 20 zeros, which already overflows int64 in from_chars, so a huge exponent cannot
    // grow the string without bound and still ends out of range.
    digits.append(static_cast<std::size_t>(std::min<std::int64_t>(shift, 20)), '0');
  } else {
    const auto cut = static_cast<std::size_t>(std::min<std::int64_t>(-shift, static_cast<std::int64_t>(digits.size())));
    // The digits cut off must all be zero: 0.123456 with 5 places would cut the 6 and is refused,
    // while 0.123450 is accepted.
    if (digits.find_first_not_of('0', digits.size() - cut) != std::string::npos) {
      throw util::ValueError(fmt::format("{} {} has more than {} decimal places", field, shown, places));
    }
    digits.resize(digits.size() - cut);
    if (digits.empty()) digits = "0";
  }
  std::int64_t units = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), units);
  // Overflow or a nonzero negative becomes -1 so that u4_field refuses it; a negative zero passes
  // as 0.
  if (error != std::errc() || (amount.negative() && units != 0)) units = -1;
  return u4_field(units, field, shown);
}

}  // namespace

std::string encode_flag(bool value) { return std::string(1, value ? '\x01' : '\x00'); }

std::string encode_setting(TavikMessage::BacklightSettingType setting) {
  return std::string(1, static_cast<char>(setting));
}

std::string encode_setting(TavikMessage::LoadSwitchSettingType setting) {
  return std::string(1, static_cast<char>(setting));
}

std::string encode_meter_time(const util::DateTime& moment) {
  return u4_field(meter_seconds(moment.to_utc()), "time", moment.isoformat());
}

std::string encode_tariff_block(const TariffBlock& tariffs) {
  // The clock fields as written: the meter applies the tariff at that reading
  // of its own clock, so the offset must not shift them.
  const date::sys_time<util::Microseconds> clock{tariffs.from_ts.local().time_since_epoch()};
  // Twenty-four bytes in this fixed order: from_ts, then five amounts, the first two in units of
  // 10^-5 and the other three in units of 10^-2.
  return u4_field(meter_seconds(clock), "from_ts", tariffs.from_ts.isoformat()) +
         fixed_point_u4(tariffs.unit_rate, 5, "unit_rate") +
         fixed_point_u4(tariffs.standing_charge, 5, "standing_charge") +
         fixed_point_u4(tariffs.emergency_credit, 2, "emergency_credit") +
         fixed_point_u4(tariffs.ecredit_availability, 2, "ecredit_availability") +
         fixed_point_u4(tariffs.debt_recovery_rate, 2, "debt_recovery_rate");
}

std::string encode_range_request(ObjectIdEnum object, std::initializer_list<util::DateTime> moments) {
  // The object id is cast to four bytes without a range check; one four-byte time follows for each
  // moment, in the order given.
  std::string frame = u4be(static_cast<std::uint32_t>(object.value()));
  for (const util::DateTime& moment : moments) frame += encode_meter_time(moment);
  return frame;
}

std::string bytes_from_hex(std::string_view hex) {
  const auto refuse = [&] {
    return util::ValueError(fmt::format("payload_hex must be an even number of hexadecimal digits: '{}'", hex));
  };
  if (hex.size() % 2 != 0) throw refuse();
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    // Two characters per byte; from_chars in base 16 takes no sign and no 0x prefix, so anything
    // but two hex digits is refused.
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (error != std::errc() || end != hex.data() + i + 2) throw refuse();
    bytes += static_cast<char>(value);
  }
  return bytes;
}

std::int64_t parse_object_id(std::string_view text) {
  const auto refuse = [&] {
    return util::ValueError(fmt::format("obis must be an OBIS triplet such as \"1.0.0\" or an object id: '{}'", text));
  };
  // One whole number of the text, in the base given, within [0, max].
  const auto number = [&](std::string_view digits, int base, std::int64_t max) {
    std::int64_t value = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Negatives are refused because from_chars on a signed type accepts a leading minus.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 0 || value > max) {
      throw refuse();
    }
    return value;
  };
  std::vector<std::string_view> parts;
  // Splits at every dot and keeps empty pieces, so "1..0" gives three parts, and number refuses
  // the empty middle one.
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Each part becomes one byte of the id, so "1.2.3" gives 0x010203.
  if (parts.size() == 3)
    return number(parts[0], 10, 255) << 16 | number(parts[1], 10, 255) << 8 | number(parts[2], 10, 255);
  if (parts.size() != 1) throw refuse();
  // A single part is read as hex after 0x or 0X and as decimal otherwise, and may be at most
  // 0xffffff.
  if (text.starts_with("0x") || text.starts_with("0X")) return number(text.substr(2), 16, MAX_OBJECT_ID);
  return number(text, 10, MAX_OBJECT_ID);
}

}  // namespace tavik_frame_protocol
