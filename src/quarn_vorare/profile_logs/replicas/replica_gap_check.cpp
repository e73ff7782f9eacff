#include "quarn_vorare/profile_logs/replicas/replica_gap_check.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::profile_logs::replicas {

namespace fs = std::filesystem;

namespace {

std::vector<util::Date> _generate_date_range(const util::Date& start_date, const util::Date& end_date) {
  std::vector<util::Date> days;
  for (auto day = start_date.days(); day <= end_date.days(); day += date::days{1}) {
    days.push_back(util::Date{date::year_month_day{day}});
  }
  return days;
}

// A path counts as existing only when its target can be examined: broken
// links and unreachable paths do not.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::vector<util::Date> not_found(const std::vector<util::Date>& expected, const std::set<util::Date>& found) {
  std::vector<util::Date> missing;
  for (const auto& day : expected) {
    if (!found.contains(day)) missing.push_back(day);
  }
  return missing;
}

// Every entry of one folder, or the error that stopped its listing.
std::vector<fs::directory_entry> list_folder(const fs::path& folder, std::error_code& ec) {
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  return entries;
}

// Top-down walk that never enters links to folders and silently leaves out
// folders it cannot list, with everything below them.
void walk(const fs::path& folder, const std::string& key, const std::vector<util::Date>& expected,
          MissingDays& result) {
  std::error_code ec;
  const auto entries = list_folder(folder, ec);
  if (ec) return;
  std::set<util::Date> found;
  std::vector<std::pair<fs::path, std::string>> subfolders;
  for (const auto& entry : entries) {
    const auto name = entry.path().filename().string();
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) {
      if (!entry.is_symlink(type_ec)) {
        subfolders.emplace_back(entry.path(), key == "." ? name : key + "/" + name);
      }
      continue;
    }
    if (auto day = extract_date_from_filename(name)) found.insert(*day);
  }
  if (!found.empty()) {
    if (auto missing = not_found(expected, found); !missing.empty()) result.emplace(key, std::move(missing));
  }
  for (const auto& [path, subkey] : subfolders) walk(path, subkey, expected, result);
}

}  // namespace

std::optional<util::Date> extract_date_from_filename(std::string_view filename) {
  // "$" also matches before a final line feed; "." matches anything else but
  // a line feed (a carriage return included).
  if (filename.ends_with('\n')) filename.remove_suffix(1);
  if (filename.find('\n') != std::string_view::npos) return std::nullopt;
  return util::day_of_day_file_name(filename);
}

MissingDays check_missing_files(const fs::path& root_path, const util::Date& start_date,
                                const util::Date& end_date) {
  MissingDays result;
  if (!path_exists(root_path)) return result;
  walk(root_path, ".", _generate_date_range(start_date, end_date), result);
  return result;
}

std::vector<util::Date> check_missing_files_for_folder(const fs::path& folder_path, const util::Date& start_date,
                                                       const util::Date& end_date) {
  const auto expected = _generate_date_range(start_date, end_date);
  if (!path_exists(folder_path)) return expected;
  std::error_code ec;
  const auto entries = list_folder(folder_path, ec);
  if (ec) throw util::OSError(fmt::format("[Errno {}] {}: '{}'", ec.value(), ec.message(), folder_path.string()));
  std::set<util::Date> found;
  for (const auto& entry : entries) {
    if (auto day = extract_date_from_filename(entry.path().filename().string())) found.insert(*day);
  }
  return not_found(expected, found);
}

}  // namespace quarn_vorare::profile_logs::replicas
