// A meter message decoded from the reply frame of one object, for the
// mediator client's element reads and the meter API; also the settings that
// the backlight and load-switch objects take.
//
// Frame layouts, by the decoder that each object's row names. Numbers are
// big-endian, unsigned unless marked s (two's complement). A meter time is a
// u4 count of seconds since 2000-01-01 00:00:00 UTC. A frame must be exactly
// as long as its layout: a shorter one fails with util::EOFError, a longer one
// or a value outside its layout's range with FrameError, so a damaged reply
// never decodes to a wrong value.
//
//   decoder                    frame                                      message
//   text                       the whole frame, printable ASCII           text
//   u1, u4be                   1 or 4 bytes                               whole number
//   flag                       1 byte, 0 or 1                             flag
//   timestamp                  u4 meter time                              date-time at +00:00
//   backlight_setting          1 byte, a BacklightSettingType number      the member's name
//   load_switch_setting        1 byte, a LoadSwitchSettingType number     the member's name
//   energy_wh_u4be             u4 watt-hours                              kWh, decimal with 3 places
//   decivolts_u2be             u2 tenths of a volt                        volts, decimal with 1 place
//   watts_s4be                 s4 watts                                   whole number
//   pence_s4be                 s4 pence                                   GBP, decimal with 2 places
//   raw                        any bytes                                  lower-case hex text
//   tariff_block               u4 from_ts (clock time, no offset);        map of the six names, rates
//                              u4 unit_rate, u4 standing_charge in        with 5 places, amounts with 2,
//                              hundred-thousandths of a GBP;              from_ts a date-time without
//                              u4 emergency_credit, u4                    an offset
//                              ecredit_availability, u4
//                              debt_recovery_rate in pence
//   time_switches              per switch: u1 hour, u1 minute,            list of {time "HH:MM",
//                              u1 register                                register}
//   event_log_block            0 to 10 events: u4 meter time,             list of {timestamp,
//                              u2 event code                              event_code}
//   profile_log_records        per record: u4 meter time,                 list of {timestamp,
//                              u4 import Wh, u4 export Wh                 import_kwh, export_kwh}
//   polyphase_interval_blocks  one or more blocks: u4 block start         list of {block_start_time,
//                              (meter time), u2 interval duration in      interval_duration,
//                              seconds, u1 channel count n, n 6-byte      channel_ids (hex texts),
//                              channel ids, u2 interval count, then per   intervals [{status,
//                              interval u1 status and n u4 values         channel_values}]}
//
// A bare id that no member has is decoded as raw. Write payloads and the
// request frames of ranged reads are in encode.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/value.hpp"
#include "tavik_frame_protocol/kaitai_stream.hpp"
#include "tavik_frame_protocol/object_id_enum.hpp"
#include "tavik_frame_protocol/polyphase_interval_record.hpp"

namespace tavik_frame_protocol {

// A frame that does not fit its object's layout.
class FrameError : public quarn_vorare::util::ValueError {
 public:
  using ValueError::ValueError;
  std::string_view kind() const noexcept override { return "FrameError"; }
};

class TavikMessage {
 public:
  // The numbers are the bytes the meter stores.
  enum class BacklightSettingType : std::uint8_t {
    normal_sp_or_always_off_3p = 0,  // single phase: off until a button press; three phase: never on
    always_on_sp = 1,
    always_off_sp = 2,
    always_on_3p = 3,
    n30_seconds_turn_off_3p = 4,
  };
  enum class LoadSwitchSettingType : std::uint8_t {
    never_button_required = 0,
    normal_button_always = 1,
    no_button_prepay_mode = 2,
    no_button_credit_mode = 3,
  };

  // The frame is `length` bytes of `io` and holds the value of `object_id`.
  TavikMessage(std::size_t length, ObjectId object_id, KaitaiStream& io);

  // Decodes the frame into `message`. A bare id is decoded as the member with
  // that value, or as raw bytes when no member has it.
  void _read();

  quarn_vorare::util::Value message;

 private:
  std::size_t length_;
  ObjectId object_id_;
  KaitaiStream& io_;
};

template <class Enum>
struct EnumMember {
  Enum member;
  std::string_view name;
};

inline constexpr EnumMember<TavikMessage::BacklightSettingType> BACKLIGHT_SETTING_TYPE_MEMBERS[] = {
    {TavikMessage::BacklightSettingType::normal_sp_or_always_off_3p, "normal_sp_or_always_off_3p"},
    {TavikMessage::BacklightSettingType::always_on_sp, "always_on_sp"},
    {TavikMessage::BacklightSettingType::always_off_sp, "always_off_sp"},
    {TavikMessage::BacklightSettingType::always_on_3p, "always_on_3p"},
    {TavikMessage::BacklightSettingType::n30_seconds_turn_off_3p, "n30_seconds_turn_off_3p"},
};
inline constexpr EnumMember<TavikMessage::LoadSwitchSettingType> LOAD_SWITCH_SETTING_TYPE_MEMBERS[] = {
    {TavikMessage::LoadSwitchSettingType::never_button_required, "never_button_required"},
    {TavikMessage::LoadSwitchSettingType::normal_button_always, "normal_button_always"},
    {TavikMessage::LoadSwitchSettingType::no_button_prepay_mode, "no_button_prepay_mode"},
    {TavikMessage::LoadSwitchSettingType::no_button_credit_mode, "no_button_credit_mode"},
};

constexpr std::span<const EnumMember<TavikMessage::BacklightSettingType>> members(TavikMessage::BacklightSettingType) {
  return BACKLIGHT_SETTING_TYPE_MEMBERS;
}
constexpr std::span<const EnumMember<TavikMessage::LoadSwitchSettingType>> members(
    TavikMessage::LoadSwitchSettingType) {
  return LOAD_SWITCH_SETTING_TYPE_MEMBERS;
}

// A setting's member name; the empty text for a number without a member.
template <class Enum>
constexpr std::string_view member_name(Enum member) {
  for (const auto& row : members(member)) {
    if (row.member == member) return row.name;
  }
  return {};
}

// The member of this name, exactly as spelt.
template <class Enum>
constexpr std::optional<Enum> member_named(std::string_view name) {
  for (const auto& row : members(Enum{})) {
    if (row.name == name) return row.member;
  }
  return std::nullopt;
}

// Lower-case hex digits of some bytes, two a byte: the raw decoder's text.
std::string hex_text(std::string_view bytes);

// One block of a polyphase_intervals frame, typed.
struct PolyphaseIntervalBlock {
  std::int64_t block_start_time;   // meter time
  std::int64_t interval_duration;  // seconds
  std::vector<std::vector<std::uint8_t>> channel_ids;
  std::vector<TavikProfileThreePhaseIntervalRecord> intervals;
};

// The blocks of a polyphase_intervals frame of `length` bytes.
std::vector<PolyphaseIntervalBlock> read_polyphase_interval_blocks(KaitaiStream& io, std::size_t length);

}  // namespace tavik_frame_protocol
