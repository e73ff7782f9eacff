#include "quarn_vorare/profile_logs/replicas/replica_compare_utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "quarn_vorare/profile_logs/replicas/replica_gap_check.hpp"
#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::profile_logs::replicas {

namespace fs = std::filesystem;

namespace {

// Large enough that a typical day file is read in one call, so equal-sized
// files cost two reads each before the verdict.
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;

[[noreturn]] void raise_os_error(const std::error_code& ec, const fs::path& path) {
  throw util::OSError(fmt::format("[Errno {}] {}: '{}'", ec.value(), ec.message(), path.string()));
}

struct DayRange {
  std::optional<util::Date> start;
  std::optional<util::Date> end;

  bool holds(const util::Date& day) const { return (!start || *start <= day) && (!end || day <= *end); }
};

// Collects the day files in the range below `folder`, with `prefix` (the
// folder's own relative path plus "/") in front of their names.
void collect_day_files(const fs::path& folder, const std::string& prefix, const DayRange& range,
                       std::vector<FileEntry>& files) {
  std::error_code ec;
  for (fs::directory_iterator it{folder, ec}, end; it != end; it.increment(ec)) {
    const auto& entry = *it;
    const auto name = entry.path().filename().string();
    std::error_code type_ec;
    if (entry.symlink_status(type_ec).type() == fs::file_type::directory) {
      collect_day_files(entry.path(), prefix + name + "/", range, files);
      continue;
    }
    const auto day = day_of_day_file_name(name);
    // Fifos and sockets would block or fail a read; links to folders and
    // broken links hold no day file.
    if (!day || !range.holds(*day) || !entry.is_regular_file(type_ec)) continue;
    const auto size = entry.file_size(ec);
    if (ec) raise_os_error(ec, entry.path());
    files.push_back({prefix + name, static_cast<std::int64_t>(size)});
  }
  if (ec) raise_os_error(ec, folder);
}

std::vector<FileEntry> list_day_files(const fs::path& folder, const DayRange& range) {
  std::vector<FileEntry> files;
  collect_day_files(folder, "", range, files);
  std::ranges::sort(files, {}, &FileEntry::relative_path);
  return files;
}

class FileHandle {
 public:
  explicit FileHandle(const fs::path& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) raise_os_error({errno, std::generic_category()}, path_);
  }
  ~FileHandle() { ::close(fd_); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Fills the block unless the file ends first; returns the bytes read.
  std::size_t read_block(std::vector<char>& block) {
    std::size_t filled = 0;
    while (filled < block.size()) {
      const auto got = ::read(fd_, block.data() + filled, block.size() - filled);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        raise_os_error({errno, std::generic_category()}, path_);
      }
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  }

 private:
  fs::path path_;
  int fd_;
};

// Byte-for-byte comparison that stops at the first block that differs; the
// two blocks are allocated once per comparison run.
class ContentComparer {
 public:
  bool same(const fs::path& path_1, const fs::path& path_2) {
    FileHandle file_1{path_1};
    FileHandle file_2{path_2};
    for (;;) {
      const auto got_1 = file_1.read_block(block_1_);
      const auto got_2 = file_2.read_block(block_2_);
      if (got_1 != got_2 || std::memcmp(block_1_.data(), block_2_.data(), got_1) != 0) return false;
      if (got_1 < BLOCK_SIZE) return true;
    }
  }

 private:
  std::vector<char> block_1_ = std::vector<char>(BLOCK_SIZE);
  std::vector<char> block_2_ = std::vector<char>(BLOCK_SIZE);
};

}  // namespace

ComparisonReport compare_replicas(const fs::path& folder_1, const fs::path& folder_2,
                                  const std::optional<util::Date>& start_date,
                                  const std::optional<util::Date>& end_date) {
  const DayRange range{start_date, end_date};
  const auto files_1 = list_day_files(folder_1, range);
  const auto files_2 = list_day_files(folder_2, range);
  ComparisonReport report;
  report.total_files_1 = files_1.size();
  report.total_files_2 = files_2.size();
  ContentComparer comparer;
  auto it_1 = files_1.begin();
  auto it_2 = files_2.begin();
  while (it_1 != files_1.end() || it_2 != files_2.end()) {
    if (it_2 == files_2.end() || (it_1 != files_1.end() && it_1->relative_path < it_2->relative_path)) {
      report.only_in_folder_1.push_back(*it_1++);
      continue;
    }
    if (it_1 == files_1.end() || it_2->relative_path < it_1->relative_path) {
      report.only_in_folder_2.push_back(*it_2++);
      continue;
    }
    const auto& path = it_1->relative_path;
    if (it_1->size != it_2->size || !comparer.same(folder_1 / path, folder_2 / path)) {
      report.different_files.push_back({path, it_1->size, it_2->size, it_2->size - it_1->size});
    } else {
      ++report.identical_files;
    }
    ++it_1;
    ++it_2;
  }
  return report;
}

}  // namespace quarn_vorare::profile_logs::replicas
