/*
 * Checks the replica gap check in three parts: reading a day from a name that ends in
 * "-YYYYMMDD.csv", listing one folder's entries to find the days of a closed range that no entry
 * name covers, and walking a tree to map each folder with dated files to its missing days, keyed
 * by its path relative to the root. Results are turned into text by days_text and describe, so one
 * string comparison checks both order and content. Checks that need an unlistable folder run in a
 * forked child that first drops root, because root lists any folder whatever its mode.
 */
#include "quarn_vorare/profile_logs/replicas/replica_gap_check.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <iostream>
#include <string>
#include <vector>

#include "quarn_vorare/profile_logs/replicas/replica_fixtures.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "support/support.hpp"

namespace qv = quarn_vorare::profile_logs::replicas;
namespace fs = std::filesystem;
using quarn_vorare::util::Date;
using qv_test::replicas::day;

namespace {

// Joins ISO dates with single spaces and no trailing space, so an empty vector gives "" and an
// empty range can be checked against "".
std::string days_text(const std::vector<Date>& days) {
  std::string text;
  for (const auto& each : days) text += (text.empty() ? "" : " ") + each.isoformat();
  return text;
}

// One line per reported folder: "key: day day ...".
std::string describe(const qv::MissingDays& result) {
  std::string text;
  // Lines follow the order in which the map yields its keys, so an expected text must list the
  // folders in that order.
  for (const auto& [key, days] : result) text += key + ": " + days_text(days) + "\n";
  return text;
}

// SEP_1 to SEP_3 is a three-day range; passing them swapped gives a range with no days.
const Date SEP_1 = day(2021, 9, 1);
const Date SEP_3 = day(2021, 9, 3);

TEST(ExtractDateFromFilename, ReadsTheDayOnlyFromTheNameEnding) {
  struct Case {
    std::string name;
    std::optional<Date> expected;
  };
  // Taken together, the cases show that only the last "-" plus eight digits plus lowercase ".csv"
  // counts, and it must end the name or be followed by a single newline. A newline earlier in the
  // name rejects it, a carriage return does not, and the day must exist in the calendar: year
  // 0000, month 13, day 00 and 29 February in 1900 or 2023 all give nullopt.
  const Case cases[] = {
      {"x-20210915.csv", day(2021, 9, 15)},
      {"-20210915.csv", day(2021, 9, 15)},
      {"VRM9876543210-A-20210915.csv", day(2021, 9, 15)},
      {"a-20210101.csv-20210916.csv", day(2021, 9, 16)},
      {"a\rb-20210915.csv", day(2021, 9, 15)},
      {"x-20210915.csv\n", day(2021, 9, 15)},
      {"x-20210915.csv\n\n", std::nullopt},
      {"a\nx-20210915.csv", std::nullopt},
      {"x-20210915.CSV", std::nullopt},
      {"x_20210915.csv", std::nullopt},
      {"20210915.csv", std::nullopt},
      {"x-2021091.csv", std::nullopt},
      {"x-202109150.csv", std::nullopt},
      {"x-2021-0915.csv", std::nullopt},
      {"x-20210915.csv.bak", std::nullopt},
      {"x-20210230.csv", std::nullopt},
      {"x-20211301.csv", std::nullopt},
      {"x-20210001.csv", std::nullopt},
      {"x-20210900.csv", std::nullopt},
      {"x-00000101.csv", std::nullopt},
      {"x-00010101.csv", day(1, 1, 1)},
      {"x-20240229.csv", day(2024, 2, 29)},
      {"x-20230229.csv", std::nullopt},
      {"x-19000229.csv", std::nullopt},
      {"x-20000229.csv", day(2000, 2, 29)},
  };
  // The name is printed with each failure, because the table alone does not show which row broke.
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(qv::extract_date_from_filename(name), expected) << name;
  }
}

// Long names, as a fuzzer or a damaged listing may hand over; a matcher that
// recursed once per character would overflow the stack on them.
struct LongName {
  std::string name;
  std::optional<Date> expected;
};

