/*
 * On every poll, returns the meter's csq reading as a shadow update with no registry part, without
 * comparing it to a stored value.
 */
#include "quarn_vorare/sync/poll_signal_quality.hpp"

#include "quarn_vorare/mediator/api_prepay.hpp"

namespace quarn_vorare::sync {

namespace {

const PollerRegistration<PollSignalQuality> registration("PollSignalQuality");

}  // namespace

UpdatesTuple PollSignalQuality::fetch_metrics() {
  return UpdatesTuple(util::ValueMap{{"csq", vorare_client->csq(serial)}}, std::nullopt);
}

}  // namespace quarn_vorare::sync
