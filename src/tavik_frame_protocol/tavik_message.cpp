#include "tavik_frame_protocol/tavik_message.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "quarn_vorare/util/decimal.hpp"
#include "quarn_vorare/util/errors.hpp"

namespace tavik_frame_protocol {
namespace {

namespace util = quarn_vorare::util;

using Decoder = util::Value (*)(KaitaiStream& io, std::size_t length);

// A voltage in tenths of a volt, as an exact decimal with one place.
util::Value decivolts_u2be(KaitaiStream& io, std::size_t) {
  const std::uint16_t tenths = io.read_u2be();
  return *util::Decimal::parse(fmt::format("{}.{}", tenths / 10, tenths % 10));
}

struct DecoderRow {
  std::int64_t id;
  Decoder decode;
};

#define TAVIK_DECODER_ROW(member, id, decoder) DecoderRow{id, &decoder},
constexpr std::array DECODERS{TAVIK_FRAME_PROTOCOL_OBJECTS(TAVIK_DECODER_ROW)};
#undef TAVIK_DECODER_ROW

std::int64_t id_of(const ObjectId& object_id) {
  if (const auto* member = std::get_if<ObjectIdEnum>(&object_id)) return member->value();
  return std::get<std::int64_t>(object_id);
}

}  // namespace

TavikMessage::TavikMessage(std::size_t length, ObjectId object_id, KaitaiStream& io)
    : length_(length), object_id_(object_id), io_(io) {}

void TavikMessage::_read() {
  const std::int64_t id = id_of(object_id_);
  for (const DecoderRow& row : DECODERS) {
    if (row.id == id) {
      message = row.decode(io_, length_);
      return;
    }
  }
  throw util::ValueError(fmt::format("no decoder for object id 0x{:x}", id));
}

}  // namespace tavik_frame_protocol