// Each case puts a 50,000-character run before or instead of the ending. The run of 50,000 dashes
// still matches, because the last dash starts the ending.
std::vector<LongName> long_names() {
  const std::string filler(50'000, 'x');
  return {
      {filler + "-20210915.csv", day(2021, 9, 15)},
      {filler + "-20210915.csv\n", day(2021, 9, 15)},
      {"\n" + filler + "-20210915.csv", std::nullopt},
      {filler + "-20210915.csv.bak", std::nullopt},
      {filler, std::nullopt},
      {std::string(50'000, '-') + "20210915.csv", day(2021, 9, 15)},
      {std::string(50'000, '\n'), std::nullopt},
  };
}

TEST(ExtractDateFromFilename, ReadsNamesOfFiftyThousandCharacters) {
  for (const auto& [name, expected] : long_names()) {
    // Only the last 20 characters are printed on failure, enough to show the ending without 50,000
    // characters of filler.
    EXPECT_EQ(qv::extract_date_from_filename(name), expected) << name.substr(name.size() - 20);
  }
}

// A worker thread's stack may be small: 64 KiB here.
TEST(ExtractDateFromFilename, ReadsLongNamesOnASmallThreadStack) {
  const auto cases = long_names();
  // The thread reads the cases through a pointer and appends results; the main thread reads them
  // only after pthread_join, so no lock is needed.
  struct Work {
    const std::vector<LongName>* cases;
    std::vector<std::optional<Date>> results;
  } work{&cases, {}};
  // Reserving first keeps push_back from reallocating while the thread is running.
  work.results.reserve(cases.size());
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // The stack size must be set on the attributes before pthread_create; if it is refused, the test
  // stops instead of running on a default stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  auto& work = *static_cast<Work*>(argument);
                  for (const auto& each : *work.cases) work.results.push_back(qv::extract_date_from_filename(each.name));
                  return nullptr;
                },
                &work),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(work.results.size(), cases.size());
  // Results are compared by index, so the thread must have handled the cases in order.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(work.results[i], cases[i].expected) << i;
}

// An absent folder is not an error here: like an empty folder, it misses every day of the range,
// and a start after the end gives no days at all.
TEST(CheckMissingFilesForFolder, MissingOrEmptyFolderMissesEveryDayOfTheRange) {
  qv_test::TempDir temp;
  fs::create_directory(temp.path() / "empty");
  for (const auto& folder : {temp.path() / "absent", temp.path() / "empty"}) {
    EXPECT_EQ(days_text(qv::check_missing_files_for_folder(folder, SEP_1, SEP_3)),
              "2021-09-01 2021-09-02 2021-09-03");
    EXPECT_EQ(days_text(qv::check_missing_files_for_folder(folder, SEP_1, SEP_1)), "2021-09-01");
    EXPECT_EQ(days_text(qv::check_missing_files_for_folder(folder, SEP_3, SEP_1)), "");
  }
}

// Here every direct entry name counts, whatever the entry is. The folder named for 2 September and
// the broken link named for 4 September both cover their days, 31 August lies outside the range,
// and deeper/ is not entered, so of 1 to 5 September only 3 and 5 are missing.
TEST(CheckMissingFilesForFolder, CountsEveryEntryNameButDoesNotLookIntoSubfolders) {
  qv_test::TempDir temp;
  const auto folder = temp.path() / "replica";
  temp.write("replica/m-20210901.csv", "");
  temp.write("replica/m-20210831.csv", "");       // outside the range
  temp.write("replica/notes.txt", "");
  temp.write("replica/deeper/m-20210903.csv", "");  // below a subfolder
  fs::create_directory(folder / "m-20210902.csv");  // a folder named like a day file
  qv_test::replicas::link(folder / "m-20210904.csv", temp.path() / "nowhere");
  EXPECT_EQ(days_text(qv::check_missing_files_for_folder(folder, SEP_1, day(2021, 9, 5))), "2021-09-03 2021-09-05");
}

TEST(CheckMissingFilesForFolder, PathThatCannotBeListedFailsWithTheSystemError) {
  qv_test::TempDir temp;
  const auto file = temp.write("plain-20210901.csv", "");
  // Unlike an absent path, a plain file cannot be listed, so it throws an OSError formatted as
  // "[Errno N] reason: 'path'".
  try {
    qv::check_missing_files_for_folder(file, SEP_1, SEP_3);
    FAIL() << "a plain file was listed";
  } catch (const quarn_vorare::util::OSError& error) {
    EXPECT_EQ(error.message(), "[Errno 20] Not a directory: '" + file.string() + "'");
  }

  // The temporary root must be reachable by the unprivileged child; otherwise it would fail on the
  // root instead of on the mode-000 folder.
  qv_test::replicas::open_to_everyone(temp.path());
  const auto locked = temp.path() / "locked";
  temp.write("locked/m-20210901.csv", "");
  qv_test::replicas::lock(locked);
  const auto run = qv_test::run_in_child([&] {
    qv_test::replicas::drop_root_privileges();
    try {
      qv::check_missing_files_for_folder(locked, SEP_1, SEP_3);
    } catch (const quarn_vorare::util::OSError& error) {
      std::cout << error.message();
    }
    return 0;
  });
  EXPECT_EQ(run.out, "[Errno 13] Permission denied: '" + locked.string() + "'");
}

// A tree with one folder for each rule of the walk.
class ReplicaTree : public testing::Test {
 protected:
  // SetUp builds one folder per rule of the walk: the dated root, a complete folder, a folder with
  // only out-of-range days, folders with no valid dated name, and a folder of links.
  void SetUp() override {
    temp_.write("r-20210901.csv", "");  // the root itself is dated: key "."
    temp_.write("notes.txt", "");
    fs::create_directory(root() / "r-20210902.csv");  // a folder: its name gives no day
    for (const char* name : {"m-20210901.csv", "m-20210902.csv", "m-20210903.csv"}) {
      temp_.write(std::string("2024/meter-a/") + name, "");  // complete: not reported
    }
    temp_.write("2024/meter-b/m-20210801.csv", "");  // only days outside the range
    temp_.write("2024/meter-b/m-20211001.csv", "");
    temp_.write("only-notes/notes.txt", "");             // no dated file: not reported
    temp_.write("invalid/m-20210230.csv", "");           // no valid day: not reported
    const auto links = root() / "links";
    // The link to a file and the broken link both count as dated entries, so links/ misses only 1
    // September.
    qv_test::replicas::link(links / "f-20210902.csv", root() / "2024/meter-a/m-20210902.csv");
    qv_test::replicas::link(links / "b-20210903.csv", root() / "nowhere");
    // A link to a folder is neither a file nor entered (meter-b would be
    // reported a second time under links/d-20210901.csv).
    qv_test::replicas::link(links / "d-20210901.csv", root() / "2024/meter-b");
  }

  const fs::path& root() const { return temp_.path(); }

  qv_test::TempDir temp_;
};

// Unlike check_missing_files_for_folder, the walk does not count the folder r-20210902.csv, so the
// root misses both 2 and 3 September. meter-a, only-notes and invalid do not appear at all.
TEST_F(ReplicaTree, ReportsEachDatedFolderMissingDaysUnderItsRelativeKey) {
  EXPECT_EQ(describe(qv::check_missing_files(root(), SEP_1, SEP_3)),
            ".: 2021-09-02 2021-09-03\n"
            "2024/meter-b: 2021-09-01 2021-09-02 2021-09-03\n"
            "links: 2021-09-01\n");
}

// A root given as a link to a folder is followed, and keys are made relative to the link, so the
// result shows "meter-b" without "2024/".
TEST_F(ReplicaTree, RootGivenAsALinkToAFolderIsWalked) {
  const auto root_link = root() / "root-link";
  qv_test::replicas::link(root_link, root() / "2024");
  EXPECT_EQ(describe(qv::check_missing_files(root_link, SEP_1, SEP_3)),
            "meter-b: 2021-09-01 2021-09-02 2021-09-03\n");
}

// With no days in the range, no folder has missing days, so even the dated root is left out and
// the map is empty.
TEST_F(ReplicaTree, EmptyRangeReportsNothing) {
  EXPECT_EQ(describe(qv::check_missing_files(root(), SEP_3, SEP_1)), "");
}

// Where check_missing_files_for_folder throws, the walk gives an empty map: for an absent root, a
// plain file and a broken link alike.
TEST(CheckMissingFiles, RootThatIsMissingOrNoFolderGivesAnEmptyMap) {
  qv_test::TempDir temp;
  const auto file = temp.write("x-20210901.csv", "");
  qv_test::replicas::link(temp.path() / "broken", temp.path() / "nowhere");
  for (const auto& root : {temp.path() / "absent", file, temp.path() / "broken"}) {
    EXPECT_EQ(describe(qv::check_missing_files(root, SEP_1, SEP_3)), "") << root;
  }
}

// A folder that cannot be listed is skipped without an error, together with everything below it,
// so locked/below is never reported. "tree" itself has no dated file and is left out, and a locked
// root gives an empty map.
TEST(CheckMissingFiles, SkipsFoldersItCannotListWithEverythingBelowThem) {
  qv_test::TempDir temp;
  qv_test::replicas::open_to_everyone(temp.path());
  temp.write("tree/open/m-20210901.csv", "");
  temp.write("tree/locked/m-20210902.csv", "");
  temp.write("tree/locked/below/m-20210903.csv", "");
  temp.write("locked-root/m-20210901.csv", "");
  qv_test::replicas::lock(temp.path() / "tree/locked");
  qv_test::replicas::lock(temp.path() / "locked-root");
  const auto run = qv_test::run_in_child([&] {
    qv_test::replicas::drop_root_privileges();
    std::cout << describe(qv::check_missing_files(temp.path() / "tree", SEP_1, SEP_3)) << "--\n"
              << describe(qv::check_missing_files(temp.path() / "locked-root", SEP_1, SEP_3));
    return 0;
  });
  // stderr is printed on failure, so a crash in the child shows its cause.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "open: 2021-09-02 2021-09-03\n--\n");
}

}  // namespace
