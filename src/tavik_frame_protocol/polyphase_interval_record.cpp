/*
 * Renders a record as text, with the status as two lower-case hex digits and the channel values
 * joined by commas in their stored order.
 */
#include "tavik_frame_protocol/polyphase_interval_record.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavik_frame_protocol {

std::string tavik_profile_three_phase_interval_record_pretty_print(
    const TavikProfileThreePhaseIntervalRecord& record) {
  return fmt::format("TavikProfileThreePhaseIntervalRecord(status=0x{:02x}, channel_values=({}))", record.status,
                     fmt::join(record.channel_values, ", "));
}

}  // namespace tavik_frame_protocol
