/*
 * Decides whether a meter is three-phase, either by matching a hardware value against the fixed
 * designation table or by first reading that value from the meter's registry row.
 */
#include "quarn_vorare/util/meters.hpp"

#include <algorithm>

namespace quarn_vorare::util {

bool is_three_phase(const Value& hardware) {
  if (!hardware.is_text()) return false;
  return std::find(kThreePhaseHardware.begin(), kThreePhaseHardware.end(), hardware.as_text()) !=
         kThreePhaseHardware.end();
}

bool is_three_phase_lookup(const Client& supabase, std::string_view meter_id) {
  // Only the hardware column is fetched; no matching row throws IndexError from as_first_item,
  // while a null hardware value yields false.
  const ValueMap row = as_first_item(supabase.table("meter_registry").select("hardware").eq("id", meter_id).execute());
  return is_three_phase(row.at("hardware"));
}

}  // namespace quarn_vorare::util
