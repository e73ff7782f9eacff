#include "quarn_vorare/profile_logs/replicas/replica_compare_utils.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <iostream>
#include <map>
#include <vector>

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

// The two folders may be walked at the same time; the failure reported is
// still the one met first when folder 1 is walked before folder 2.
TEST(CompareReplicas, FailureOfFolderOneComesBeforeThatOfFolderTwo) {
  qv_test::TempDir temp;
  qv_test::replicas::open_to_everyone(temp.path());
  const auto plain = temp.write("plain", "");
  temp.write("r1/locked/a-20210901.csv", "1");
  temp.write("r2/a-20210901.csv", "1");
  qv_test::replicas::lock(temp.path() / "r1/locked");

  const auto run = qv_test::run_in_child([&] {
    qv_test::replicas::drop_root_privileges();
    for (const auto& [folder_1, folder_2] : {std::pair{temp.path() / "r1", plain}, std::pair{plain, temp.path() / "r1"},
                                             std::pair{temp.path() / "r2", temp.path() / "r1"}}) {
      try {
        qv::compare_replicas(folder_1, folder_2, std::nullopt, std::nullopt);
        std::cout << "compared\n";
      } catch (const quarn_vorare::util::OSError& error) {
        std::cout << error.message() << "\n";
      }
    }
    return 0;
  });
  const std::string locked = "[Errno 13] Permission denied: '" + (temp.path() / "r1/locked").string() + "'\n";
  EXPECT_EQ(run.out, locked + "[Errno 20] Not a directory: '" + plain.string() + "'\n" + locked);
}

// Many more pairs than any pool has workers, spread over folders, with
// differences of both kinds and files on one side only among them.
class ManyPairs : public testing::Test {
 protected:
  static constexpr int FILES = 600;

  void SetUp() override {
    qv_test::replicas::open_to_everyone(temp_.path());
    for (int i = 0; i < FILES; ++i) {
      const auto path = fmt::format("m{}/f{:04}-20210901.csv", i % 7, i);
      // Some files span blocks; one in three is empty.
      const std::string content = i % 120 == 0 ? LONG + std::to_string(i) : i % 3 == 0 ? "" : fmt::format("row {}\n", i);
      std::string other = content;
      if (i % 10 == 3) other = content.empty() ? "x" : content.substr(0, content.size() - 1) + "#";
      if (i % 17 == 5) other += "longer";
      if (i % 23 != 7) temp_.write("r2/" + path, other);
      if (i % 29 != 8) temp_.write("r1/" + path, content);
    }
  }

  // The report worked out from the fixture's own rules, in path order.
  std::string expected() const {
    struct Pair {
      std::optional<std::int64_t> size_1, size_2;
      bool same = true;
    };
    std::map<std::string, Pair> pairs;
    for (const char* side : {"r1", "r2"}) {
      for (const auto& entry : fs::recursive_directory_iterator(temp_.path() / side)) {
        if (!entry.is_regular_file()) continue;
        auto& pair = pairs[fs::relative(entry.path(), temp_.path() / side).string()];
        (side[1] == '1' ? pair.size_1 : pair.size_2) = static_cast<std::int64_t>(entry.file_size());
      }
    }
    std::string only_1, only_2, different;
    std::size_t total_1 = 0, total_2 = 0, identical = 0;
    for (const auto& [path, pair] : pairs) {
      total_1 += pair.size_1.has_value();
      total_2 += pair.size_2.has_value();
      if (!pair.size_2) {
        only_1 += fmt::format("1 {} {}\n", path, *pair.size_1);
      } else if (!pair.size_1) {
        only_2 += fmt::format("2 {} {}\n", path, *pair.size_2);
      } else if (*pair.size_1 != *pair.size_2 ||
                 qv_test::read_file(folder_1() / path) != qv_test::read_file(folder_2() / path)) {
        different += fmt::format("d {} {} {} {}\n", path, *pair.size_1, *pair.size_2, *pair.size_2 - *pair.size_1);
      } else {
        ++identical;
      }
    }
    return fmt::format("totals {} {} identical {}\n", total_1, total_2, identical) + only_1 + only_2 + different;
  }

  fs::path folder_1() const { return temp_.path() / "r1"; }
  fs::path folder_2() const { return temp_.path() / "r2"; }

  // Each comparison's report or failure, one line each, as the unprivileged
  // user, on every core or on one core only (`one_core`).
  std::string compare_in_child(bool one_core, int runs) const {
    const auto run = qv_test::run_in_child([&] {
      qv_test::replicas::drop_root_privileges();
      if (one_core) {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        CPU_SET(sched_getcpu(), &cores);
        if (::sched_setaffinity(0, sizeof cores, &cores) != 0) return 3;
      }
      for (int run = 0; run < runs; ++run) {
        try {
          std::cout << describe(qv::compare_replicas(folder_1(), folder_2(), std::nullopt, std::nullopt));
        } catch (const quarn_vorare::util::OSError& error) {
          std::cout << error.message() << "\n";
        }
      }
      return 0;
    });
    EXPECT_EQ(run.status, 0);
    return run.out;
  }

  std::string repeated(const std::string& text, int runs) const {
    std::string all;
    for (int run = 0; run < runs; ++run) all += text;
    return all;
  }

  qv_test::TempDir temp_;
};

TEST_F(ManyPairs, ReportIsTheOneOfAComparisonInPathOrder) {
  const auto report = expected();
  ASSERT_NE(report.find("\nd "), std::string::npos);
  EXPECT_EQ(describe(qv::compare_replicas(folder_1(), folder_2(), std::nullopt, std::nullopt)), report);
  EXPECT_EQ(compare_in_child(false, 5), repeated(report, 5));
  EXPECT_EQ(compare_in_child(true, 1), report);
}

// Comparing one pair after another, the first unreadable file of equal size
// in path order stops the comparison; an unreadable file whose size differs
// from its copy's is never read and counts as different.
TEST_F(ManyPairs, FailureIsTheFirstInPathOrderWhereverTheWorkersAre) {
  const auto report = expected();
  // In path order: m2/f0107 differs in size; m3/f0500, m5/f0250 and m6/f0251
  // do not.
  const std::string other_size = "m2/f0107-20210901.csv";
  ASSERT_NE(report.find("d " + other_size + " "), std::string::npos);
  const std::vector<fs::path> equal_sized{folder_2() / "m3/f0500-20210901.csv", folder_1() / "m5/f0250-20210901.csv",
                                          folder_1() / "m6/f0251-20210901.csv"};
  fs::permissions(folder_2() / other_size, fs::perms::none);
  for (const auto& locked : equal_sized) fs::permissions(locked, fs::perms::none);
  const std::string failure = "[Errno 13] Permission denied: '" + equal_sized[0].string() + "'\n";
  EXPECT_EQ(compare_in_child(false, 20), repeated(failure, 20));
  EXPECT_EQ(compare_in_child(true, 1), failure);

  // The others readable again: the unreadable file of another size is
  // reported as different, not as a failure.
  for (const auto& opened : equal_sized) fs::permissions(opened, fs::perms::owner_read | fs::perms::others_read);
  EXPECT_EQ(compare_in_child(false, 3), repeated(report, 3));
}

}  // namespace
