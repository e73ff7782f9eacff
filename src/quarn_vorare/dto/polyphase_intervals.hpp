// The header values and interval records of one parsed three-phase profile
// interval block, free of the codec's parser objects, with its fixed text
// form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarn_vorare/util/datetime.hpp"
#include "tavik_frame_protocol/polyphase_interval_record.hpp"

namespace quarn_vorare::dto {

using ChannelId = std::vector<std::uint8_t>;

class PolyphaseIntervals {
 public:
  // `block_start_time` is in meter epoch seconds; the codec's conversion
  // fails the construction when it cannot convert it.
  PolyphaseIntervals(std::int64_t block_start_time, std::int64_t interval_duration, std::int64_t num_channel_ids,
                     std::vector<ChannelId> channel_ids,
                     std::vector<tavik_frame_protocol::TavikProfileThreePhaseIntervalRecord> intervals);

  // "TavikProfilePolyphaseIntervalsBlockHeader(block_start_time=...,
  // interval_duration=..., num_channel_ids=..., channel_ids=(...),
  // intervals=(...))"
  std::string text() const;

  util::DateTime block_start_time;
  std::int64_t interval_duration;
  std::int64_t num_channel_ids;  // as the header says; not checked against channel_ids
  std::vector<ChannelId> channel_ids;
  std::vector<tavik_frame_protocol::TavikProfileThreePhaseIntervalRecord> intervals;
};

}  // namespace quarn_vorare::dto
