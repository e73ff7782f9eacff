// The meter API's prepay commands as the sync pollers call them: each takes
// the meter's serial and gives the value to store, or fails with a
// MediatorClientException. The meter API class implements these.
#pragma once

#include <string>

#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::mediator {

class VorarePrepayAPI {
 public:
  virtual ~VorarePrepayAPI() = default;
  virtual util::Value firmware_version(const std::string& serial) = 0;
  virtual util::Value daylight_savings_correction_enabled(const std::string& serial) = 0;
  virtual util::Value tariffs_future_read(const std::string& serial) = 0;
  virtual util::Value csq(const std::string& serial) = 0;
};

}  // namespace quarn_vorare::mediator
