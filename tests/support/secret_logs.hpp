// The secrets check of support.hpp for captured log lines: every record as it
// would be written, searched for every registered secret.
#pragma once

#include <string>

#include "quarn_vorare/util/logging.hpp"
#include "support/support.hpp"

namespace qv_test {

inline void expect_no_secrets(const quarn_vorare::util::LogCapture& capture) {
  for (const auto& record : capture.records()) {
    expect_no_secrets(quarn_vorare::util::render_line(record), "a log line of " + record.logger);
  }
}

}  // namespace qv_test
