#include "quarn_vorare/util/files.hpp"

#include <grp.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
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

// By default a link is written through, as a plain write would; a caller
// whose folder nobody else may write asks for it to be replaced instead.
TEST(ReplaceFile, SymbolicLinkIsWrittenThroughUnlessToldToReplaceIt) {
  const qv_test::TempDir dir;
  const fs::path target = dir.write("elsewhere/day.csv", kOld);
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  const fs::path link = dir.path() / "day.csv";
  fs::create_symlink(target, link);

  replace_file(link.string(), kNew);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(qv_test::read_file(target), kNew);
  EXPECT_EQ(mode_of(target), 0604u);

  dir.write("elsewhere/day.csv", kOld);
  replace_file(link.string(), kNew, AtLink::Replace);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(qv_test::read_file(link), kNew);
  EXPECT_EQ(mode_of(link), 0604u);
  EXPECT_EQ(qv_test::read_file(target), kOld);
}

// Reads a named pipe to its end in another process while it lives.
class PipeReader {
 public:
  explicit PipeReader(const fs::path& pipe) {
    cat_.args = {"/bin/cat", pipe.string()};
    cat_.timeout_seconds = 20;
    reader_ = std::jthread([this] { read_ = qv_test::run_program(cat_); });
  }
  // What the reader got, once the writer has closed the pipe.
  qv_test::ChildResult got() {
    reader_.join();
    return read_;
  }

 private:
  qv_test::ProgramRun cat_;
  qv_test::ChildResult read_;
  std::jthread reader_;
};

// Whatever is not an ordinary file is opened and written where it stands,
// as a plain write would: it keeps its kind, and the bytes reach whoever is
// at its other end.
TEST(ReplaceFile, PipeDeviceOrLinkToOneIsWrittenInPlaceAndKeepsItsKind) {
  for (const AtLink at_link : {AtLink::WriteThrough, AtLink::Replace}) {
    SCOPED_TRACE(at_link == AtLink::Replace ? "replace links" : "write through links");
    const qv_test::TempDir dir;
    const fs::path pipe = dir.path() / "day.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    PipeReader reader(pipe);
    replace_file(pipe.string(), kNew, at_link);
    const auto read = reader.got();
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, kNew);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"day.csv"});
  }

  // A terminal: what is written shows on it.
  int terminal = -1, device = -1;
  ASSERT_EQ(::openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
  termios raw {};
  ::tcgetattr(device, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(device, TCSANOW, &raw);
  const std::string device_path = ::ttyname(device);
  replace_file(device_path, kNew);
  std::string shown(std::string_view(kNew).size(), '\0');
  EXPECT_EQ(::read(terminal, shown.data(), shown.size()), static_cast<ssize_t>(shown.size()));
  EXPECT_EQ(shown, kNew);
  EXPECT_TRUE(fs::is_character_file(device_path));
  ::close(device);
  ::close(terminal);

  // A copy of /dev/null, and a link to a pipe.
  const qv_test::TempDir dir;
  const fs::path null = dir.path() / "null";
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << "needs root";
  replace_file(null.string(), kNew);
  struct stat device_status {};
  ASSERT_EQ(::lstat(null.c_str(), &device_status), 0);
  EXPECT_TRUE(S_ISCHR(device_status.st_mode));
  EXPECT_EQ(device_status.st_rdev, ::makedev(1, 3));
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path link = dir.path() / "day.csv";
  fs::create_symlink(pipe, link);
  PipeReader reader(pipe);
  replace_file(link.string(), kNew);
  EXPECT_EQ(reader.got().out, kNew);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"day.csv", "null", "pipe"}));
}

// Its own file, read-only to it, in a folder where it may make files: the
// rename would go through, but a plain write could not open the file.
TEST(ReplaceFile, FileTheProcessMayNotOpenForWritingFailsAndStaysAsItWas) {
  constexpr unsigned kUser = 65534;
  const qv_test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path folder = dir.path() / "out";
  const fs::path path = dir.write("out/day.csv", kOld);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0) << "needs root";
  ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
  const auto run = qv_test::run_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) return 126;
    for (const AtLink at_link : {AtLink::WriteThrough, AtLink::Replace}) {
      try {
        replace_file(path.string(), kNew, at_link);
        std::puts("replaced");
      } catch (const OSError& error) {
        std::puts(error.message().c_str());
      }
    }
    return 0;
  });
  EXPECT_EQ(run.status, 0);
  const std::string refused = "[Errno 13] Permission denied: '" + path.string() + "'\n";
  EXPECT_EQ(run.out, refused + refused);
  EXPECT_EQ(qv_test::read_file(path), kOld);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"day.csv"});
}

// The staged file's name is short whatever the target's, so a target of
// the longest name a folder takes is still made and rewritten.
TEST(ReplaceFile, TargetOfTheLongestNameIsWrittenAndRewritten) {
  const qv_test::TempDir dir;
  const std::string name = std::string(251, 'n') + ".csv";
  const fs::path path = dir.path() / name;
  replace_file(path.string(), kOld);
  replace_file(path.string(), kNew);
  EXPECT_EQ(qv_test::read_file(path), kNew);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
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
