// Times replica_diff against `diff -rq` on the same two replica trees of
// 20,000 day files of about 50 KB, identical but for a few files, and prints
// the ratio: with warm files (each tool runs once before timing), and with a
// cold page cache when the machine lets the benchmark drop it (root, and a
// writable /proc/sys/vm/drop_caches). Run it under `taskset -c 0` for the
// one-core figure.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

constexpr int METERS = 20;
constexpr int DAYS_PER_METER = 1000;
constexpr std::size_t FILE_BYTES = 50 * 1024;
constexpr int RUNS = 3;

// A day file's text: one row per half hour, repeated to the file size, with
// the meter and day in every row so that no two files are alike.
std::string day_file(int meter, int day) {
  std::string text = "timestamp,import,export\n";
  for (int row = 0; text.size() < FILE_BYTES; ++row) {
    text += fmt::format("VRM{:010}-{:05}-{:04},{}.{:03},0.000\n", meter, day, row % 48, row, (meter * 7 + day) % 1000);
  }
  text.resize(FILE_BYTES);
  return text;
}

std::string day_name(int meter, int day) {
  const auto ymd = std::chrono::year_month_day{std::chrono::sys_days{std::chrono::year{2021} / 1 / 1} +
                                               std::chrono::days{day}};
  return fmt::format("meter-{:02}/VRM{:010}-A-{:04}{:02}{:02}.csv", meter, meter, int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()));
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void build_trees(const fs::path& root) {
  for (int meter = 0; meter < METERS; ++meter) {
    for (int day = 0; day < DAYS_PER_METER; ++day) {
      const auto text = day_file(meter, day);
      write(root / "replica1" / day_name(meter, day), text);
      write(root / "replica2" / day_name(meter, day), text);
    }
  }
  // The few differences: same size but other content, other sizes, and a
  // file on each side only.
  for (int day : {10, 500, 999}) {
    auto text = day_file(3, day);
    text.back() = '#';
    write(root / "replica2" / day_name(3, day), text);
  }
  write(root / "replica2" / day_name(7, 42), day_file(7, 42) + "extra\n");
  fs::remove(root / "replica2" / day_name(9, 100));
  write(root / "replica2" / day_name(11, DAYS_PER_METER + 5), day_file(11, DAYS_PER_METER + 5));
}

// Seconds one run of the command takes, its output dropped.
double time_run(const std::vector<std::string>& command) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Both tools end with status 1 when the trees differ, as they do here.
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 1) {
    throw std::runtime_error(fmt::format("{} ended unexpectedly (wait status {})", command[0], raw));
  }
  return took.count();
}

double best_of(const std::vector<std::string>& command) {
  time_run(command);  // warm-up
  double best = 1e300;
  for (int run = 0; run < RUNS; ++run) best = std::min(best, time_run(command));
  return best;
}

// Empties the page cache, so that the next run reads from the disk; the
// reason when the machine does not allow it.
std::string drop_page_cache() {
  ::sync();
  std::ofstream control("/proc/sys/vm/drop_caches");
  if (!(control << "3" << std::flush)) return std::strerror(errno);
  return "";
}

// Seconds of one run with a cold page cache, or none with the reason.
std::string cold_run(const std::vector<std::string>& command, double& seconds) {
  if (auto refused = drop_page_cache(); !refused.empty()) return refused;
  seconds = time_run(command);
  return "";
}

int usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  return ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
}

// Two gigabytes of trees must not outlive the run, whatever happens.
struct TempFolder {
  fs::path path;
  ~TempFolder() { fs::remove_all(path); }
};

}  // namespace

int main() try {
  std::string pattern = (fs::temp_directory_path() / "bench-replica-diff-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  const TempFolder temp{pattern};
  const auto& root = temp.path;
  std::cout << "building two trees of " << METERS * DAYS_PER_METER << " day files of " << FILE_BYTES / 1024
            << " KB in " << root.string() << "\n";
  build_trees(root);
  const auto tree_1 = (root / "replica1").string();
  const auto tree_2 = (root / "replica2").string();
  const std::vector<std::string> ours_command{QV_REPLICA_DIFF_PATH, tree_1, tree_2};
  const std::vector<std::string> theirs_command{"diff", "-rq", tree_1, tree_2};
  std::cout << "cores usable: " << usable_cores() << "\n";
  const double ours = best_of(ours_command);
  const double theirs = best_of(theirs_command);
  std::cout << fmt::format("warm replica_diff: {:.3f} s (best of {})\n", ours, RUNS)
            << fmt::format("warm diff -rq:     {:.3f} s (best of {})\n", theirs, RUNS)
            << fmt::format("warm ratio replica_diff / diff -rq: {:.2f}\n", ours / theirs);
  double ours_cold = 0;
  double theirs_cold = 0;
  auto refused = cold_run(ours_command, ours_cold);
  if (refused.empty()) refused = cold_run(theirs_command, theirs_cold);
  if (!refused.empty()) {
    std::cout << "cold: not measured, the page cache cannot be dropped (" << refused << ")\n";
    return 0;
  }
  std::cout << fmt::format("cold replica_diff: {:.3f} s\n", ours_cold)
            << fmt::format("cold diff -rq:     {:.3f} s\n", theirs_cold)
            << fmt::format("cold ratio replica_diff / diff -rq: {:.2f}\n", ours_cold / theirs_cold);
} catch (const std::exception& failure) {
  std::cerr << failure.what() << "\n";
  return 1;
}
