/*
 * Holds a block of three-phase interval records together with the block header fields, and renders
 * the whole block as one line of text. The constructor turns the block start from the meter's
 * epoch seconds into a date-time and stores the other header fields as given. text() prints each
 * channel id as hex and each interval record through the protocol's pretty printer, with items
 * joined by commas.
 */
#include "quarn_vorare/dto/polyphase_intervals.hpp"

#include <fmt/format.h>

#include "tavik_frame_protocol/epoch.hpp"

namespace quarn_vorare::dto {

namespace {

// Two lowercase hex digits per byte, with no separators; for example, bytes 0x01 and 0xab give
// "01ab".
std::string hex(const ChannelId& id) {
  std::string out;
  for (std::uint8_t byte : id) out += fmt::format("{:02x}", byte);
  return out;
}

template <typename Items, typename Text>
std::string joined(const Items& items, Text text) {
  std::string out;
  const char* separator = "";
  for (const auto& item : items) {
    out += separator;
    out += text(item);
    separator = ", ";
  }
  return out;
}

}  // namespace

PolyphaseIntervals::PolyphaseIntervals(
    std::int64_t block_start_time, std::int64_t interval_duration, std::int64_t num_channel_ids,
    std::vector<ChannelId> channel_ids,
    std::vector<tavik_frame_protocol::TavikProfileThreePhaseIntervalRecord> intervals)
    : block_start_time(tavik_frame_protocol::tavik_epoch_seconds_to_datetime(block_start_time)),
      interval_duration(interval_duration),
      num_channel_ids(num_channel_ids),
      channel_ids(std::move(channel_ids)),
      intervals(std::move(intervals)) {}

std::string PolyphaseIntervals::text() const {
  return fmt::format(
      "TavikProfilePolyphaseIntervalsBlockHeader(block_start_time={}, interval_duration={}, num_channel_ids={}, "
      "channel_ids=({}), intervals=({}))",
      block_start_time.text(), interval_duration, num_channel_ids, joined(channel_ids, hex),
      joined(intervals, tavik_frame_protocol::tavik_profile_three_phase_interval_record_pretty_print));
}

}  // namespace quarn_vorare::dto
