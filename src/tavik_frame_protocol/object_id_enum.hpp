// The meter's objects (elements) by name and id, for callers of the meter
// message codec and for the mediator client, which sends the ids.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

// One row per meter object: X(name, id, decoder). ObjectIdEnum gets a member
// per row and TavikMessage decodes the object's reply with the named decoder
// of tavik_message.cpp, so adding an object is adding its row here.
#define TAVIK_FRAME_PROTOCOL_OBJECTS(X)                     \
  X(instantaneous_voltage, 0x2000, decivolts_u2be)          \
  X(three_phase_instantaneous_voltage_l1, 0x2101, decivolts_u2be)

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
