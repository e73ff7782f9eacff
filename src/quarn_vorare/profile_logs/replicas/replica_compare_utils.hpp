// Comparison engine of two replica folders, used by the replica_diff program:
// which day files are only in one folder, which are in both but differ, and
// how many are identical.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarn_vorare/util/datetime.hpp"

namespace quarn_vorare::profile_logs::replicas {

struct FileEntry {
  std::string relative_path;  // "/"-separated, relative to its replica folder
  std::int64_t size = 0;
};

struct DifferenceEntry {
  std::string relative_path;
  std::int64_t size_1 = 0;
  std::int64_t size_2 = 0;
  std::int64_t size_diff = 0;  // size_2 - size_1: positive when folder 2's copy is larger
};

// Every list is ordered by relative path (byte order).
struct ComparisonReport {
  std::size_t total_files_1 = 0;
  std::size_t total_files_2 = 0;
  std::size_t identical_files = 0;
  std::vector<FileEntry> only_in_folder_1;
  std::vector<FileEntry> only_in_folder_2;
  std::vector<DifferenceEntry> different_files;
};

// Compares the day files (names ending in "-YYYYMMDD.csv") found anywhere
// below the two folders, matched by relative path; with a start or end date
// only the files whose day lies in the range take part. Links to files are
// compared by their targets, links to folders are not entered, and entries
// that are not regular files are ignored. Two files differ when their sizes
// differ or, at equal sizes, their contents do. Fails with OSError when a
// folder or a file cannot be read: a partial comparison would report files
// as missing that are merely unreadable. Contents are compared on up to 8
// threads (no more than the cores the process may use); the report, and the
// failure when there is one, are those of comparing the files one after
// another in path order. However deep the folders, each thread holds a few
// descriptors at a time.
ComparisonReport compare_replicas(const std::filesystem::path& folder_1, const std::filesystem::path& folder_2,
                                  const std::optional<util::Date>& start_date,
                                  const std::optional<util::Date>& end_date);

}  // namespace quarn_vorare::profile_logs::replicas
