// The firmware version poller: the meter's firmware version into its registry
// row, only when it differs from the stored one. A plug-in of the poller package.
#pragma once

#include "quarn_vorare/sync/poller_base.hpp"

namespace quarn_vorare::sync {

class PollFirmwareVersion : public PollerBase {
 public:
  using PollerBase::PollerBase;
  UpdatesTuple fetch_metrics() override;
};

}  // namespace quarn_vorare::sync
