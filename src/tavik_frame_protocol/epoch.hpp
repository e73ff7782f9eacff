// The meters' clock: whole seconds counted from 2000-01-01 00:00:00 UTC.
#pragma once

#include <cstdint>

#include "quarn_vorare/util/datetime.hpp"

namespace tavik_frame_protocol {

// The UTC date-time (offset +00:00) of a count of meter epoch seconds. Fails
// with ValueError when the moment falls outside the years 1 to 9999.
quarn_vorare::util::DateTime tavik_epoch_seconds_to_datetime(std::int64_t seconds);

}  // namespace tavik_frame_protocol
