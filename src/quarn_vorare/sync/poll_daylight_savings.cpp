/*
 * Reads the meter's hardware from its registry row and, unless the hardware is three-phase,
 * returns the meter's daylight-savings correction flag as a registry update, which the base class
 * then writes only if it changed.
 */
#include "quarn_vorare/sync/poll_daylight_savings.hpp"

#include "quarn_vorare/mediator/api_prepay.hpp"
#include "quarn_vorare/util/meters.hpp"
#include "quarn_vorare/util/supabase.hpp"

namespace quarn_vorare::sync {

namespace {

const PollerRegistration<PollDaylightSavings> registration("PollDaylightSavings");

}  // namespace

UpdatesTuple PollDaylightSavings::fetch_metrics() {
  const util::ValueMap row =
      util::as_first_item(supabase.table("meter_registry").select("hardware").eq("id", meter_id).execute());
  // Both parts are absent, so sync writes nothing at all for three-phase meters.
  if (util::is_three_phase(row.at("hardware"))) return UpdatesTuple(std::nullopt, std::nullopt);
  return UpdatesTuple(std::nullopt, util::ValueMap{{"daylight_savings_correction_enabled",
                                                    vorare_client->daylight_savings_correction_enabled(serial)}});
}

}  // namespace quarn_vorare::sync
