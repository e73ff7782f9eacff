// The replica_diff program: compares two replica folders of daily CSV files
// over an optional range of days and prints a fixed-width report; its exit
// status tells identical (0), different (1) or failed (2).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_vorare/profile_logs/replicas/replica_compare_utils.hpp"
#include "quarn_vorare/util/datetime.hpp"

namespace quarn_vorare::cli {

using profile_logs::replicas::ComparisonReport;

// Shown after the argument list of the help, line breaks kept.
inline constexpr std::string_view USAGE_EXAMPLES =
    "\n"
    "Examples:\n"
    "  Compare all files in two replicas:\n"
    "    replica_diff /path/to/replica1 /path/to/replica2\n"
    "\n"
    "  Compare files within a date range:\n"
    "    replica_diff /path/to/replica1 /path/to/replica2 2021-09-01 2021-09-30\n";

// Converter of the two date arguments: strict YYYY-MM-DD naming a real day;
// anything else fails with ArgumentTypeError.
util::Date valid_date(std::string_view date_str);

// Byte count as "N B", "N.N KB" or "N.NN MB" (units of 1024), sign kept.
std::string format_size(std::int64_t size_bytes);
// format_size with a "+" in front of positive values.
std::string format_size_diff(std::int64_t size_diff);

// Writes the report to standard output, flushing each line.
void print_report(const ComparisonReport& report, const std::filesystem::path& folder_1,
                  const std::filesystem::path& folder_2, const std::optional<util::Date>& start_date,
                  const std::optional<util::Date>& end_date);

// Exit status and the report of the run (none when no comparison completed).
using MainResult = std::pair<int, std::optional<ComparisonReport>>;

// Runs the program on its command-line arguments (without the program name).
// Ends the process itself only for the help (status 0) and a refused command
// line (status 2); everything else is returned.
MainResult main(const std::vector<std::string>& args);

}  // namespace quarn_vorare::cli
