/*
 * Checks the replica_diff command at three depths: format_size, format_size_diff and valid_date
 * are called directly; print_report runs in a forked child through qv_test::run_in_child so its
 * standard output is captured whole; and the built binary runs as its own process so its exit
 * status and both streams can be checked. Status 0 stands for identical folders and 1 for
 * differences or an interrupt. Status 2 stands for a refused command line, a missing folder, or a
 * comparison or report that failed. The Replicas fixture writes two small trees under one
 * temporary folder in SetUp, and tests name them through folder().
 */
#include "quarn_vorare/cli/replica_diff.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "quarn_vorare/profile_logs/replicas/replica_fixtures.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "support/support.hpp"

namespace cli = quarn_vorare::cli;
namespace fs = std::filesystem;
using quarn_vorare::profile_logs::replicas::ComparisonReport;
using qv_test::replicas::day;

namespace {

// Every refused command line repeats this line on standard error before "replica_diff: error: ",
// and the help text starts with it.
const std::string USAGE = "usage: replica_diff [-h] folder_1 folder_2 [start_date] [end_date]\n";

// The raw string opens with a newline, so the help has a blank line between the usage line and the
// description, and it must match the program's output byte for byte.
const std::string HELP = USAGE + R"(
Compare two replica folders containing dated CSV files

positional arguments:
  folder_1    Path to the first replica folder
  folder_2    Path to the second replica folder
  start_date  Start date for filtering (YYYY-MM-DD format, optional)
  end_date    End date for filtering (YYYY-MM-DD format, optional)

options:
  -h, --help  show this help message and exit

Examples:
  Compare all files in two replicas:
    replica_diff /path/to/replica1 /path/to/replica2

  Compare files within a date range:
    replica_diff /path/to/replica1 /path/to/replica2 2021-09-01 2021-09-30
)";

// The report of two identical folders without dates; {0} and {1} are the
// folders, {2} the number of files in each.
constexpr std::string_view IDENTICAL_REPORT = R"(
================================================================================
REPLICA COMPARISON REPORT
================================================================================

Folder 1: {0}
Folder 2: {1}

Total files in Folder 1: {2}
Total files in Folder 2: {2}
Identical files: {2}

--------------------------------------------------------------------------------
SECTION 1: Files only in Folder 1 (0 files)
--------------------------------------------------------------------------------
  (none)

--------------------------------------------------------------------------------
SECTION 2: Files only in Folder 2 (0 files)
--------------------------------------------------------------------------------
  (none)

--------------------------------------------------------------------------------
SECTION 3: Files with differences (0 files)
--------------------------------------------------------------------------------
  (none)

================================================================================
SUMMARY
================================================================================
  ✓ Folders are identical!

)";

// Runs cli::main in this process inside gtest's stdout capture, so main must return rather than
// exit; out is overwritten on each call, which lets one test run main several times.
cli::MainResult run_main(const std::vector<std::string>& args, std::string& out) {
  testing::internal::CaptureStdout();
  auto result = cli::main(args);
  out = testing::internal::GetCapturedStdout();
  return result;
}

// Bytes stay whole below 1024, kilobytes get one decimal and megabytes two, and the unit follows
// the byte count before rounding: 1048575 is 1023.999 KB, printed as 1024.0 KB, while 1048576 is
// already 1.00 MB. The diff form adds "+" only above zero; negatives keep their minus and scale
// like positives, so -1536 gives -1.5 KB, and 0 stays "0 B" in both forms.
TEST(FormatSize, WritesBytesKilobytesAndMegabytesWithTheSignKept) {
  struct Case {
    std::int64_t size;
    std::string size_text;
    std::string diff_text;
  };
  const Case cases[] = {
      {0, "0 B", "0 B"},
      {1023, "1023 B", "+1023 B"},
      {-500, "-500 B", "-500 B"},
      {-1023, "-1023 B", "-1023 B"},
      {1024, "1.0 KB", "+1.0 KB"},
      {2048, "2.0 KB", "+2.0 KB"},
      {-1536, "-1.5 KB", "-1.5 KB"},
      {1048575, "1024.0 KB", "+1024.0 KB"},
      {1048576, "1.00 MB", "+1.00 MB"},
      {5 * 1048576, "5.00 MB", "+5.00 MB"},
      {-1048576, "-1.00 MB", "-1.00 MB"},
      {10240LL * 1048576, "10240.00 MB", "+10240.00 MB"},
      {-100, "-100 B", "-100 B"},
  };
  for (const auto& [size, size_text, diff_text] : cases) {
    EXPECT_EQ(cli::format_size(size), size_text) << size;
    EXPECT_EQ(cli::format_size_diff(size), diff_text) << size;
  }
}

