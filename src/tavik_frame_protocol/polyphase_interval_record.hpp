// One interval of a meter's three-phase profile: its status flags and the
// value of each channel the block header lists, with the record's text form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavik_frame_protocol {

struct TavikProfileThreePhaseIntervalRecord {
  std::uint8_t status = 0;
  std::vector<std::uint32_t> channel_values;  // in the order of the block's channel ids

  bool operator==(const TavikProfileThreePhaseIntervalRecord&) const = default;
};

// "TavikProfileThreePhaseIntervalRecord(status=0x00, channel_values=(1, 2))"
std::string tavik_profile_three_phase_interval_record_pretty_print(
    const TavikProfileThreePhaseIntervalRecord& record);

}  // namespace tavik_frame_protocol
