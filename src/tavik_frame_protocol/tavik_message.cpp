/*
 * Decodes one object's reply frame into a util::Value. _read finds the decoder for the object's id
 * in a table built from the object list, runs it over the frame, and then uses the stream's
 * position to check that exactly the frame's length was used. Decoders read only through
 * KaitaiStream: fixed_point turns counts into exact decimals, records splits list layouts into
 * records, and the polyphase layout is first read into the typed blocks that
 * read_polyphase_interval_blocks also returns.
 */
#include "tavik_frame_protocol/tavik_message.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "quarn_vorare/util/decimal.hpp"
#include "tavik_frame_protocol/epoch.hpp"

namespace tavik_frame_protocol {
namespace {

namespace util = quarn_vorare::util;

using Decoder = util::Value (*)(KaitaiStream& io, std::size_t length);

// Each channel id is six raw bytes, shown as twelve hex digits in the message.
constexpr std::size_t CHANNEL_ID_BYTES = 6;
// With 6 bytes an event, a block frame holds at most 60 bytes.
constexpr std::size_t EVENTS_PER_BLOCK = 10;

// `units` counted in 10^-places of the whole, as an exact decimal with
// exactly `places` places.
util::Value fixed_point(std::int64_t units, int places) {
  // The sign is split off so that division works on the magnitude, which is taken in unsigned
  // arithmetic: units -1234 with places 2 give scale 100, magnitude 1234 and the text "-12.34".
  std::uint64_t scale = 1;
  for (int i = 0; i < places; ++i) scale *= 10;
  const std::uint64_t magnitude = units < 0 ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
  // The fraction is zero-padded to `places` digits, so 5 with places 3 is "0.005", not "0.5".
  return *util::Decimal::parse(
      fmt::format("{}{}.{:0{}}", units < 0 ? "-" : "", magnitude / scale, magnitude % scale, places));
}

// Reads `length` bytes as whole records of `record_size` bytes.
template <class ReadRecord>
util::Value records(KaitaiStream& io, std::size_t length, std::size_t record_size, ReadRecord read_record) {
  // A length of 0 gives an empty list, while 7 bytes of 3-byte records fail before anything is
  // read.
  if (length % record_size != 0) {
    throw FrameError(fmt::format("frame of {} bytes is not a whole number of {}-byte records", length, record_size));
  }
  util::ValueList list;
  for (std::size_t i = 0; i < length / record_size; ++i) list.push_back(read_record(io));
  return list;
}

util::Value meter_time(KaitaiStream& io) { return tavik_epoch_seconds_to_datetime(io.read_u4be()); }

util::Value text(KaitaiStream& io, std::size_t length) {
  const std::string bytes = io.read_bytes(length);
  // Only printable ASCII from 0x20 to 0x7e passes, so a tab or any byte from 0x80 up fails the
  // frame.
  for (const unsigned char byte : bytes) {
    if (byte < 0x20 || byte > 0x7e) throw FrameError(fmt::format("text holds the byte 0x{:02x}", byte));
  }
  return bytes;
}

util::Value raw(KaitaiStream& io, std::size_t length) { return hex_text(io.read_bytes(length)); }

util::Value u1(KaitaiStream& io, std::size_t) { return io.read_u1(); }

util::Value u4be(KaitaiStream& io, std::size_t) { return std::int64_t{io.read_u4be()}; }

util::Value flag(KaitaiStream& io, std::size_t) {
  const std::uint8_t byte = io.read_u1();
  // Any byte other than 0 or 1, such as 0x02, fails rather than counting as true.
  if (byte > 1) throw FrameError(fmt::format("flag byte 0x{:02x} is neither 0 nor 1", byte));
  return byte == 1;
}

util::Value timestamp(KaitaiStream& io, std::size_t) { return meter_time(io); }

template <class Enum>
util::Value setting(KaitaiStream& io) {
  const std::uint8_t byte = io.read_u1();
  // The byte is cast to the enum unchecked and then looked up; 5 has no backlight row, so the
  // empty name fails the frame.
  const std::string_view name = member_name(static_cast<Enum>(byte));
  if (name.empty()) throw FrameError(fmt::format("setting number {} has no member", byte));
  return name;
}

util::Value backlight_setting(KaitaiStream& io, std::size_t) { return setting<TavikMessage::BacklightSettingType>(io); }

util::Value load_switch_setting(KaitaiStream& io, std::size_t) {
  return setting<TavikMessage::LoadSwitchSettingType>(io);
}

// Watt-hours become kWh, so 1500 becomes 1.500.
util::Value energy_wh_u4be(KaitaiStream& io, std::size_t) { return fixed_point(io.read_u4be(), 3); }

// A voltage in tenths of a volt, as an exact decimal with one place.
util::Value decivolts_u2be(KaitaiStream& io, std::size_t) { return fixed_point(io.read_u2be(), 1); }

// read_s4be reinterprets two's complement, so 0xffffffff is -1 watt.
util::Value watts_s4be(KaitaiStream& io, std::size_t) { return io.read_s4be(); }

// Pence become pounds, so -250 becomes -2.50.
util::Value pence_s4be(KaitaiStream& io, std::size_t) { return fixed_point(io.read_s4be(), 2); }

util::Value tariff_block(KaitaiStream& io, std::size_t) {
  // The tariff starts at the meter's clock time, which has no offset.
  const util::DateTime from = tavik_epoch_seconds_to_datetime(io.read_u4be()).with_offset(std::nullopt);
  // Fields are read in layout order, because each read takes the next four bytes: from_ts, then
  // the two rates, then the three amounts.
  util::ValueMap block{{"from_ts", from}};
  // Rates are in hundred-thousandths, so 28500 becomes 0.28500.
  for (const char* rate : {"unit_rate", "standing_charge"}) block.set(rate, fixed_point(io.read_u4be(), 5));
  for (const char* amount : {"emergency_credit", "ecredit_availability", "debt_recovery_rate"}) {
    block.set(amount, fixed_point(io.read_u4be(), 2));
  }
  return block;
}

util::Value time_switches(KaitaiStream& io, std::size_t length) {
  return records(io, length, 3, [](KaitaiStream& in) {
    const std::uint8_t hour = in.read_u1();
    const std::uint8_t minute = in.read_u1();
    // Hour and minute are checked before formatting, so 24:00 or 12:60 fails; braced
    // initialisation evaluates left to right, so the register is the third byte read.
    if (hour > 23 || minute > 59) throw FrameError(fmt::format("time switch at {}:{} is no time of day", hour, minute));
    return util::ValueMap{{"time", fmt::format("{:02}:{:02}", hour, minute)}, {"register", in.read_u1()}};
  });
}

util::Value event_log_block(KaitaiStream& io, std::size_t length) {
  // Up to 60 bytes are allowed: 60 gives 10 events, while 66 fails here even though it is a whole
  // number of records.
  if (length > EVENTS_PER_BLOCK * 6) throw FrameError(fmt::format("event log block of {} bytes", length));
  return records(io, length, 6, [](KaitaiStream& in) {
    util::Value when = meter_time(in);
    return util::ValueMap{{"timestamp", std::move(when)}, {"event_code", in.read_u2be()}};
  });
}

util::Value profile_log_records(KaitaiStream& io, std::size_t length) {
  return records(io, length, 12, [](KaitaiStream& in) {
    util::Value when = meter_time(in);
    util::Value import_kwh = fixed_point(in.read_u4be(), 3);
    return util::ValueMap{{"timestamp", std::move(when)},
                          {"import_kwh", std::move(import_kwh)},
                          {"export_kwh", fixed_point(in.read_u4be(), 3)}};
  });
}

util::Value polyphase_interval_blocks(KaitaiStream& io, std::size_t length) {
  util::ValueList blocks;
  // The typed blocks become plain values: ids turn into hex text, and the start time turns into a
  // date-time, which fails with ValueError outside the years 1 to 9999.
  for (const PolyphaseIntervalBlock& block : read_polyphase_interval_blocks(io, length)) {
    util::ValueList channel_ids;
    for (const auto& id : block.channel_ids) channel_ids.emplace_back(hex_text(std::string(id.begin(), id.end())));
    util::ValueList intervals;
    for (const TavikProfileThreePhaseIntervalRecord& record : block.intervals) {
      util::ValueList values(record.channel_values.begin(), record.channel_values.end());
      intervals.emplace_back(util::ValueMap{{"status", record.status}, {"channel_values", std::move(values)}});
    }
    blocks.emplace_back(util::ValueMap{{"block_start_time", tavik_epoch_seconds_to_datetime(block.block_start_time)},
                                       {"interval_duration", block.interval_duration},
                                       {"channel_ids", std::move(channel_ids)},
                                       {"intervals", std::move(intervals)}});
  }
  return blocks;
}

struct DecoderRow {
  std::int64_t id;
  Decoder decode;
};

#define TAVIK_DECODER_ROW(member, id, decoder) DecoderRow{id, &decoder},
// The table is built from the same object list as ObjectIdEnum, one {id, decoder} row per member,
// so its type and length follow the list.
constexpr std::array DECODERS{TAVIK_FRAME_PROTOCOL_OBJECTS(TAVIK_DECODER_ROW)};
#undef TAVIK_DECODER_ROW

std::int64_t id_of(const ObjectId& object_id) {
  if (const auto* member = std::get_if<ObjectIdEnum>(&object_id)) return member->value();
  // A bare id is used as given, so one equal to a member's value gets that member's decoder.
  return std::get<std::int64_t>(object_id);
}

Decoder decoder_of(std::int64_t id) {
  // Linear search over the table; an id with no row falls back to raw.
  for (const DecoderRow& row : DECODERS) {
    if (row.id == id) return row.decode;
  }
  return &raw;
}

}  // namespace

std::string hex_text(std::string_view bytes) {
  std::string text;
  for (const unsigned char byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

TavikMessage::TavikMessage(std::size_t length, ObjectId object_id, KaitaiStream& io)
    : length_(length), object_id_(object_id), io_(io) {}

void TavikMessage::_read() {
  const std::size_t start = io_.pos();
  message = decoder_of(id_of(object_id_))(io_, length_);
  const std::size_t used = io_.pos() - start;
  // A decoder that stops short fails the frame, as when u1 over a 4-byte frame leaves 3 bytes.
  if (used != length_)
    throw FrameError(fmt::format("frame of {} bytes holds {} bytes after its value", length_, length_ - used));
}

std::vector<PolyphaseIntervalBlock> read_polyphase_interval_blocks(KaitaiStream& io, std::size_t length) {
  // end is counted from where this call starts reading, in bytes read through this KaitaiStream.
  const std::size_t end = io.pos() + length;
  std::vector<PolyphaseIntervalBlock> blocks;
  // The do-while reads at least one block, so a 0-byte frame still reads a header and then fails.
  // A block takes 9 + 6n + count·(1 + 4n) bytes, so three channels and two intervals make 9 + 18 +
  // 26 = 53.
  do {
    PolyphaseIntervalBlock block;
    block.block_start_time = io.read_u4be();
    block.interval_duration = io.read_u2be();
    const std::uint8_t channels = io.read_u1();
    for (std::uint8_t i = 0; i < channels; ++i) {
      const std::string id = io.read_bytes(CHANNEL_ID_BYTES);
      block.channel_ids.emplace_back(id.begin(), id.end());
    }
    const std::uint16_t count = io.read_u2be();
    for (std::uint16_t i = 0; i < count; ++i) {
      TavikProfileThreePhaseIntervalRecord record;
      record.status = io.read_u1();
      for (std::uint8_t c = 0; c < channels; ++c) record.channel_values.push_back(io.read_u4be());
      block.intervals.push_back(std::move(record));
    }
    blocks.push_back(std::move(block));
  } while (io.pos() < end);
  // The loop stops at or past end, and a block that runs beyond the frame fails here instead of
  // being returned.
  if (io.pos() > end) throw FrameError(fmt::format("interval blocks run past the end of a {}-byte frame", length));
  return blocks;
}

}  // namespace tavik_frame_protocol
