// The future tariffs poller: the meter's future tariff settings into its shadow
// row, except for three-phase meters. A plug-in of the poller package.
#pragma once

#include "quarn_vorare/sync/poller_base.hpp"

namespace quarn_vorare::sync {

class PollFutureTariffs : public PollerBase {
 public:
  using PollerBase::PollerBase;
  UpdatesTuple fetch_metrics() override;
};

}  // namespace quarn_vorare::sync
