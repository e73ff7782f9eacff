// Writes and reads back a TOLVAR CSV file of many rows and compares the
// throughput with copying the same file by `cp`, the floor for any code that
// touches every byte.
//
//   bench_tolvar_csv [rows (default 1000000)] [folder (default: a new one under /tmp)]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarn_vorare/tolvar/tolvar_csv.hpp"

// Builds a number of records, each half an hour after the last from 2024-03-01 UTC, and times
// TOLVARCSV::write and read_from_file on them, then a cp of the written file, printing rows and MB
// per second for each. The exit status is 1 unless every row reads back and cp succeeds.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using quarn_vorare::tolvar::TOLVARCSV;
using quarn_vorare::tolvar::TOLVARCSVRecord;
using quarn_vorare::util::DateTime;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run_cp(const fs::path& from, const fs::path& to) {
  const std::string source = from.string(), target = to.string();
  char* argv[] = {const_cast<char*>("cp"), const_cast<char*>(source.c_str()), const_cast<char*>(target.c_str()),
                  nullptr};
  pid_t pid = 0;
  // posix_spawnp finds cp on PATH and passes this process's environ; a failed spawn gives -1.
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void report(const char* what, std::size_t rows, std::uintmax_t bytes, double seconds) {
  fmt::print("{:<6} {:>12.0f} rows/s {:>10.1f} MB/s  ({:.3f} s)\n", what, rows / seconds, bytes / seconds / 1e6,
             seconds);
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull yields 0 for a word that is not a number, which makes a run of zero rows.
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / fmt::format("bench_tolvar_csv-{}", getpid());

  std::vector<TOLVARCSVRecord> records;
  records.reserve(rows);
  const auto first = DateTime::parse_iso("2024-03-01T00:00:00+00:00");
  for (std::size_t i = 0; i < rows; ++i) {
    // Row i lies i × 1800 s after the first, so row 48 falls on 2024-03-02T00:00.
    const auto moment = first.to_utc() + std::chrono::seconds(30 * 60 * static_cast<std::int64_t>(i));
    records.emplace_back(DateTime::from_utc(moment), 1000.0 * i + 0.7, i % 7 == 0 ? 0.0 : 12345.6 + i);
  }

  auto start = Clock::now();
  TOLVARCSV::write("VRM0123456789", folder.string(), records, "A");
  const double write_seconds = seconds_since(start);
  // The name is made from the serial, the "A" argument and the first day; fs::file_size throws if
  // no such file was written.
  const fs::path file = folder / "VRM0123456789-A-20240301.csv";
  const auto bytes = fs::file_size(file);

  start = Clock::now();
  const auto read_back = TOLVARCSV::read_from_file(file.string());
  const double read_seconds = seconds_since(start);

  start = Clock::now();
  const int copied = run_cp(file, folder / "copy.csv");
  const double copy_seconds = seconds_since(start);

  fmt::print("{} rows, {} bytes in {}\n", rows, bytes, file.string());
  report("write", rows, bytes, write_seconds);
  // The read rate counts the rows actually read back, so a short read shows here too.
  report("read", read_back.size(), bytes, read_seconds);
  if (copied == 0) report("cp", rows, bytes, copy_seconds);
  // Only a folder made here from the process id is removed; a given folder keeps the file and its
  // copy.
  if (argc <= 2) fs::remove_all(folder);
  return read_back.size() == rows && copied == 0 ? 0 : 1;
}