// Only a four-digit year, two-digit month and two-digit day joined by hyphens, naming a real
// calendar day, is accepted: the leap day passes in a leap year and is refused in a common one.
// Surrounding spaces are not trimmed, and the empty string is refused like the rest.
TEST(ValidDate, AcceptsOnlyAStrictExistingYearMonthDay) {
  EXPECT_EQ(cli::valid_date("2021-09-01"), day(2021, 9, 1));
  EXPECT_EQ(cli::valid_date("2024-02-29"), day(2024, 2, 29));
  for (const std::string text : {"2021-02-30", "2023-02-29", "21-09-01", "2021-09-01x", "2021-09-01 ", " 2021-09-01",
                                 "2021/09/01", "2021-13-01", ""}) {
    try {
      cli::valid_date(text);
      // Reached only if valid_date returned; the catch takes ArgumentTypeError alone, so any other
      // exception also fails the test.
      ADD_FAILURE() << "accepted " << text;
    } catch (const quarn_vorare::util::ArgumentTypeError& error) {
      EXPECT_EQ(error.message(), "Invalid date format: " + text + ". Use YYYY-MM-DD");
    }
  }
}

// The counts print as given and need not agree with the lists (totals 5 and 6 with one identical).
// The name column is 50 wide: the 61-character name keeps its last 45 characters after "...", 48
// in all, and widths count characters, not bytes. A size text longer than its 12-wide column, such
// as the 13 characters of "1000000.00 MB", is not cut and pushes later columns right. The fourth
// value is size 2 minus size 1: -1048575999990 bytes is about -999999.99 MB, shown rounded as
// -1000000.00 MB.
TEST(PrintReport, WritesTheFixedWidthReportCountingCharactersNotBytes) {
  ComparisonReport report;
  report.total_files_1 = 5;
  report.total_files_2 = 6;
  report.identical_files = 1;
  report.only_in_folder_1 = {{"m1/a-20210904.csv", 9}};
  report.only_in_folder_2 = {{"m2/a-20210905.csv", 1536}, {"m2/b-20210905.csv", 5242880}};
  report.different_files = {
      {"meter-0123456789abc/VRM9876543210-A-20210901.csv", 1048575, 1048576, 1},  // 48 characters
      {"replica-archive/meter-0123456789/VRM9876543210-A-20210902.csv", 100, 2148, 2048},
      {"zählerstände/Übersicht-20210903.csv", 1536, 1536, 0},
      {"ääääääääääääääääääää/zählerstand-ß-€-𝄞-VRM9876543210-20210904.csv", 1048576000000, 10, -1048575999990},
  };
  // The child's standard output becomes run.out, and the lambda's return value is the child's exit
  // status.
  const auto run = qv_test::run_in_child([&] {
    cli::print_report(report, "/data/replica1", "/data/replica2", day(2021, 9, 1), std::nullopt);
    return 0;
  });
  // Header and rows end in spaces because the last column is padded to 12 as well; the summary
  // count 7 is 1 + 2 + 4.
  EXPECT_EQ(run.out, R"(
================================================================================
REPLICA COMPARISON REPORT
================================================================================

Folder 1: /data/replica1
Folder 2: /data/replica2
Date Range: 2021-09-01 to any

Total files in Folder 1: 5
Total files in Folder 2: 6
Identical files: 1

--------------------------------------------------------------------------------
SECTION 1: Files only in Folder 1 (1 files)
--------------------------------------------------------------------------------
  m1/a-20210904.csv (9 B)

--------------------------------------------------------------------------------
SECTION 2: Files only in Folder 2 (2 files)
--------------------------------------------------------------------------------
  m2/a-20210905.csv (1.5 KB)
  m2/b-20210905.csv (5.00 MB)

--------------------------------------------------------------------------------
SECTION 3: Files with differences (4 files)
--------------------------------------------------------------------------------
  File                                               Size 1       Size 2       Diff        
  -------------------------------------------------- ------------ ------------ ------------
  meter-0123456789abc/VRM9876543210-A-20210901.csv   1024.0 KB    1.00 MB      +1 B        
  ...meter-0123456789/VRM9876543210-A-20210902.csv   100 B        2.1 KB       +2.0 KB     
  zählerstände/Übersicht-20210903.csv                1.5 KB       1.5 KB       0 B         
  .../zählerstand-ß-€-𝄞-VRM9876543210-20210904.csv   1000000.00 MB 10 B         -1000000.00 MB

================================================================================
SUMMARY
================================================================================
  ✗ Found 7 difference(s):
    - 1 file(s) only in Folder 1
    - 2 file(s) only in Folder 2
    - 4 file(s) with size differences

)");
}

