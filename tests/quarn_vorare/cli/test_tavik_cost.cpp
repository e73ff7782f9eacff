// What the built tavik costs in CPU for large mediator answers. These tests
// run alone (the suite's other tests would share the cores and inflate the
// figures).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <utility>
#include <vector>

#include "support/mediator/fake_mediator.hpp"
#include "support/support.hpp"

namespace {

qv_test::ChildResult run_tavik(const qv_test::TempDir& home, const qv_test::FakeMediator& mediator,
                               std::vector<std::string> args) {
  qv_test::ProgramRun program;
  program.args = {qv_test::bin_path("tavik").string()};
  program.args.insert(program.args.end(), args.begin(), args.end());
  program.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"MEDIATOR_SERVER", mediator.address()}};
  program.cwd = home.path();
  return qv_test::run_program(program);
}

// The sanitized, unoptimised build does the same work over ten times slower;
// work that grew with the square of the keys took over a minute even
// optimised.
#ifdef __SANITIZE_ADDRESS__
constexpr double kCpuLimitSeconds = 30;
#else
constexpr double kCpuLimitSeconds = 1;
#endif

// An answer of one map with 200,000 keys (3.3 MB, within the message limit)
// costs the tool well under a second: repeated keys are found by hash, not
// by comparing each key with every one before it.
TEST(TavikCost, AnswerOfManyKeysTakesTimeInStepWithItsLength) {
  qv_test::TempDir home;
  qv_test::FakeMediator mediator;
  std::string info = "{";
  std::string shown = "{";
  for (int i = 0; i < 200000; ++i) {
    const std::string key = "\"k" + std::to_string(i) + "\"";
    info += (i > 0 ? "," : "") + key + ":" + std::to_string(i);
    shown += std::string(i > 0 ? "," : "") + "\n  " + key + ": " + std::to_string(i);
  }
  info += R"(,"name":"Flat 1"})";
  shown += ",\n  \"name\": \"Flat 1\"\n}\n";
  const std::pair<std::string, std::string> runs[] = {{"info", shown}, {"serial_to_name", "Flat 1\n"}};
  for (const auto& [command, out] : runs) {
    SCOPED_TRACE(command);
    mediator.script(qv_test::MediatorRpc::GetInfo, {{.payload = info}});
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    auto result = run_tavik(home, mediator, {"-s", "VRM1", command});
    ::getrusage(RUSAGE_CHILDREN, &after);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == out) << result.out.substr(0, 200) << result.err;
    const auto seconds = [](const rusage& usage) {
      return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    EXPECT_LT(seconds(after) - seconds(before), kCpuLimitSeconds);
  }
}

}  // namespace
