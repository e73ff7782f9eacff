#include "quarn_vorare/profile_logs/replicas/replica_compare_utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>

#include <fmt/format.h>

#include "quarn_vorare/profile_logs/replicas/replica_fixtures.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "support/support.hpp"

namespace qv = quarn_vorare::profile_logs::replicas;
namespace fs = std::filesystem;
using qv_test::replicas::day;

namespace {

std::string describe(const qv::ComparisonReport& report) {
  auto text = fmt::format("totals {} {} identical {}\n", report.total_files_1, report.total_files_2,
                          report.identical_files);
  for (const auto& entry : report.only_in_folder_1) text += fmt::format("1 {} {}\n", entry.relative_path, entry.size);
  for (const auto& entry : report.only_in_folder_2) text += fmt::format("2 {} {}\n", entry.relative_path, entry.size);
  for (const auto& entry : report.different_files) {
    text += fmt::format("d {} {} {} {}\n", entry.relative_path, entry.size_1, entry.size_2, entry.size_diff);
  }
  return text;
}

// Blocks are 1 MiB: the long files span three of them and differ (or not)
// only in their very last byte.
const std::string LONG = std::string((2 << 20) + 10, 'x');

class TwoReplicas : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* side : {"r1/", "r2/"}) {
      const std::string folder = side;
      temp_.write(folder + "m1/a-20210901.csv", "same\n");
      temp_.write(folder + "m1/long-20210901.csv", LONG);
      temp_.write(folder + "m1/a-20210906.csv", "linked\n");
    }
    temp_.write("r1/m1/a-20210902.csv", "abc\n");  // same size, other content
    temp_.write("r2/m1/a-20210902.csv", "abd\n");
    temp_.write("r1/m1/a-20210903.csv", std::string(250, 'a'));  // folder 2's copy smaller
    temp_.write("r2/m1/a-20210903.csv", std::string(100, 'a'));
    temp_.write("r1/m1/longer-20210903.csv", LONG);
    temp_.write("r2/m1/longer-20210903.csv", LONG.substr(0, LONG.size() - 1) + "y");
    temp_.write("r1/a-20210904.csv", "only one\n");
    temp_.write("r2/m2/a-20210905.csv", "only two\n");
    temp_.write("r1/notes.txt", "not a day file\n");
    temp_.write("r2/m1/a-20210230.csv", "no real day\n");
    // Folder 2 holds the same day file as a link to a copy elsewhere.
    fs::remove(folder_2() / "m1/a-20210906.csv");
    temp_.write("elsewhere/a-20210906.csv", "linked\n");
    qv_test::replicas::link(folder_2() / "m1/a-20210906.csv", temp_.path() / "elsewhere/a-20210906.csv");
    // Neither a link to a folder nor a broken link nor a fifo is a day file.
    qv_test::replicas::link(folder_1() / "m3", folder_1() / "m1");
    qv_test::replicas::link(folder_1() / "b-20210907.csv", temp_.path() / "nowhere");
    ::mkfifo((folder_1() / "p-20210908.csv").c_str(), 0644);
  }

  fs::path folder_1() const { return temp_.path() / "r1"; }
  fs::path folder_2() const { return temp_.path() / "r2"; }

  qv_test::TempDir temp_;
};

TEST_F(TwoReplicas, SortsDayFilesIntoOnlyInOneDifferentAndIdentical) {
  EXPECT_EQ(describe(qv::compare_replicas(folder_1(), folder_2(), std::nullopt, std::nullopt)),
            "totals 7 7 identical 3\n"
            "1 a-20210904.csv 9\n"
            "2 m2/a-20210905.csv 9\n"
            "d m1/a-20210902.csv 4 4 0\n"
            "d m1/a-20210903.csv 250 100 -150\n"
            "d m1/longer-20210903.csv 2097162 2097162 0\n");
}

TEST_F(TwoReplicas, DayRangeKeepsOnlyTheFilesOfItsDays) {
  struct Case {
    std::optional<quarn_vorare::util::Date> start_date, end_date;
    std::string expected;
  };
  const Case cases[] = {
      {day(2021, 9, 2), day(2021, 9, 3),
       "totals 3 3 identical 0\n"
       "d m1/a-20210902.csv 4 4 0\n"
       "d m1/a-20210903.csv 250 100 -150\n"
       "d m1/longer-20210903.csv 2097162 2097162 0\n"},
      {day(2021, 9, 4), std::nullopt,
       "totals 2 2 identical 1\n"
       "1 a-20210904.csv 9\n"
       "2 m2/a-20210905.csv 9\n"},
      {std::nullopt, day(2021, 9, 1), "totals 2 2 identical 2\n"},
      {day(2021, 9, 3), day(2021, 9, 2), "totals 0 0 identical 0\n"},
  };
  for (const auto& [start_date, end_date, expected] : cases) {
    EXPECT_EQ(describe(qv::compare_replicas(folder_1(), folder_2(), start_date, end_date)), expected);
  }
}

TEST(CompareReplicas, FolderOrFileThatCannotBeReadFailsInsteadOfBeingLeftOut) {
  qv_test::TempDir temp;
  qv_test::replicas::open_to_everyone(temp.path());
  const auto plain = temp.write("plain", "");
  temp.write("r1/locked/a-20210901.csv", "1");
  temp.write("r2/a-20210901.csv", "1");
  temp.write("r3/a-20210901.csv", "2");
  const auto unreadable_file = temp.write("r4/a-20210901.csv", "2");
  qv_test::replicas::lock(temp.path() / "r1/locked");
  fs::permissions(unreadable_file, fs::perms::none);

  const auto run = qv_test::run_in_child([&] {
    qv_test::replicas::drop_root_privileges();
    for (const auto& [folder_1, folder_2] : {std::pair{plain, temp.path() / "r2"},
                                             std::pair{temp.path() / "r1", temp.path() / "r2"},
                                             std::pair{temp.path() / "r3", temp.path() / "r4"}}) {
      try {
        qv::compare_replicas(folder_1, folder_2, std::nullopt, std::nullopt);
        std::cout << "compared\n";
      } catch (const quarn_vorare::util::OSError& error) {
        std::cout << error.message() << "\n";
      }
    }
    return 0;
  });
  EXPECT_EQ(run.out, "[Errno 20] Not a directory: '" + plain.string() + "'\n" +
                         "[Errno 13] Permission denied: '" + (temp.path() / "r1/locked").string() + "'\n" +
                         "[Errno 13] Permission denied: '" + unreadable_file.string() + "'\n");
}

}  // namespace
