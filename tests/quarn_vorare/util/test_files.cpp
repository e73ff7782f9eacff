#include "quarn_vorare/util/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_vorare/util/errors.hpp"
#include "support/support.hpp"

namespace quarn_vorare::util {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOld = "old content, longer than the full disk lets a file grow\n";
constexpr const char* kNew = "new content, also longer than the full disk lets a file grow\n";

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Sets the process's umask while it lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(ReplaceFile, NewFileHoldsTheContentWithTheModeTheUmaskGives) {
  const ScopedUmask mask(027);
  const qv_test::TempDir dir;
  const fs::path path = dir.path() / "day.csv";
  replace_file(path.string(), kNew);
  EXPECT_EQ(qv_test::read_file(path), kNew);
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"day.csv"});
}

TEST(ReplaceFile, RewriteKeepsThePermissionBitsOfTheFileItReplaces) {
  const ScopedUmask mask(022);
  struct Case {
    mode_t old_mode;
    mode_t new_mode;
  };
  const Case cases[] = {
      {0600, 0600}, {0640, 0640}, {0444, 0444}, {0751, 0751},
      // Set-id and sticky bits stay with the old file.
      {04755, 0755}, {02770, 0770}, {01666, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_mode);
    const qv_test::TempDir dir;
    const fs::path path = dir.write("day.csv", kOld);
    ASSERT_EQ(::chmod(path.c_str(), c.old_mode), 0);
    replace_file(path.string(), kNew);
    EXPECT_EQ(qv_test::read_file(path), kNew);
    EXPECT_EQ(mode_of(path), c.new_mode);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"day.csv"});
  }
}

TEST(ReplaceFile, SymbolicLinkIsReplacedByAFileWithItsTargetsPermissionBits) {
  const qv_test::TempDir dir;
  const fs::path target = dir.write("elsewhere/day.csv", kOld);
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  const fs::path link = dir.path() / "day.csv";
  fs::create_symlink(target, link);
  replace_file(link.string(), kNew);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(qv_test::read_file(link), kNew);
  EXPECT_EQ(mode_of(link), 0604u);
  EXPECT_EQ(qv_test::read_file(target), kOld);
}

// A failure while the staged file is made or written leaves the old file as
// it was and nothing else in the folder.
TEST(ReplaceFile, FailureNamesTheFileAndLeavesTheOldOneAndNoStagedFile) {
  for (const qv_test::FileFault& fault : qv_test::file_faults()) {
    SCOPED_TRACE(fault.name);
    const qv_test::TempDir dir;
    const fs::path folder = dir.path() / "out";
    const fs::path path = dir.write("out/day.csv", kOld);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    try {
      fault.around(folder, [&] { replace_file(path.string(), kNew); });
      ADD_FAILURE() << "the file was replaced";
    } catch (const OSError& error) {
      EXPECT_EQ(error.message(), fault.reason + ": '" + path.string() + "'");
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"day.csv"});
    EXPECT_EQ(qv_test::read_file(path), kOld);
    EXPECT_EQ(mode_of(path), 0640u);
  }
}

// The last step fails: the staged file is whole, but cannot take the name.
TEST(ReplaceFile, FolderAtTheFilesNameFailsTheRenameAndLeavesNoStagedFile) {
  const qv_test::TempDir dir;
  const fs::path path = dir.path() / "day.csv";
  fs::create_directory(path);
  try {
    replace_file(path.string(), kNew);
    ADD_FAILURE() << "the folder was replaced";
  } catch (const OSError& error) {
    EXPECT_EQ(error.message(), "[Errno 21] Is a directory: '" + path.string() + "'");
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"day.csv"});
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(fs::is_empty(path));
}

}  // namespace
}  // namespace quarn_vorare::util
