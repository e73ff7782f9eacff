// Write payloads and the request frames of ranged reads, in the layouts that
// tavik_message.hpp documents, for the meter API. Every encoder takes exact
// values and refuses with util::ValueError, naming the value, what its
// layout cannot hold exactly; nothing is rounded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "quarn_vorare/util/datetime.hpp"
#include "quarn_vorare/util/decimal.hpp"
#include "tavik_frame_protocol/object_id_enum.hpp"
#include "tavik_frame_protocol/tavik_message.hpp"

namespace tavik_frame_protocol {

std::string encode_flag(bool value);
std::string encode_setting(TavikMessage::BacklightSettingType setting);
std::string encode_setting(TavikMessage::LoadSwitchSettingType setting);

// The meter time of a moment (its UTC instant; seconds beyond whole ones are
// dropped).
std::string encode_meter_time(const quarn_vorare::util::DateTime& moment);

struct TariffBlock {
  // The meter's clock time: its date and time as written, whatever its offset.
  quarn_vorare::util::DateTime from_ts;
  quarn_vorare::util::Decimal unit_rate;
  quarn_vorare::util::Decimal standing_charge;
  quarn_vorare::util::Decimal emergency_credit;
  quarn_vorare::util::Decimal ecredit_availability;
  quarn_vorare::util::Decimal debt_recovery_rate;
};
std::string encode_tariff_block(const TariffBlock& tariffs);

// The frame that asks the meter for an object over a time range: the u4
// object id, then each moment as meter time.
std::string encode_range_request(ObjectIdEnum object, std::initializer_list<quarn_vorare::util::DateTime> moments);

// The bytes of an even number of hexadecimal digits, either case.
std::string bytes_from_hex(std::string_view hex);

// An object id from an operator's text: an OBIS triplet "A.B.C" (each 0 to
// 255) or a whole number, decimal or 0x-prefixed hexadecimal, up to 0xffffff.
std::int64_t parse_object_id(std::string_view text);

}  // namespace tavik_frame_protocol
