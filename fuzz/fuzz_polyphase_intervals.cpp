// The three-phase interval blocks of a polyphase_intervals reply on any
// frame, through the typed reader and the blocks' text form.
#include <sstream>

#include "fuzz_support.hpp"
#include "quarn_vorare/dto/polyphase_intervals.hpp"
#include "tavik_frame_protocol/tavik_message.hpp"

namespace tfp = tavik_frame_protocol;
namespace util = quarn_vorare::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string frame(qv_fuzz::as_text(data, size));
  std::istringstream bytes(frame);
  tfp::KaitaiStream io(bytes);
  try {
    for (auto& block : tfp::read_polyphase_interval_blocks(io, frame.size())) {
      const auto channels = static_cast<std::int64_t>(block.channel_ids.size());
      (void)quarn_vorare::dto::PolyphaseIntervals(block.block_start_time, block.interval_duration, channels,
                                                  std::move(block.channel_ids), std::move(block.intervals))
          .text();
    }
  } catch (const util::ValueError&) {
  } catch (const util::EOFError&) {
  }
  return 0;
}
