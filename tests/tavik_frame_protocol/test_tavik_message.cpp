/*
 * Tests decoding of Tavik frames by TavikMessage into util::Value for a given object id, and the
 * name tables of its settings enumerations. Each frame is wrapped in a KaitaiStream and read
 * whole; the object id picks how its bytes are read, from tenths of a volt to interval blocks, and
 * a bare id with no member falls back to hex text. It also pins how ObjectIdEnum members compare
 * with their bare ids and how setting members map to and from their names.
 */
#include "tavik_frame_protocol/tavik_message.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quarn_vorare/util/errors.hpp"

namespace tavik_frame_protocol {
namespace {

namespace util = quarn_vorare::util;

// The frame's full length is passed as the message size, and message holds the decoded value only
// after _read.
util::Value decode(const ObjectId& object_id, const std::string& frame) {
  std::istringstream bytes(frame);
  KaitaiStream io(bytes);
  TavikMessage message(frame.size(), object_id, io);
  message._read();
  return message.message;
}

TEST(ObjectIdEnum, MembersCarryTheirNameAndId) {
  EXPECT_EQ(ObjectIdEnum::instantaneous_voltage.name(), "instantaneous_voltage");
  EXPECT_EQ(ObjectIdEnum::three_phase_instantaneous_voltage_l1.name(), "three_phase_instantaneous_voltage_l1");
  EXPECT_NE(ObjectIdEnum::instantaneous_voltage, ObjectIdEnum::three_phase_instantaneous_voltage_l1);
}

// Equality tells a member from its bare id even when the numbers match, though decoding treats
// them alike.
TEST(ObjectIdEnum, BareIdNeverEqualsAMember) {
  const ObjectId member = ObjectIdEnum::instantaneous_voltage;
  const ObjectId bare = ObjectIdEnum::instantaneous_voltage.value();
  EXPECT_NE(member, bare);
}

// Two bytes are read most significant first as tenths: 0x0961 is 2401, giving 240.1, and 0xffff
// gives 6553.5.
TEST(TavikMessage, VoltageFramesDecodeToTenthsOfAVolt) {
  struct Case {
    ObjectId object_id;
    std::string frame;
    std::string volts;
  };
  const Case cases[] = {
      {ObjectIdEnum::instantaneous_voltage, std::string("\x09\x61", 2), "240.1"},
      {ObjectIdEnum::three_phase_instantaneous_voltage_l1, std::string("\x00\x00", 2), "0.0"},
      {ObjectIdEnum::instantaneous_voltage, std::string("\xff\xff", 2), "6553.5"},
      // A bare id is decoded as the member with that id.
      {ObjectIdEnum::instantaneous_voltage.value(), std::string("\x09\x60", 2), "240.0"},
  };
  for (const Case& c : cases) {
    const util::Value message = decode(c.object_id, c.frame);
    ASSERT_TRUE(message.is_decimal()) << c.volts;
    EXPECT_EQ(message.as_decimal().to_string(), c.volts);
  }
}

// Any other exception type escapes the catch and fails the test; ADD_FAILURE runs only when decode
// returns.
TEST(TavikMessage, FrameTooShortForItsObjectFailsWithEOFError) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "requested 2 bytes, but only 0 bytes available"},
      {"\x09", "requested 2 bytes, but only 1 bytes available"},
  };
  for (const auto& [frame, text] : cases) {
    try {
      decode(ObjectIdEnum::instantaneous_voltage, frame);
      ADD_FAILURE() << "no failure for a frame of " << frame.size() << " bytes";
    } catch (const util::EOFError& error) {
      EXPECT_EQ(error.message(), text);
    }
  }
}

// All three bytes, the trailing zero too, come back as lowercase hex.
TEST(TavikMessage, BareIdWithoutAMemberDecodesToItsBytesInHex) {
  const util::Value message = decode(std::int64_t{0x010000}, std::string("\x01\xab\x00", 3));
  EXPECT_EQ(message, util::Value("01ab00"));
}

TEST(TavikMessage, IntervalBlocksDecodeToTheirRecords) {
  const std::string frame("\x2f\x49\x2d\x00\x07\x08\x01\x01\x00\x01\x08\x00\xff\x00\x02"
                          "\x00\x00\x00\x00\x01"
                          "\x81\xff\xff\xff\xff",
                          25);
  const util::Value message = decode(ObjectIdEnum::polyphase_intervals, frame);
  EXPECT_EQ(message.text(),
            R"([{"block_start_time":"2025-02-20T00:00:00+00:00","interval_duration":1800,)"
            R"("channel_ids":["0100010800ff"],"intervals":[{"status":0,"channel_values":[1]},)"
            R"({"status":129,"channel_values":[4294967295]}]}])");
}

// Names round-trip through each members table; lookup is exact, so a name without its n prefix or
// not spelled exactly as a member's finds nothing, and an enum value with no member names as
// empty.
TEST(TavikMessageSettings, MembersAreFoundByTheirExactNames) {
  using Backlight = TavikMessage::BacklightSettingType;
  using LoadSwitch = TavikMessage::LoadSwitchSettingType;
  for (const auto& [member, name] : BACKLIGHT_SETTING_TYPE_MEMBERS) {
    EXPECT_EQ(member_name(member), name);
    EXPECT_EQ(member_named<Backlight>(name), member);
  }
  for (const auto& [member, name] : LOAD_SWITCH_SETTING_TYPE_MEMBERS) {
    EXPECT_EQ(member_name(member), name);
    EXPECT_EQ(member_named<LoadSwitch>(name), member);
  }
  EXPECT_EQ(member_named<Backlight>("n30_seconds_turn_off_3p"), Backlight::n30_seconds_turn_off_3p);
  EXPECT_EQ(member_named<Backlight>("30_seconds_turn_off_3p"), std::nullopt);
  EXPECT_EQ(member_named<LoadSwitch>("Never_button_required"), std::nullopt);
  EXPECT_EQ(member_name(static_cast<Backlight>(5)), "");
}

}  // namespace
}  // namespace tavik_frame_protocol
