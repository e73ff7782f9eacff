// The built tavik program as a child process: exit statuses, streams and the
// lines an operator sees, for what happens before a meter is asked.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

class TavikProgram : public ::testing::Test {
 protected:
  qv_test::ChildResult run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    qv_test::ProgramRun program;
    program.args = {qv_test::bin_path("tavik").string()};
    program.args.insert(program.args.end(), args.begin(), args.end());
    program.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
    for (auto& [key, value] : extra) program.env[key] = value;
    program.cwd = home.path();
    return qv_test::run_program(program);
  }
  std::map<std::string, std::string> mediator{{"MEDIATOR_SERVER", "127.0.0.1:9"}};
  qv_test::TempDir home;
};

}  // namespace

TEST_F(TavikProgram, WithoutSettingsEveryInvocationEndsWithStatusFive) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"env_set", "prod"}, {"read", "VRM1"}}) {
    auto result = run(args);
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.out, "ERROR: ~/.quarn/vorare.env does not exist. See tool help for how to set this up.\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(TavikProgram, HelpAndMissingCommandPrintTheGroupedHelp) {
  auto help = run({"-h"}, mediator);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: tavik [-h] [--log-level LOG_LEVEL] [--verbose] [-s S]\n")) << help.out;
  EXPECT_NE(help.out.find("\n    clock_drift                                Show clock time drift for a meter\n"),
            std::string::npos);
  EXPECT_EQ(help.err, "");

  auto with_command = run({"-h", "read", "VRM1"}, mediator);
  EXPECT_EQ(with_command.status, 0);
  EXPECT_EQ(with_command.out, help.out);

  auto none = run({}, mediator);
  EXPECT_EQ(none.status, 255);
  EXPECT_EQ(none.out, help.out);

  auto incomplete = run({"-h", "tariffs_future_write"}, mediator);
  EXPECT_EQ(incomplete.status, 2);
  EXPECT_EQ(incomplete.out, "");
}

TEST_F(TavikProgram, MeterCommandWithoutSerialPrintsTheStandardHelp) {
  auto result = run({"read"}, mediator);
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(result.out.starts_with("usage: tavik [-h]")) << result.out;
  EXPECT_NE(result.out.find("positional arguments:"), std::string::npos);
  EXPECT_EQ(result.err, "");
}

TEST_F(TavikProgram, UsageErrorsEndWithStatusTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"read", "A", "B"}, "usage: tavik read [-h] [serial]\ntavik read: error: unrecognized arguments: B\n"},
      {{"event_log", "10"},
       "usage: tavik event_log [-h] [serial] log_idx\n"
       "tavik event_log: error: argument log_idx: Invalid log_idx 10. Must be in range 0-9.\n"},
      {{"read", "--verbose"}, "usage: tavik read [-h] [serial]\ntavik read: error: unrecognized arguments: --verbose\n"},
  };
  for (const auto& [args, err] : cases) {
    auto result = run(args, mediator);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, err);
  }
  auto unknown = run({"reads"}, mediator);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("tavik: error: argument subparser: invalid choice: 'reads' (choose from 'clock_drift', "), std::string::npos) << unknown.err;
}

TEST_F(TavikProgram, MissingSerialsFileIsReported) {
  auto result = run({"--serials-file", "nope.txt", "read"}, mediator);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "ERROR: serials file nope.txt does not exist\n");
}

TEST_F(TavikProgram, SettingsFileIsLoadedWithoutTheEnvironmentOverridden) {
  home.write(".quarn/vorare.staging.env", "ENV=staging\nMEDIATOR_SERVER=127.0.0.1:9\n");
  fs::create_symlink(home.path() / ".quarn/vorare.staging.env", home.path() / ".quarn/vorare.env");
  auto result = run({"-h"});
  EXPECT_EQ(result.status, 0);
}
