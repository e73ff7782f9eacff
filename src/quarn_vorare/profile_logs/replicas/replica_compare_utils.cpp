#include "quarn_vorare/profile_logs/replicas/replica_compare_utils.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quarn_vorare/util/datetime.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/files.hpp"

namespace quarn_vorare::profile_logs::replicas {

namespace fs = std::filesystem;

using util::Descriptor;

namespace {

// Large enough that a typical day file is read in one call, so equal-sized
// files cost two reads each before the verdict.
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;

// Reading one pair after another leaves the other cores and the disk's
// queue idle, so the pairs of equal size are compared on a few threads.
constexpr std::size_t MAX_WORKERS = 8;

[[noreturn]] void raise_os_error(int error, const fs::path& path) {
  const std::error_code ec{error, std::generic_category()};
  throw util::OSError(fmt::format("[Errno {}] {}: '{}'", ec.value(), ec.message(), path.string()));
}

// Cores this process may run on (a CPU affinity mask counts).
std::size_t usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) return static_cast<std::size_t>(CPU_COUNT(&cores));
  return std::thread::hardware_concurrency();
}

struct DayRange {
  std::optional<util::Date> start;
  std::optional<util::Date> end;

  bool holds(const util::Date& day) const { return (!start || *start <= day) && (!end || day <= *end); }
};

// Opens `relative`, a path below the folder `base` with "/" between its
// components, and returns the descriptor; fails naming `path`. The system
// takes a path of at most PATH_MAX - 1 bytes in one call, so a longer one is
// opened a stretch of whole components at a time, each from the folder the
// stretch before it opened: a path of any depth costs two descriptors.
int open_below(int base, std::string_view relative, int flags, const fs::path& path) {
  Descriptor stretch_end;
  int from = base;
  while (relative.size() >= PATH_MAX) {
    const auto cut = relative.rfind('/', PATH_MAX - 1);
    if (cut == std::string_view::npos || cut == 0) raise_os_error(ENAMETOOLONG, path);
    const std::string stretch(relative.substr(0, cut));
    const int fd = ::openat(from, stretch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, path);
    stretch_end.reset(fd);
    from = fd;
    relative.remove_prefix(cut + 1);
  }
  const int fd = ::openat(from, std::string(relative).c_str(), flags | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  return fd;
}

// The entries of one folder, opened by its path below the replica folder,
// so that the look-ups of its entries need not walk the whole path again.
class Listing {
 public:
  Listing(int base, const std::string& relative, const fs::path& path) : path_(path) {
    const int fd = open_below(base, relative.empty() ? "." : relative, O_RDONLY | O_DIRECTORY, path_);
    folder_ = ::fdopendir(fd);
    if (folder_ == nullptr) {
      const int error = errno;
      ::close(fd);
      raise_os_error(error, path_);
    }
  }
  ~Listing() { ::closedir(folder_); }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  int fd() const { return ::dirfd(folder_); }

  // The next entry but "." and "..", or none at the end.
  const dirent* next() {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(folder_);
      if (entry == nullptr) {
        if (errno != 0) raise_os_error(errno, path_);
        return nullptr;
      }
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return entry;
    }
  }

 private:
  fs::path path_;
  DIR* folder_ = nullptr;
};