// The Date Range line appears when either date is set, with "any" for the missing one, and is left
// out when both are absent.
TEST(PrintReport, DateRangeLineShowsAnyForAMissingDateAndIsLeftOutWithoutDates) {
  struct Case {
    std::optional<quarn_vorare::util::Date> start_date, end_date;
    std::string expected_lines;  // from the second folder line to the totals
  };
  // Each expected text runs from the second folder line to "Total", so it pins both the line and
  // the blank line after it, or the lack of any line between them.
  const Case cases[] = {
      {day(2021, 9, 1), std::nullopt, "Folder 2: b\nDate Range: 2021-09-01 to any\n\nTotal"},
      {std::nullopt, day(2021, 9, 30), "Folder 2: b\nDate Range: any to 2021-09-30\n\nTotal"},
      {day(2021, 9, 1), day(2021, 9, 30), "Folder 2: b\nDate Range: 2021-09-01 to 2021-09-30\n\nTotal"},
      {std::nullopt, std::nullopt, "Folder 2: b\n\nTotal"},
  };
  for (const auto& [start_date, end_date, expected_lines] : cases) {
    const auto run = qv_test::run_in_child([&] {
      cli::print_report(ComparisonReport{}, "a", "b", start_date, end_date);
      return 0;
    });
    EXPECT_NE(run.out.find(expected_lines), std::string::npos) << run.out;
  }
}

// Only total_files_2 and the second list are set, so the summary total is 0 + 2 + 0 and names one
// kind, while Sections 1 and 3 still print "(none)".
TEST(PrintReport, SummaryListsOnlyTheKindsOfDifferenceFound) {
  ComparisonReport report;
  report.total_files_2 = 2;
  report.only_in_folder_2 = {{"a-20210901.csv", 1}, {"a-20210902.csv", 2}};
  const auto run = qv_test::run_in_child([&] {
    cli::print_report(report, "a", "b", std::nullopt, std::nullopt);
    return 0;
  });
  const std::string ending =
      "SECTION 1: Files only in Folder 1 (0 files)\n" + std::string(80, '-') + "\n  (none)\n\n" +
      std::string(80, '-') + "\nSECTION 2: Files only in Folder 2 (2 files)\n" + std::string(80, '-') +
      "\n  a-20210901.csv (1 B)\n  a-20210902.csv (2 B)\n\n" + std::string(80, '-') +
      "\nSECTION 3: Files with differences (0 files)\n" + std::string(80, '-') + "\n  (none)\n\n" +
      std::string(80, '=') + "\nSUMMARY\n" + std::string(80, '=') +
      "\n  ✗ Found 2 difference(s):\n    - 2 file(s) only in Folder 2\n\n";
  EXPECT_TRUE(run.out.ends_with(ending)) << run.out;
}

