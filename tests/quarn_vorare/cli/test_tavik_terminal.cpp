// The built tavik program on a pseudo-terminal: what the operator's screen
// shows once it ends. The status line is transient: whatever the command
// prints, however it ends, no status text stays on the screen and every
// answer stands on a line of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "support/mediator/fake_mediator.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

using qv_test::MediatorReply;
using qv_test::MediatorRpc;
using Rows = std::vector<std::string>;

class TavikOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write(".quarn/vorare.staging.env", "ENV=staging\n");
    fs::create_symlink(home.path() / ".quarn/vorare.staging.env", home.path() / ".quarn/vorare.env");
  }
  void TearDown() override { mediator.release(); }

  qv_test::ChildResult run(const std::vector<std::string>& args,
                           const std::function<std::string(std::string_view, int)>& react = {},
                           const std::map<std::string, std::string>& extra = {}) {
    qv_test::ProgramRun program;
    program.args = {qv_test::bin_path("tavik").string()};
    program.args.insert(program.args.end(), args.begin(), args.end());
    program.env = {{"HOME", home.path().string()},
                   {"PATH", "/usr/bin:/bin"},
                   {"MEDIATOR_SERVER", mediator.address()},
                   {"TERM", "xterm-256color"}};
    for (const auto& [key, value] : extra) {
      if (value.empty()) program.env.erase(key);
      else program.env[key] = value;
    }
    program.cwd = home.path();
    return qv_test::run_on_terminal(program, react);
  }

  qv_test::TempDir home;
  qv_test::FakeMediator mediator;
};

struct ScreenCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<MediatorRpc, MediatorReply>> replies;
  int status;
  std::string status_text;  // shown while the command ran
  Rows screen;
};

}  // namespace

TEST_F(TavikOnTerminal, NoStatusTextStaysAndEachAnswerHasItsOwnLine) {
  const MediatorReply signal{.payload = std::string("\x11", 1)};
  const ScreenCase cases[] = {
      {"a facade command printing inside the call", {"env_show"}, {}, 0, "Running env_show...", {"staging"}},
      {"version", {"version"}, {}, 0, "Running version...", {"0.1.0"}},
      {"a meter read", {"-s", "VRM0123456789", "csq"}, {{MediatorRpc::ReadElement, signal}}, 0, "Running csq...",
       {"csq=17"}},
      {"a list of serials, the status line drawn again for each",
       {"--serials", "A,B", "csq"},
       {{MediatorRpc::ReadElement, signal}},
       0,
       "Running csq...",
       {"", "running 'csq' for meter A ...", "", "csq=17", "", "running 'csq' for meter B ...", "", "csq=17"}},
      {"a failed env_set, which ends the program inside the call",
       {"env_set", "test"},
       {},
       1,
       "Running env_set...",
       {"ERROR: Configuration file does not exist: " + (home.path() / ".quarn/vorare.test.env").string()}},
      {"a failure that nothing handles",
       {"--serials", ",A", "info"},
       {},
       1,
       "Running info...",
       {"", "running 'info' for meter  ...", "", "Traceback (most recent call last):",
        "ValueError: Serial required for info command"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [rpc, reply] : c.replies) mediator.script(rpc, {reply});
    auto result = run(c.args);
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_NE(result.out.find(c.status_text), std::string::npos) << result.out;
    EXPECT_EQ(qv_test::terminal_screen(result.out), c.screen) << result.out;
  }
}

TEST_F(TavikOnTerminal, MeterFailureLinesStandClean) {
  mediator.script(MediatorRpc::ReadElement,
                  {{.code = ::grpc::StatusCode::INTERNAL, .details = "failed to connect after retries"}});
  auto result = run({"-s", "VRM0123456789", "csq"});
  EXPECT_EQ(result.status, 0) << result.out;
  const Rows screen = qv_test::terminal_screen(result.out);
  ASSERT_EQ(screen.size(), 2u) << result.out;
  // The mediator client's own warning, logged while the status line showed.
  EXPECT_TRUE(screen[0].starts_with("20")) << screen[0];
  EXPECT_NE(screen[0].find(" [warning] quarn_vorare.mediator.grpc.client: failed to connect after retries "),
            std::string::npos)
      << screen[0];
  EXPECT_EQ(screen[1], "Failed to connect to meter");

  mediator.script(MediatorRpc::ReadElement, {{.code = ::grpc::StatusCode::INTERNAL, .details = "meter did not answer"}});
  auto other = run({"-s", "VRM0123456789", "csq"});
  EXPECT_EQ(other.status, 0) << other.out;
  EXPECT_EQ(qv_test::terminal_screen(other.out),
            (Rows{"Failure [MEDIATOR_FAILURE: mediator " + mediator.address() +
                  " failed: INTERNAL: meter did not answer (meter VRM0123456789, object csq)]"}))
      << other.out;
}

// gRPC's own error lines (certificates that are no certificates) come while
// the status line shows, like the tool's.
TEST_F(TavikOnTerminal, GrpcErrorLinesStandClean) {
  const std::string not_a_certificate = qv_test::base64("not a certificate");
  auto result = run({"-s", "VRM0123456789", "csq"}, {},
                    {{"MEDIATOR_CA_CERT", not_a_certificate},
                     {"MEDIATOR_CLIENT_CERT", not_a_certificate},
                     {"MEDIATOR_CLIENT_KEY", not_a_certificate}});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("Running csq..."), std::string::npos);
  const Rows screen = qv_test::terminal_screen(result.out);
  ASSERT_FALSE(screen.empty());
  for (const auto& row : screen) EXPECT_EQ(row.find("Running"), std::string::npos) << row;
  EXPECT_TRUE(screen.front().starts_with("E")) << screen.front();
  EXPECT_TRUE(screen.front().ends_with("]        Invalid cert chain file.")) << screen.front();
  EXPECT_TRUE(screen.back().starts_with("Failure [MEDIATOR_UNAVAILABLE: ")) << screen.back();
}

TEST_F(TavikOnTerminal, MeterTableStartsOnItsOwnLine) {
  mediator.script(MediatorRpc::GetMeters,
                  {{.payload = R"([{"name":"Flat 1","serial":"S1","esco":"bexo","csq":20,"health":"healthy"}])"}});
  auto result = run({"list"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("Running list..."), std::string::npos);
  const Rows screen = qv_test::terminal_screen(result.out);
  ASSERT_EQ(screen.size(), 5u) << result.out;
  EXPECT_TRUE(screen.front().starts_with("┌")) << screen.front();
  EXPECT_TRUE(screen.back().starts_with("└")) << screen.back();
}

TEST_F(TavikOnTerminal, InterruptLeavesOnlyItsLine) {
  mediator.script(MediatorRpc::ReadElement, {{.payload = std::string("\x11", 1), .hold = true}});
  bool sent = false;
  auto result = run({"-s", "VRM0123456789", "csq"}, [&](std::string_view shown, int pid) -> std::string {
    // Ctrl-C while the call waits on the mediator and the spinner turns.
    if (sent || shown.find("Running csq...") == std::string_view::npos) return "";
    if (!mediator.wait_for_held_call(std::chrono::milliseconds(0))) return "";
    sent = ::kill(pid, SIGINT) == 0;
    return "";
  });
  EXPECT_TRUE(sent);
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_EQ(qv_test::terminal_screen(result.out), (Rows{"", "KeyboardInterrupt: Operation cancelled by user."}))
      << result.out;
}
