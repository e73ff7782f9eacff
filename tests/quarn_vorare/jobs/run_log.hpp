// The log lines a fleet_sync run writes on standard error, for its tests.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace qv_test {

// Log lines without their time stamp, which is the one part a run chooses.
inline std::vector<std::string> lines_of(const std::string& err) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = err.find('\n', start);
    lines.push_back(std::regex_replace(err.substr(start, end - start), stamp, ""));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace qv_test
