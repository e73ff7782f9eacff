// Missing-day check of replica folders: which days of a range have no daily
// CSV file in one folder, or in each folder of a replica tree that holds
// dated files. It only lists folders; its callers live outside this package.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_vorare/util/datetime.hpp"

namespace quarn_vorare::profile_logs::replicas {

// A day file's name ends with "-", the day as eight digits YYYYMMDD and
// ".csv"; group 1 holds the digits. Written down as the rule, not compiled:
// std::regex's matcher recurses once per character, and a long enough name
// overflows the stack, so the names are checked by hand.
inline constexpr std::string_view DATE_PATTERN = R"(.*-(\d{8})\.csv$)";

// Folder key (path relative to the walked root, "/"-joined, "." for the root)
// to that folder's missing days, ascending.
using MissingDays = std::map<std::string, std::vector<util::Date>>;

// The day a day file's name carries; none when the name is no day file name
// or its digits are no calendar date. Never fails, whatever the text. As the
// pattern's "." and "$" would, it refuses a line feed in the name but one
// right after ".csv".
std::optional<util::Date> extract_date_from_filename(std::string_view filename);

// Missing days of every folder below `root_path` (the root included) that
// holds at least one dated file. Folders that cannot be listed are skipped;
// a root that does not exist or cannot be listed gives an empty map.
MissingDays check_missing_files(const std::filesystem::path& root_path, const util::Date& start_date,
                                const util::Date& end_date);

// Missing days of one folder, ascending, subfolders not entered (a subfolder
// whose name carries a day counts as present). A folder that does not exist
// misses every day; one that exists but cannot be listed fails with OSError.
std::vector<util::Date> check_missing_files_for_folder(const std::filesystem::path& folder_path,
                                                       const util::Date& start_date,
                                                       const util::Date& end_date);

}  // namespace quarn_vorare::profile_logs::replicas