// A folder entry that is a folder itself, not a link to one.
bool is_folder(const Listing& listing, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info {};
  return ::fstatat(listing.fd(), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// A replica folder: its descriptor, by which its folders and files are
// opened, and its day files in path order.
struct Replica {
  explicit Replica(const fs::path& folder_path) : path(folder_path) {}

  const fs::path& path;
  Descriptor folder{-1};
  std::vector<FileEntry> files;
};

// Collects the day files in the range of the folder `relative` (its path
// below the replica folder, empty for the replica folder itself), and
// returns the relative paths of its subfolders in the order listed.
std::vector<std::string> collect_day_files(Replica& replica, const std::string& relative, const DayRange& range) {
  const fs::path path = relative.empty() ? replica.path : replica.path / relative;
  const std::string prefix = relative.empty() ? "" : relative + "/";
  std::vector<std::string> subfolders;
  Listing listing{replica.folder.get(), relative, path};
  while (const dirent* entry = listing.next()) {
    const std::string_view entry_name = entry->d_name;
    if (is_folder(listing, *entry)) {
      subfolders.push_back(prefix + std::string(entry_name));
      continue;
    }
    const auto day = util::day_of_day_file_name(entry_name);
    if (!day || !range.holds(*day)) continue;
    struct stat info {};
    if (::fstatat(listing.fd(), entry->d_name, &info, 0) != 0) {
      const int error = errno;
      // A broken link, or one whose target cannot be reached, holds no day
      // file; a file that cannot be examined is a failure.
      struct stat link {};
      if (::fstatat(listing.fd(), entry->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) continue;
      raise_os_error(error, path / entry_name);
    }
    // Fifos and sockets would block or fail a read; links to folders hold no
    // day file.
    if (!S_ISREG(info.st_mode)) continue;
    replica.files.push_back({prefix + std::string(entry_name), static_cast<std::int64_t>(info.st_size)});
  }
  return subfolders;
}

// Depth first, folder by folder, each folder listed whole and closed before
// the walk goes into its subfolders: however deep the tree, a walk holds the
// replica folder, the folder it lists and, while it opens one too deep for a
// single call, one more.
void walk(Replica& replica, const DayRange& range) {
  const int folder = ::open(replica.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) raise_os_error(errno, replica.path);
  replica.folder.reset(folder);
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const auto subfolders = collect_day_files(replica, relative, range);
    // The first subfolder listed is walked next.
    pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
  }
  std::ranges::sort(replica.files, {}, &FileEntry::relative_path);
}

// Walks the two folders, at the same time when there is a core to spare. A
// failure in folder 1 is the one reported, as when folder 1 is walked first.
void walk_both(Replica& replica_1, Replica& replica_2, const DayRange& range) {
  std::exception_ptr failure_2;
  {
    std::jthread walker;
    if (usable_cores() > 1) {
      try {
        walker = std::jthread([&] {
          try {
            walk(replica_2, range);
          } catch (...) {
            failure_2 = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        // No thread to be had: folder 2 is walked afterwards.
      }
    }
    walk(replica_1, range);
    if (!walker.joinable()) walk(replica_2, range);
  }
  if (failure_2) std::rethrow_exception(failure_2);
}

class FileHandle {
 public:
  FileHandle(const Replica& replica, const std::string& relative_path)
      : replica_(replica), relative_path_(relative_path),
        fd_(open_below(replica.folder.get(), relative_path, O_RDONLY, replica.path / relative_path)) {}

  // Fills the block unless the file ends first; returns the bytes read.
  std::size_t read_block(std::span<char> block) {
    std::size_t filled = 0;
    while (filled < block.size()) {
      const auto got = ::read(fd_.get(), block.data() + filled, block.size() - filled);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        raise_os_error(errno, replica_.path / relative_path_);
      }
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  }

 private:
  const Replica& replica_;
  const std::string& relative_path_;
  Descriptor fd_;
};

// Byte-for-byte comparison that stops at the first block that differs; the
// two blocks are allocated once per worker.
class ContentComparer {
 public:
  bool same(const Replica& replica_1, const Replica& replica_2, const std::string& relative_path) {
    FileHandle file_1{replica_1, relative_path};
    FileHandle file_2{replica_2, relative_path};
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

// The content verdicts of the pairs, on a pool of at most MAX_WORKERS
// threads (the caller's thread among them) taking pairs in path order. Each
// verdict is written by the one worker that took its pair and read only
// after every worker has finished. The report must read as if the pairs had
// been compared one after another: the failure that counts is the first in
// path order, and no pair after a failed one needs comparing.
class PairComparison {
 public:
  PairComparison(const Replica& replica_1, const Replica& replica_2, std::vector<const std::string*> paths)
      : replica_1_(replica_1), replica_2_(replica_2), paths_(std::move(paths)), verdicts_(paths_.size()),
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
      try {
        verdicts_[index] = comparer.same(replica_1_, replica_2_, *paths_[index]) ? Verdict::Same : Verdict::Differ;
      } catch (...) {
        failures_[index] = std::current_exception();
        verdicts_[index] = Verdict::Failed;
        auto first = first_failure_.load(std::memory_order_relaxed);
        while (index < first && !first_failure_.compare_exchange_weak(first, index, std::memory_order_relaxed)) {
        }
      }
    }
  }

  const Replica& replica_1_;
  const Replica& replica_2_;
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
  Replica replica_1{folder_1};
  Replica replica_2{folder_2};
  walk_both(replica_1, replica_2, DayRange{start_date, end_date});
  const auto& files_1 = replica_1.files;
  const auto& files_2 = replica_2.files;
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
  PairComparison contents(replica_1, replica_2, std::move(equal_sized));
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
