// The built tavik program writing `polyphase_intervals --csv` where an
// operator points it: a file, a named pipe, a device, standard output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mediator/fake_mediator.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

using qv_test::MediatorRpc;

constexpr unsigned kUser = 65534;

// One block of one channel and one interval, and the CSV made of it.
const std::string kBlock("\x2f\x49\x2d\x00\x07\x08\x01\x01\x00\x01\x08\x00\xff\x00\x01\x81\x00\x00\x00\x02", 20);
constexpr const char* kCsv = "timestamp,0100010800ff,status\n2025-02-20T00:00:00+00:00,2,129\n";

class TavikCsv : public testing::Test {
 protected:
  void SetUp() override {
    mediator.script(MediatorRpc::SendRawMessage, {{.payload = kBlock}});
    // Reachable by the unprivileged user too.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  }

  std::vector<std::string> command(const std::string& csv) const {
    return {qv_test::bin_path("tavik").string(), "-s", "VRM0123456789", "polyphase_intervals", "--day",
            "2025-02-20T00:00:00+00:00", "--csv", csv, "--include_statuses"};
  }

  qv_test::ChildResult run(std::vector<std::string> args, std::optional<unsigned> user = std::nullopt) const {
    qv_test::ProgramRun program;
    program.args = std::move(args);
    program.env = {{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}, {"MEDIATOR_SERVER", mediator.address()}};
    program.cwd = dir.path();
    program.user = user;
    return qv_test::run_program(program);
  }

  // A folder that the unprivileged user owns.
  fs::path users_folder() const {
    const fs::path folder = dir.path() / "user";
    fs::create_directory(folder);
    EXPECT_EQ(::chown(folder.c_str(), kUser, kUser), 0) << "needs root";
    return folder;
  }

  qv_test::FakeMediator mediator;
  qv_test::TempDir dir;
};

}  // namespace

TEST_F(TavikCsv, CsvIsWrittenToANewFileAndOverAnOldOne) {
  const fs::path csv = dir.path() / "intervals.csv";
  for (int run_number = 0; run_number < 2; ++run_number) {
    const auto result = run(command(csv.string()));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(qv_test::read_file(csv), kCsv);
  }
}

// A named pipe read by another process and a copy of /dev/null: the CSV is
// written into them, and each keeps its kind.
TEST_F(TavikCsv, PipeOrDeviceGetsTheCsvAndKeepsItsKind) {
  const fs::path pipe = dir.path() / "intervals.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  qv_test::ProgramRun cat;
  cat.args = {"/bin/cat", pipe.string()};
  cat.timeout_seconds = 60;
  qv_test::ChildResult read;
  std::jthread reader([&] { read = qv_test::run_program(cat); });
  const auto to_pipe = run(command(pipe.string()));
  reader.join();
  EXPECT_EQ(to_pipe.status, 0) << to_pipe.err;
  EXPECT_EQ(to_pipe.err, "");
  EXPECT_EQ(read.out, kCsv);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));

  const fs::path null = dir.path() / "null";
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << "needs root";
  const auto to_device = run(command(null.string()));
  EXPECT_EQ(to_device.status, 0) << to_device.err;
  EXPECT_EQ(to_device.err, "");
  struct stat status {};
  ASSERT_EQ(::lstat(null.c_str(), &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
  EXPECT_EQ(status.st_rdev, ::makedev(1, 3));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"intervals.pipe", "null"}));
}

// The usual way to see the CSV, or to pipe it on, as a user who may make no
// file in /dev; and as root, through a link of its own to the same place
// (a root that replaced the link would replace /dev/stdout of the machine).
TEST_F(TavikCsv, DevStdoutPrintsTheCsv) {
  // The user's own pipe to the next program, as a shell makes it.
  std::vector<std::string> piped{"/bin/bash", "-o", "pipefail", "-c", "\"$@\" | cat", "bash"};
  for (auto& word : command("/dev/stdout")) piped.push_back(word);
  const auto as_user = run(piped, kUser);
  EXPECT_EQ(as_user.status, 0) << as_user.err;
  EXPECT_EQ(as_user.out, kCsv);
  EXPECT_EQ(as_user.err, "");

  const fs::path stdout_link = dir.path() / "stdout";
  fs::create_symlink("/proc/self/fd/1", stdout_link);
  const auto as_root = run(command(stdout_link.string()));
  EXPECT_EQ(as_root.status, 0) << as_root.err;
  EXPECT_EQ(as_root.out, kCsv);
  EXPECT_EQ(as_root.err, "");
  EXPECT_TRUE(fs::is_symlink(stdout_link));
}

// The user's own CSV, made read-only, in the user's own folder: the rename
// would succeed, but the file may not be opened for writing.
TEST_F(TavikCsv, ReadOnlyCsvIsRefusedAndKeptAsItWas) {
  const fs::path csv = users_folder() / "intervals.csv";
  dir.write("user/intervals.csv", "old\n");
  ASSERT_EQ(::chown(csv.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(csv.c_str(), 0444), 0);
  const auto result = run(command(csv.string()), kUser);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Traceback (most recent call last):\nOSError: [Errno 13] Permission denied: '" + csv.string() + "'\n");
  EXPECT_EQ(qv_test::read_file(csv), "old\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(csv.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(TavikCsv, CsvNameOfTwoHundredFiftyBytesIsWritten) {
  const fs::path csv = users_folder() / (std::string(246, 'i') + ".csv");
  for (const std::optional<unsigned> user : {std::optional<unsigned>(kUser), std::optional<unsigned>()}) {
    const auto result = run(command(csv.string()), user);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(qv_test::read_file(csv), kCsv);
    EXPECT_EQ(std::distance(fs::directory_iterator(csv.parent_path()), fs::directory_iterator()), 1);
  }
}
