/*
 * Returns the meter's future tariff settings as a shadow update, or nothing for three-phase
 * meters, as is_three_phase_lookup decides for this meter id.
 */
#include "quarn_vorare/sync/poll_future_tariffs.hpp"

#include "quarn_vorare/mediator/api_prepay.hpp"
#include "quarn_vorare/util/meters.hpp"

namespace quarn_vorare::sync {

namespace {

const PollerRegistration<PollFutureTariffs> registration("PollFutureTariffs");

}  // namespace

UpdatesTuple PollFutureTariffs::fetch_metrics() {
  if (util::is_three_phase_lookup(supabase, meter_id)) return UpdatesTuple(std::nullopt, std::nullopt);
  return UpdatesTuple(util::ValueMap{{"tariffs_future", vorare_client->tariffs_future_read(serial)}}, std::nullopt);
}

}  // namespace quarn_vorare::sync
