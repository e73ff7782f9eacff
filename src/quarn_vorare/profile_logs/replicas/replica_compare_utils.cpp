#include "quarn_vorare/profile_logs/replicas/replica_compare_utils.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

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
  std::size_t read_block(std::span<char> block) {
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
// two blocks are allocated once per worker.
class ContentComparer {
 public:
  bool same(const fs::path& path_1, const fs::path& path_2) {
    FileHandle file_1{path_1};
    FileHandle file_2{path_2};
    for (;;) {
      const auto got_1 = file_1.read_block({block_1_.get(), BLOCK_SIZE});
      const auto got_2 = file_2.read_block({block_2_.get(), BLOCK_SIZE});
      if (got_1 != got_2 || std::memcmp(block_1_.get(), block_2_.get(), got_1) != 0) return false;
      if (got_1 < BLOCK_SIZE) return true;
    }
  }

 private:
  // Left uninitialised: only what a read fills is looked at, and a small
  // file touches only the first pages of a block.
  std::unique_ptr<char[]> block_1_ = std::make_unique_for_overwrite<char[]>(BLOCK_SIZE);
  std::unique_ptr<char[]> block_2_ = std::make_unique_for_overwrite<char[]>(BLOCK_SIZE);
};

// A file in both folders, in path order.
struct MatchedFile {
  const std::string* relative_path;
  std::int64_t size_1;
  std::int64_t size_2;
};

// Reading one pair after another leaves the other cores and the disk's
// queue idle, so the pairs of equal size are compared on a few threads.
constexpr std::size_t MAX_WORKERS = 8;

// Cores this process may run on (a CPU affinity mask counts).
std::size_t usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) return static_cast<std::size_t>(CPU_COUNT(&cores));
  return std::thread::hardware_concurrency();
}

// The content verdicts of the pairs, on a pool of at most MAX_WORKERS
// threads (the caller's thread among them) taking pairs in path order. Each
// verdict is written by the one worker that took its pair and read only
// after every worker has finished. The report must read as if the pairs had
// been compared one after another: the failure that counts is the first in
// path order, and no pair after a failed one needs comparing.
class PairComparison {
 public:
  PairComparison(const fs::path& folder_1, const fs::path& folder_2, std::vector<const std::string*> paths)
      : folder_1_(folder_1), folder_2_(folder_2), paths_(std::move(paths)), verdicts_(paths_.size()),
        failures_(paths_.size()) {}

  void run() {
    const std::size_t workers = std::clamp<std::size_t>(std::min(usable_cores(), paths_.size()), 1, MAX_WORKERS);
    std::vector<std::jthread> helpers;
    try {
      while (helpers.size() + 1 < workers) {
        helpers.emplace_back([this] {
          try {
            work();
          } catch (const std::bad_alloc&) {
            // No blocks for this helper: the others take its share.
          }
        });
      }
    } catch (const std::system_error&) {
      // No more threads to be had: the caller's thread works through the rest.
    }
    work();
  }

  // Whether pair `index` has the same content; its failure when it had one.
  bool same(std::size_t index) const {
    if (verdicts_[index] == Verdict::Failed) std::rethrow_exception(failures_[index]);
    return verdicts_[index] == Verdict::Same;
  }

 private:
  enum class Verdict : unsigned char { NotCompared, Same, Differ, Failed };

  void work() {
    ContentComparer comparer;
    for (;;) {
      const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
      if (index >= paths_.size() || index > first_failure_.load(std::memory_order_relaxed)) return;
      const auto& path = *paths_[index];
      try {
        verdicts_[index] = comparer.same(folder_1_ / path, folder_2_ / path) ? Verdict::Same : Verdict::Differ;
      } catch (...) {
        failures_[index] = std::current_exception();
        verdicts_[index] = Verdict::Failed;
        auto first = first_failure_.load(std::memory_order_relaxed);
        while (index < first && !first_failure_.compare_exchange_weak(first, index, std::memory_order_relaxed)) {
        }
      }
    }
  }

  const fs::path& folder_1_;
  const fs::path& folder_2_;
  const std::vector<const std::string*> paths_;
  std::vector<Verdict> verdicts_;
  std::vector<std::exception_ptr> failures_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> first_failure_{std::numeric_limits<std::size_t>::max()};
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
  std::vector<MatchedFile> matched;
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
    matched.push_back({&it_1->relative_path, it_1->size, it_2->size});
    ++it_1;
    ++it_2;
  }

  // Only files of equal size are read; their contents decide.
  std::vector<const std::string*> equal_sized;
  for (const auto& file : matched) {
    if (file.size_1 == file.size_2) equal_sized.push_back(file.relative_path);
  }
  PairComparison contents(folder_1, folder_2, std::move(equal_sized));
  contents.run();

  std::size_t compared = 0;
  for (const auto& [path, size_1, size_2] : matched) {
    if (size_1 != size_2 || !contents.same(compared++)) {
      report.different_files.push_back({*path, size_1, size_2, size_2 - size_1});
    } else {
      ++report.identical_files;
    }
  }
  return report;
}

}  // namespace quarn_vorare::profile_logs::replicas
