// The meter's objects (elements) by name and id, for callers of the meter
// message codec and for the mediator client, which sends the ids.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

// One row per meter object: X(name, id, decoder). ObjectIdEnum gets a member
// per row and TavikMessage decodes the object's reply with the named decoder
// of tavik_message.cpp, so adding an object is adding its row here.
//
// An id is three bytes A.B.C, the object's OBIS triplet: 0x012000 is
// "1.32.0". The frame layout of each decoder is in tavik_message.hpp.
#define TAVIK_FRAME_PROTOCOL_OBJECTS(X)                                        \
  X(serial, 0x000001, text)                                                    \
  X(hardware, 0x000002, text)                                                  \
  X(firmware_version, 0x000003, text)                                          \
  X(three_phase_serial, 0x000004, text)                                        \
  X(three_phase_hardware_configuration, 0x000005, u1)                          \
  X(clock_time, 0x000010, timestamp)                                           \
  X(daylight_savings_correction_enabled, 0x000011, flag)                       \
  X(csq, 0x000020, u1)                                                         \
  X(backlight, 0x000030, backlight_setting)                                    \
  X(load_switch, 0x000031, load_switch_setting)                                \
  X(read, 0x001000, energy_wh_u4be)                                            \
  X(read_element_a, 0x001001, energy_wh_u4be)                                  \
  X(read_element_b, 0x001002, energy_wh_u4be)                                  \
  X(three_phase_read, 0x001003, energy_wh_u4be)                                \
  X(instantaneous_voltage, 0x002000, decivolts_u2be)                           \
  X(instantaneous_active_power, 0x002010, watts_s4be)                          \
  X(instantaneous_active_power_element_a, 0x002011, watts_s4be)                \
  X(instantaneous_active_power_element_b, 0x002012, watts_s4be)                \
  X(three_phase_instantaneous_voltage_l1, 0x002101, decivolts_u2be)            \
  X(three_phase_instantaneous_voltage_l2, 0x002102, decivolts_u2be)            \
  X(three_phase_instantaneous_voltage_l3, 0x002103, decivolts_u2be)            \
  X(prepay_enabled, 0x003000, flag)                                            \
  X(prepay_balance, 0x003001, pence_s4be)                                      \
  X(prepay_transaction_count, 0x003002, u4be)                                  \
  X(prepay_no_debt_recovery_when_emergency_credit_enabled, 0x003003, flag)     \
  X(prepay_no_standing_charge_when_power_fail_enabled, 0x003004, flag)         \
  X(prepay_token, 0x003005, raw)                                               \
  X(tariffs_active, 0x003100, tariff_block)                                    \
  X(tariffs_future, 0x003101, tariff_block)                                    \
  X(tariffs_time_switches_element_a_or_single, 0x003110, time_switches)        \
  X(tariffs_time_switches_element_b, 0x003111, time_switches)                  \
  X(event_log_block_0, 0x004000, event_log_block)                              \
  X(event_log_block_1, 0x004001, event_log_block)                              \
  X(event_log_block_2, 0x004002, event_log_block)                              \
  X(event_log_block_3, 0x004003, event_log_block)                              \
  X(event_log_block_4, 0x004004, event_log_block)                              \
  X(event_log_block_5, 0x004005, event_log_block)                              \
  X(event_log_block_6, 0x004006, event_log_block)                              \
  X(event_log_block_7, 0x004007, event_log_block)                              \
  X(event_log_block_8, 0x004008, event_log_block)                              \
  X(event_log_block_9, 0x004009, event_log_block)                              \
  X(profile_log_1, 0x005001, profile_log_records)                              \
  X(profile_log_2, 0x005002, profile_log_records)                              \
  X(polyphase_intervals, 0x005100, polyphase_interval_blocks)

namespace tavik_frame_protocol {

class ObjectIdEnum {
 public:
#define TAVIK_DECLARE_MEMBER(member, id, decoder) static const ObjectIdEnum member;
  TAVIK_FRAME_PROTOCOL_OBJECTS(TAVIK_DECLARE_MEMBER)
#undef TAVIK_DECLARE_MEMBER

  constexpr std::string_view name() const { return name_; }
  constexpr std::int64_t value() const { return value_; }
  constexpr bool operator==(const ObjectIdEnum& other) const { return value_ == other.value_; }

 private:
  constexpr ObjectIdEnum(std::string_view name, std::int64_t value) : name_(name), value_(value) {}
  std::string_view name_;
  std::int64_t value_;
};

#define TAVIK_DEFINE_MEMBER(member, id, decoder) inline constexpr ObjectIdEnum ObjectIdEnum::member{#member, id};
TAVIK_FRAME_PROTOCOL_OBJECTS(TAVIK_DEFINE_MEMBER)
#undef TAVIK_DEFINE_MEMBER

// An object as callers name it: a member, or a bare id that the codec may not
// know. A bare id never equals a member, even with the member's value.
using ObjectId = std::variant<ObjectIdEnum, std::int64_t>;

}  // namespace tavik_frame_protocol
