// Meter kinds the sync pollers tell apart: whether a meter has three-phase
// hardware, from its hardware designation or from its registry row.
#pragma once

#include <array>
#include <string_view>

#include "quarn_vorare/util/supabase.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::util {

// The hardware designations (meter_registry.hardware) of three-phase meters.
inline constexpr std::array<std::string_view, 3> kThreePhaseHardware{"VRM-3P", "VRM-3P-CT", "VRM-3P-WC"};

// True for a designation of the table; false for any other value, null included.
bool is_three_phase(const Value& hardware);

// Reads the meter's hardware from its meter_registry row; a meter without a
// row fails with IndexError.
bool is_three_phase_lookup(const Client& supabase, std::string_view meter_id);

}  // namespace quarn_vorare::util
