#include "quarn_vorare/profile_logs/replicas/replica_compare_utils.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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

// Two replicas whose day files lie many folders down, compared under a low
// limit of open files, as the unprivileged user, on one core or on all.
class DeepReplicas : public testing::Test {
 protected:
  static constexpr rlim_t OPEN_FILES = 128;

  void TearDown() override { remove_trees(); }

  // Paths deeper than the system takes in one call: rm walks folder by
  // folder.
  void remove_trees() const {
    for (const char* side : {"r1", "r2"}) {
      qv_test::ProgramRun remove;
      remove.args = {"/bin/rm", "-rf", (temp_.path() / side).string()};
      EXPECT_EQ(qv_test::run_program(remove).status, 0);
    }
  }

  // `depth` folders named `name` in each replica, the day files at the
  // bottom and one of folder 2's halfway down; made in a child that goes
  // down folder by folder, since the whole path may be too long for one
  // call. Returns the report the comparison should give.
  std::string build(int depth, const std::string& name) const {
    const auto run = qv_test::run_in_child([&] {
      for (const char* side : {"r1", "r2"}) {
        if (::chdir(temp_.path().c_str()) != 0 || ::mkdir(side, 0755) != 0 || ::chdir(side) != 0) return 1;
        for (int level = 0; level < depth; ++level) {
          if (level == depth / 2 && side[1] == '2') std::ofstream("mid-20210904.csv") << "middle\n";
          if (::mkdir(name.c_str(), 0755) != 0 || ::chdir(name.c_str()) != 0) return 2;
        }
        for (int i = 0; i < 10; ++i) std::ofstream(fmt::format("same{}-20210901.csv", i)) << "row " << i << "\n";
        std::ofstream("differ-20210902.csv") << (side[1] == '1' ? "abc\n" : "abd\n");
        if (side[1] == '1') std::ofstream("only-20210903.csv") << "one\n";
      }
      return 0;
    });
    EXPECT_EQ(run.status, 0);
    std::string half, full;
    for (int level = 0; level < depth; ++level) (level < depth / 2 ? half : full) += name + "/";
    full = half + full;
    return "totals 12 12 identical 10\n1 " + full + "only-20210903.csv 4\n2 " + half + "mid-20210904.csv 7\nd " + full +
           "differ-20210902.csv 4 4 0\n";
  }

  std::string compare_in_child(bool one_core) const {
    const auto run = qv_test::run_in_child([&] {
      qv_test::replicas::drop_root_privileges();
      const rlimit open_files{OPEN_FILES, OPEN_FILES};
      if (::setrlimit(RLIMIT_NOFILE, &open_files) != 0) return 3;
      if (one_core) {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        CPU_SET(sched_getcpu(), &cores);
        if (::sched_setaffinity(0, sizeof cores, &cores) != 0) return 3;
      }
      try {
        std::cout << describe(qv::compare_replicas(temp_.path() / "r1", temp_.path() / "r2", std::nullopt, std::nullopt));
      } catch (const quarn_vorare::util::OSError& error) {
        std::cout << error.message() << "\n";
      }
      return 0;
    });
    EXPECT_EQ(run.status, 0);
    return run.out;
  }

  qv_test::TempDir temp_;
};

// Deeper than half the limit (two walks at once would exceed it), deeper
// than the whole limit, and paths longer than the system takes in one call.
TEST_F(DeepReplicas, ReportIsTheSameOnOneCoreAndOnAllWhateverTheDepth) {
  struct Case {
    int depth;
    std::string name;
  };
  const Case cases[] = {{100, "d"}, {300, "d"}, {90, std::string(50, 'n')}};
  qv_test::replicas::open_to_everyone(temp_.path());
  cpu_set_t cores;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
  EXPECT_GT(CPU_COUNT(&cores), 1) << "the walks and the workers run in parallel only on several cores";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string expected = build(c.depth, c.name);
    EXPECT_EQ(compare_in_child(true), expected);
    EXPECT_EQ(compare_in_child(false), expected);
    remove_trees();
  }
}

}  // namespace
