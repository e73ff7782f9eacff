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
#include <fstream>
#include <functional>
#include <optional>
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

constexpr std::string_view kOld = "old content, longer than the full disk lets a file grow\n";
constexpr std::string_view kNew = "new content, also longer than the full disk lets a file grow\n";
constexpr unsigned kRoot = 0;
constexpr unsigned kUser = 65534;
constexpr unsigned kOtherUser = 65533;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct stat status_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Sets the process's umask while it lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// A file made for a case, owned by `owner`, with this mode.
fs::path make_file(const fs::path& path, unsigned owner, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << kOld;
  EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << "needs root";
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

fs::path make_folder(const fs::path& path, unsigned owner, mode_t mode) {
  fs::create_directories(path);
  EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << "needs root";
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

struct Writer {
  unsigned user = kRoot;
  AtLink at_link = AtLink::WriteThrough;
  // Bytes a file may grow to, as on a disk that fills up.
  std::optional<unsigned long> disk_space{};
};

// Runs write_file in a child process as the writer: "written", or the
// message of its failure.
std::string write_as(const Writer& writer, const fs::path& path) {
  const auto run = qv_test::run_in_child([&] {
    if (writer.user != kRoot && (::setgroups(0, nullptr) != 0 || ::setgid(writer.user) != 0 ||
                                 ::setuid(writer.user) != 0)) {
      return 126;
    }
    std::optional<qv_test::FileSizeLimit> full;
    if (writer.disk_space) full.emplace(*writer.disk_space);
    try {
      write_file(path.string(), kNew, writer.at_link);
      std::fputs("written", stdout);
    } catch (const OSError& error) {
      std::fputs(error.message().c_str(), stdout);
    }
    return 0;
  });
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

class WriteFile : public testing::Test {
 protected:
  void SetUp() override {
    // Lets the unprivileged writers reach the folders made inside.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  }
  qv_test::TempDir dir;
};

TEST_F(WriteFile, NewFileHoldsTheContentWithTheModeTheUmaskGives) {
  const ScopedUmask mask(027);
  const fs::path path = dir.path() / "day.csv";
  write_file(path.string(), kNew);
  EXPECT_EQ(qv_test::read_file(path), kNew);
  EXPECT_EQ(status_of(path).st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"day.csv"});
}

// A rewrite is what `cat > file` does: the file stays the same file, with its
// owner, mode and hard links, whoever writes it and whatever the folder lets
// the writer do, and the folder gains nothing.
TEST_F(WriteFile, RewriteKeepsTheFileItsOwnerAndItsLinksWhereAPlainWriteCould) {
  struct Case {
    const char* name;
    Writer writer;
    // Makes the file in `folder` and returns its path.
    std::function<fs::path(const fs::path& folder)> make;
  };
  const Case cases[] = {
      {"its owner's writable file in a folder the owner may not change",
       {.user = kUser},
       [](const fs::path& folder) {
         const fs::path file = make_file(folder / "out" / "day.csv", kUser, 0644);
         make_folder(folder / "out", kUser, 0555);
         return file;
       }},
      {"another user's file with a second hard link, rewritten by root",
       {.user = kRoot},
       [](const fs::path& folder) {
         const fs::path file = make_file(folder / "out" / "day.csv", kUser, 0640);
         fs::create_hard_link(file, folder / "out" / "linked.csv");
         return file;
       }},
      // Owned by the folder's owner, which even a system that guards sticky
      // folders lets others open for writing.
      {"another user's world-writable file in a sticky folder",
       {.user = kOtherUser},
       [](const fs::path& folder) {
         make_folder(folder / "out", kUser, 01777);
         return make_file(folder / "out" / "day.csv", kUser, 0666);
       }},
      {"a file reached through a symbolic link",
       {.user = kRoot},
       [](const fs::path& folder) {
         const fs::path target = make_file(folder / "elsewhere" / "day.csv", kUser, 0604);
         fs::create_directories(folder / "out");
         fs::create_symlink(target, folder / "out" / "day.csv");
         return folder / "out" / "day.csv";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qv_test::TempDir case_dir;
    fs::permissions(case_dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path path = c.make(case_dir.path());
    const fs::path folder = path.parent_path();
    const std::vector<std::string> names = names_in(folder);
    const bool is_link = fs::is_symlink(path);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    EXPECT_EQ(write_as(c.writer, path), "written");

    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(fs::is_symlink(path), is_link);
    EXPECT_EQ(names_in(folder), names);
    // Every name of the file shows the new content.
    for (const std::string& name : names) EXPECT_EQ(qv_test::read_file(folder / name), kNew) << name;
  }
}

// A write that cannot be made fails naming the file and the reason, and
// leaves the file as far as it got: untouched when it could not be opened,
// the bytes written when the disk filled up midway.
TEST_F(WriteFile, FailureNamesTheFileAndLeavesWhatWasWritten) {
  struct Case {
    const char* name;
    Writer writer;
    std::function<fs::path(const fs::path& folder)> make;
    std::string reason;
    // What stands at the path afterwards; nothing when no file does.
    std::optional<std::string> leaves;
  };
  const Case cases[] = {
      {"its owner's read-only file",
       {.user = kUser},
       [](const fs::path& folder) {
         make_folder(folder / "out", kUser, 0755);
         return make_file(folder / "out" / "day.csv", kUser, 0444);
       },
       "[Errno 13] Permission denied", std::string(kOld)},
      {"a new file in a folder the writer may not change",
       {.user = kUser},
       [](const fs::path& folder) { return make_folder(folder / "out", kUser, 0555) / "day.csv"; },
       "[Errno 13] Permission denied", std::nullopt},
      {"a disk that fills up midway",
       {.disk_space = 16},
       [](const fs::path& folder) { return make_file(folder / "out" / "day.csv", kRoot, 0644); },
       "[Errno 27] File too large", std::string(kNew.substr(0, 16))},
      {"a folder at the file's name",
       {},
       [](const fs::path& folder) {
         fs::create_directories(folder / "out" / "day.csv");
         return folder / "out" / "day.csv";
       },
       "[Errno 21] Is a directory", std::nullopt},
      // The cache's own file: nobody may point it elsewhere.
      {"a link where links are refused",
       {.at_link = AtLink::Refuse},
       [](const fs::path& folder) {
         const fs::path target = make_file(folder / "elsewhere" / "day.csv", kRoot, 0644);
         fs::create_directories(folder / "out");
         fs::create_symlink(target, folder / "out" / "day.csv");
         return folder / "out" / "day.csv";
       },
       "[Errno 40] Too many levels of symbolic links", std::string(kOld)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qv_test::TempDir case_dir;
    fs::permissions(case_dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path path = c.make(case_dir.path());
    const std::vector<std::string> names = names_in(path.parent_path());
    const auto kind = fs::symlink_status(path).type();

    EXPECT_EQ(write_as(c.writer, path), c.reason + ": '" + path.string() + "'");

    EXPECT_EQ(names_in(path.parent_path()), names);
    EXPECT_EQ(fs::symlink_status(path).type(), kind);
    if (c.leaves) {
      EXPECT_EQ(qv_test::read_file(path), *c.leaves);
    }
  }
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

// Whatever is not an ordinary file is written where it stands: it keeps its
// kind, and the bytes reach whoever is at its other end.
TEST_F(WriteFile, PipeDeviceOrLinkToOneIsWrittenAndKeepsItsKind) {
  for (const AtLink at_link : {AtLink::WriteThrough, AtLink::Refuse}) {
    SCOPED_TRACE(at_link == AtLink::Refuse ? "links refused" : "links written through");
    const qv_test::TempDir pipe_dir;
    const fs::path pipe = pipe_dir.path() / "day.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    PipeReader reader(pipe);
    write_file(pipe.string(), kNew, at_link);
    const auto read = reader.got();
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, kNew);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
    EXPECT_EQ(names_in(pipe_dir.path()), std::vector<std::string>{"day.csv"});
  }

  // A terminal: what is written shows on it.
  int terminal = -1, device = -1;
  ASSERT_EQ(::openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
  termios raw {};
  ::tcgetattr(device, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(device, TCSANOW, &raw);
  const std::string device_path = ::ttyname(device);
  write_file(device_path, kNew);
  std::string shown(kNew.size(), '\0');
  EXPECT_EQ(::read(terminal, shown.data(), shown.size()), static_cast<ssize_t>(shown.size()));
  EXPECT_EQ(shown, kNew);
  EXPECT_TRUE(fs::is_character_file(device_path));
  ::close(device);
  ::close(terminal);

  // A copy of /dev/null, and a link to a pipe.
  const fs::path null = dir.path() / "null";
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << "needs root";
  write_file(null.string(), kNew);
  EXPECT_TRUE(S_ISCHR(status_of(null).st_mode));
  EXPECT_EQ(status_of(null).st_rdev, ::makedev(1, 3));
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path link = dir.path() / "day.csv";
  fs::create_symlink(pipe, link);
  PipeReader reader(pipe);
  write_file(link.string(), kNew);
  EXPECT_EQ(reader.got().out, kNew);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"day.csv", "null", "pipe"}));
}

// The platform's search: $TMPDIR, $TEMP, $TMP, then the usual folders; a
// variable that is unset, empty, or names no folder the process may make
// files in is passed over, and a relative one is taken from the current
// folder.
TEST_F(WriteFile, TemporaryFolderIsTheFirstUsableCandidate) {
  const fs::path temp = make_folder(dir.path() / "temp", kRoot, 0700);
  const fs::path tmp = make_folder(dir.path() / "tmp", kRoot, 0700);
  const fs::path owned_by_root = make_folder(dir.path() / "root-only", kRoot, 0755);
  const fs::path file = make_file(dir.path() / "file", kRoot, 0644);
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir, temp_var, tmp_var;
    unsigned user;
    std::string expected;
  };
  const Case cases[] = {
      {"TMPDIR", temp.string(), std::nullopt, std::nullopt, kRoot, temp.string()},
      {"TMPDIR with a trailing separator and a dot", (temp / "." / "").string(), std::nullopt, std::nullopt, kRoot,
       temp.string()},
      {"TMPDIR empty", "", temp.string(), std::nullopt, kRoot, temp.string()},
      {"TMPDIR relative to the current folder", "temp", std::nullopt, std::nullopt, kRoot, temp.string()},
      {"TMPDIR missing", (dir.path() / "missing").string(), std::nullopt, tmp.string(), kRoot, tmp.string()},
      {"TMPDIR a file", file.string(), temp.string(), std::nullopt, kRoot, temp.string()},
      {"TMPDIR a folder the user may not write", owned_by_root.string(), std::nullopt, std::nullopt, kUser, "/tmp"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, kRoot, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qv_test::ScopedEnv tmpdir("TMPDIR", c.tmpdir), temp_var("TEMP", c.temp_var), tmp_var("TMP", c.tmp_var);
    const auto run = qv_test::run_in_child([&] {
      if (::chdir(dir.path().c_str()) != 0) return 125;
      if (c.user != kRoot && (::setgroups(0, nullptr) != 0 || ::setgid(c.user) != 0 || ::setuid(c.user) != 0)) {
        return 126;
      }
      std::fputs(temp_folder().c_str(), stdout);
      return 0;
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
  }
}

}  // namespace
}  // namespace quarn_vorare::util
