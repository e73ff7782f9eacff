// The signal quality poller: the meter's signal quality into its shadow row,
// every time. A plug-in of the poller package.
#pragma once

#include "quarn_vorare/sync/poller_base.hpp"

namespace quarn_vorare::sync {

class PollSignalQuality : public PollerBase {
 public:
  using PollerBase::PollerBase;
  UpdatesTuple fetch_metrics() override;
};

}  // namespace quarn_vorare::sync