// Two replicas with one file each side only and one that differs.
class Replicas : public testing::Test {
 protected:
  // The first-day file is identical on both sides, the second-day file differs in size (4 bytes
  // against 6), the third-day file is only in r1 and the tenth-day file only in r2, giving one of
  // each outcome.
  void SetUp() override {
    temp_.write("r1/m/a-20210901.csv", "same\n");
    temp_.write("r2/m/a-20210901.csv", "same\n");
    temp_.write("r1/m/a-20210902.csv", "old\n");
    temp_.write("r2/m/a-20210902.csv", "newer\n");
    temp_.write("r1/m/a-20210903.csv", "gone\n");
    temp_.write("r2/m/a-20210910.csv", "new\n");
  }

  std::string folder(const std::string& name) const { return (temp_.path() / name).string(); }

  // Takes args by value so the program path can go first as argv[0] without touching the caller's
  // vector; the child gets this process's environment.
  qv_test::ChildResult run_program(std::vector<std::string> args) const {
    args.insert(args.begin(), qv_test::bin_path("replica_diff").string());
    qv_test::ProgramRun run;
    run.args = std::move(args);
    run.env = qv_test::current_env();
    return qv_test::run_program(run);
  }

  qv_test::TempDir temp_;
};

// Limiting both dates to the first day leaves one file per side, the identical one, so the status
// is 0. The Date Range line goes before the first "\n\nTotal", which sits right after the Folder 2
// line.
TEST_F(Replicas, ProgramEndsWithZeroForIdenticalFoldersAfterTheReport) {
  const auto run = run_program({folder("r1"), folder("r2"), "2021-09-01", "2021-09-01"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::string expected = fmt::format(IDENTICAL_REPORT, folder("r1"), folder("r2"), 1);
  expected.insert(expected.find("\n\nTotal"), "\nDate Range: 2021-09-01 to 2021-09-01");
  EXPECT_EQ(run.out, expected);
}

// Without dates each side counts three files: "gone\n" only in r1 is 5 B, "new\n" only in r2 is 4
// B, and "old\n" against "newer\n" is 4 B against 6 B, a diff of +2 B.
TEST_F(Replicas, ProgramEndsWithOneWhenTheFoldersDiffer) {
  const auto run = run_program({folder("r1"), folder("r2")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  const auto dash = std::string(80, '-');
  const auto expected_sections = fmt::format(
      "Total files in Folder 1: 3\nTotal files in Folder 2: 3\nIdentical files: 1\n\n{0}\n"
      "SECTION 1: Files only in Folder 1 (1 files)\n{0}\n  m/a-20210903.csv (5 B)\n\n{0}\n"
      "SECTION 2: Files only in Folder 2 (1 files)\n{0}\n  m/a-20210910.csv (4 B)\n\n{0}\n"
      "SECTION 3: Files with differences (1 files)\n{0}\n"
      "  File                                               Size 1       Size 2       Diff        \n"
      "  -------------------------------------------------- ------------ ------------ ------------\n"
      "  m/a-20210902.csv                                   4 B          6 B          +2 B        \n\n",
      dash);
  EXPECT_NE(run.out.find(expected_sections), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("  ✗ Found 3 difference(s):\n    - 1 file(s) only in Folder 1\n"
                                "    - 1 file(s) only in Folder 2\n    - 1 file(s) with size differences\n\n"))
      << run.out;
}

// Help wins over the missing second folder: with -h or --help, the help goes to standard output
// with status 0, and no error is raised for folder_2.
TEST_F(Replicas, ProgramPrintsHelpWithStatusZero) {
  for (const char* option : {"-h", "--help"}) {
    const auto run = run_program({folder("r1"), option});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, HELP);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(Replicas, ProgramRefusesABadCommandLineWithUsageOnStandardErrorAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Both missing positionals are named in one message. The third and fourth words are read as
  // start_date and end_date, and a fifth word is refused. An unknown option is refused even
  // between the two folders.
  const Case cases[] = {
      {{}, "the following arguments are required: folder_1, folder_2"},
      {{"a"}, "the following arguments are required: folder_2"},
      {{"a", "b", "2021-02-30"}, "argument start_date: Invalid date format: 2021-02-30. Use YYYY-MM-DD"},
      {{"a", "b", "21-09-01"}, "argument start_date: Invalid date format: 21-09-01. Use YYYY-MM-DD"},
      {{"a", "b", "2021-09-01", "2021-09-30x"},
       "argument end_date: Invalid date format: 2021-09-30x. Use YYYY-MM-DD"},
      {{"a", "b", "2021-09-01", "2021-09-30", "extra"}, "unrecognized arguments: extra"},
      {{"a", "--verbose", "b"}, "unrecognized arguments: --verbose"},
  };
  // Folders "a" and "b" never exist, yet no folder error appears, because the command line is
  // refused before any folder is looked at.
  for (const auto& [args, error] : cases) {
    const auto run = run_program(args);
    EXPECT_EQ(run.status, 2) << error;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, USAGE + "replica_diff: error: " + error + "\n");
  }
}

// A missing folder is reported on standard output, not standard error, and only the first one is
// named when both are absent. The broken link points at "nowhere", which is never created, and it
// counts as absent.
TEST_F(Replicas, ProgramNamesTheFirstMissingFolderWithStatusTwo) {
  qv_test::replicas::link(temp_.path() / "broken", temp_.path() / "nowhere");
  struct Case {
    std::string folder_1, folder_2, out;
  };
  const Case cases[] = {
      {folder("absent1"), folder("absent2"), "Error: Folder 1 does not exist: " + folder("absent1") + "\n"},
      {folder("broken"), folder("r2"), "Error: Folder 1 does not exist: " + folder("broken") + "\n"},
      {folder("r1"), folder("absent2"), "Error: Folder 2 does not exist: " + folder("absent2") + "\n"},
  };
  for (const auto& [folder_1, folder_2, out] : cases) {
    const auto run = run_program({folder_1, folder_2});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(Replicas, ProgramReportsAComparisonFailureOnStandardOutputAndItsTraceOnStandardError) {
  // A plain file exists, so it passes the folder check and fails later during comparison; the
  // trace on standard error names compare_replicas.
  const auto plain = temp_.write("plain", "").string();
  const auto run = run_program({plain, folder("r2")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "Error during comparison: [Errno 20] Not a directory: '" + plain + "'\n");
  EXPECT_EQ(run.err, "Failure in compare_replicas:\nOSError: [Errno 20] Not a directory: '" + plain + "'\n");
}

// A report that cannot be written is a failed comparison, never a result:
// status 2, with the trace on standard error (the error line is lost with
// the report).
TEST_F(Replicas, ProgramEndsWithTwoWhenTheReportCannotBeWritten) {
  struct Case {
    const char* name;
    // Points standard output of the program about to start elsewhere.
    std::function<void()> redirect;
    std::string reason;
  };
  // Each case breaks writes differently: /dev/full fails every write with ENOSPC, a closed
  // descriptor gives EBADF, and a pipe whose read end is closed gives EPIPE.
  const Case cases[] = {
      {"a full disk", [] { ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO); }, "[Errno 28] No space left on device"},
      {"a closed standard output", [] { ::close(STDOUT_FILENO); }, "[Errno 9] Bad file descriptor"},
      {"a reader that went away",
       [] {
         int ends[2];
         if (::pipe(ends) != 0) ::_exit(125);
         ::close(ends[0]);
         ::dup2(ends[1], STDOUT_FILENO);
       },
       "[Errno 32] Broken pipe"},
  };
  const std::string program = qv_test::bin_path("replica_diff").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the identical pair and the differing pair run, so a lost report ends with 2 whatever
    // status the comparison alone would give.
    for (const std::string& folder_2 : {folder("r1"), folder("r2")}) {
      // The redirect runs after the fork, so only the child's standard output changes before execl
      // replaces the child; 127 is returned only if execl fails.
      const auto run = qv_test::run_in_child([&] {
        c.redirect();
        ::execl(program.c_str(), program.c_str(), folder("r1").c_str(), folder_2.c_str(), nullptr);
        return 127;
      });
      // The error line would go to the broken standard output, so only standard error is checked.
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.err, "Failure in print_report:\nOSError: " + c.reason + "\n");
    }
  }
}

// The program reads no secret, yet runs among them: with every secret
// variable set, neither a report nor a failure shows one (run_program
// searches both streams).
TEST_F(Replicas, ProgramShowsNoSecretOfItsEnvironment) {
  const auto plain = temp_.write("plain", "").string();
  // The cases reach status 1 with a report, and status 2 through a comparison failure, a missing
  // folder and a missing argument, so each output path runs with the canaries set.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{folder("r1"), folder("r2")}, 1},
      {{plain, folder("r2")}, 2},
      {{folder("r1"), folder("absent")}, 2},
      {{folder("r1")}, 2},
  };
  for (const auto& c : cases) {
    qv_test::ProgramRun run;
    run.args = c.args;
    run.args.insert(run.args.begin(), qv_test::bin_path("replica_diff").string());
    run.env = qv_test::current_env();
    // Each canary replaces any variable of the same name in the copied environment.
    for (auto& [name, value] : qv_test::canary_environment()) run.env[name] = value;
    EXPECT_EQ(qv_test::run_program(run).status, c.status);
  }
}

// main returns the status with an optional report instead of ending the process, so three runs
// share this test, and a missing folder gives status 2 with no report.
TEST_F(Replicas, MainReturnsTheStatusAndTheReportWithoutEndingTheProcess) {
  std::string out;
  auto [status, report] = run_main({folder("r1"), folder("r2"), "2021-09-02"}, out);
  EXPECT_EQ(status, 1);
  ASSERT_TRUE(report.has_value());
  // With only a start date, r1 keeps its second- and third-day files, 2 in all, and only the
  // second-day pair differs.
  EXPECT_EQ(report->total_files_1, 2u);  // the single date is the start of the range
  EXPECT_EQ(report->different_files.size(), 1u);
  EXPECT_NE(out.find("\nDate Range: 2021-09-02 to any\n"), std::string::npos);

  std::tie(status, report) = run_main({folder("r1"), folder("r1")}, out);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->identical_files, 3u);

  std::tie(status, report) = run_main({folder("absent"), folder("r1")}, out);
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(report.has_value());
}

// Folders 100 deep under a limit of 128 open files: deeper than half the
// limit, so two walks that kept a folder open per level would run out.
TEST(ReplicaDiffProgram, DeepTreeUnderALowOpenFileLimitGivesTheSameReportOnOneCoreAndOnAll) {
  const qv_test::TempDir temp;
  std::string deep;
  for (int level = 0; level < 100; ++level) deep += "d/";
  temp.write("r1/" + deep + "a-20210901.csv", "same\n");
  temp.write("r2/" + deep + "a-20210901.csv", "same\n");
  temp.write("r1/" + deep + "a-20210902.csv", "old\n");
  temp.write("r2/" + deep + "a-20210902.csv", "newer\n");
  temp.write("r1/" + deep + "a-20210903.csv", "gone\n");
  // prlimit runs the program with at most 128 open files. When cores is given, it is a command
  // placed between prlimit and the program, such as taskset pinning the run to one core.
  const auto run = [&](std::vector<std::string> cores) {
    qv_test::ProgramRun program;
    program.args = {"/usr/bin/prlimit", "--nofile=128", "--"};
    program.args.insert(program.args.end(), cores.begin(), cores.end());
    program.args.insert(program.args.end(), {qv_test::bin_path("replica_diff").string(), (temp.path() / "r1").string(),
                                             (temp.path() / "r2").string()});
    program.env = qv_test::current_env();
    return qv_test::run_program(program);
  };
  // r2 lacks the third-day file, so the summary names two kinds and nothing is only in Folder 2.
  const auto on_all = run({});
  EXPECT_EQ(on_all.status, 1);
  EXPECT_EQ(on_all.err, "");
  // Names in the only-in lists print whole, here 214 characters (200 for the folders, 14 for the
  // file), unlike the shortened table names.
  EXPECT_NE(on_all.out.find("\n  " + deep + "a-20210903.csv (5 B)\n"), std::string::npos)
      << on_all.out;
  EXPECT_TRUE(on_all.out.ends_with("  ✗ Found 2 difference(s):\n    - 1 file(s) only in Folder 1\n"
                                   "    - 1 file(s) with size differences\n\n"))
      << on_all.out;
  // Pinned to core 0, the output must match the all-core run exactly, so report order may not
  // depend on how many cores do the work.
  const auto on_one = run({"/usr/bin/taskset", "-c", "0"});
  EXPECT_EQ(on_one.status, 1);
  EXPECT_EQ(on_one.out, on_all.out);
  EXPECT_EQ(on_one.err, "");
}

TEST(ReplicaDiffProgram, InterruptPrintsTheCancelLineAndEndsWithStatusOne) {
  // Enough differences that the report fills the pipe: the program is then
  // blocked in the middle of its report when the interrupt comes.
  qv_test::TempDir temp;
  // Each report line is 226 bytes (two spaces, a 217-character name, " (1 B)" and a newline), so
  // 400 of them make 90400 bytes, more than a 64 KiB pipe holds. Because r2 stays empty, every
  // file is only in Folder 1.
  for (int i = 0; i < 400; ++i) temp.write(fmt::format("r1/{:03}-{}-20210901.csv", i, std::string(200, 'x')), "1");
  fs::create_directory(temp.path() / "r2");
  const auto program = qv_test::bin_path("replica_diff");
  const std::array<std::string, 3> args{program.string(), (temp.path() / "r1").string(),
                                        (temp.path() / "r2").string()};

  // Forked by hand because the test needs the child's pid to signal and the read end of its output
  // pipe to watch.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, standard output becomes the pipe's write end and the unused read end is closed
  // before exec.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(args[0].c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // A line that does not fit whole blocks its writer, so the pipe counts as
  // full once less than one atomic write's room is left.
  const int full = ::fcntl(out[0], F_GETPIPE_SZ) - PIPE_BUF;
  int pending = 0;
  int raw = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 10 ms until one of four things happens: the pipe holds more than full bytes, the
  // child ends, FIONREAD fails, or 60 seconds pass. With a 65536-byte pipe and a PIPE_BUF of 4096,
  // full is 61440.
  while (!ended && ::ioctl(out[0], FIONREAD, &pending) == 0 && pending <= full &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // WNOHANG reaps the child only if it has already ended, in which case no interrupt is sent.
    ended = ::waitpid(pid, &raw, WNOHANG) == pid;
  }
  // SIGINT goes only to a child not yet reaped, since a reaped pid may have been reused.
  if (!ended) ::kill(pid, SIGINT);
  std::string text;
  std::array<char, 65536> buffer;
  // Draining to end of file unblocks the child so it can write the cancel line and exit. Waiting
  // before reading could hang, with the child stuck on the full pipe.
  for (ssize_t got; (got = ::read(out[0], buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), got);
  ::close(out[0]);
  if (!ended) ::waitpid(pid, &raw, 0);

  // The child must exit by itself with status 1 rather than die from the signal.
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  // The report had begun, the output ends with the cancel line, and neither a comparison error nor
  // the summary was printed.
  EXPECT_TRUE(text.starts_with("\n" + std::string(80, '=') + "\nREPLICA COMPARISON REPORT\n"));
  EXPECT_TRUE(text.ends_with("\nKeyboardInterrupt: Operation cancelled by user.\n"));
  EXPECT_EQ(text.find("Error during comparison"), std::string::npos);
  EXPECT_EQ(text.find("SUMMARY"), std::string::npos);
}

}  // namespace
