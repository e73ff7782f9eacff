// The daylight savings poller: the meter's daylight-savings correction flag into
// its registry row, except for three-phase hardware. A plug-in of the poller package.
#pragma once

#include "quarn_vorare/sync/poller_base.hpp"

namespace quarn_vorare::sync {

class PollDaylightSavings : public PollerBase {
 public:
  using PollerBase::PollerBase;
  UpdatesTuple fetch_metrics() override;
};

}  // namespace quarn_vorare::sync
