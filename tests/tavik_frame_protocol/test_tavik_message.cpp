#include "tavik_frame_protocol/tavik_message.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quarn_vorare/util/errors.hpp"

namespace tavik_frame_protocol {
namespace {

namespace util = quarn_vorare::util;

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

TEST(ObjectIdEnum, BareIdNeverEqualsAMember) {
  const ObjectId member = ObjectIdEnum::instantaneous_voltage;
  const ObjectId bare = ObjectIdEnum::instantaneous_voltage.value();
  EXPECT_NE(member, bare);
}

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

TEST(TavikMessage, BareIdWithoutAMemberDecodesToItsBytesInHex) {
  const util::Value message = decode(std::int64_t{0x010000}, std::string("\x01\xab\x00", 3));
  EXPECT_EQ(message, util::Value("01ab00"));
}

}  // namespace
}  // namespace tavik_frame_protocol
