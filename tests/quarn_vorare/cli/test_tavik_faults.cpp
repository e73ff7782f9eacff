// The built tavik program over a serials file while the mediator fails in the
// middle of the list: too slow for the call deadline, or gone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/mediator/fake_mediator.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using qv_test::MediatorRpc;

// A command as the mediator sees it, and the client's line for each failed
// call ($A stands for the mediator's address, $S for the serial).
struct Command {
  const char* name;
  MediatorRpc rpc;
  std::string answer;   // the mediator's reply to a good call
  std::string printed;  // what the tool prints for it
  std::string object;   // how a failure names what was asked
  std::string past_deadline_line;
  std::string unavailable_line;
};

void PrintTo(const Command& command, std::ostream* out) { *out << command.name; }

std::string filled(std::string text, const std::string& address, const std::string& serial) {
  for (const auto& [mark, value] : {std::pair{"$A", address}, std::pair{"$S", serial}}) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, value);
  }
  return text;
}

// Structured lines lose their time stamps and the `details` field, and
// failures the words that gRPC itself chose for a lost connection.
std::string without_stamps_and_grpc_words(const std::string& err) {
  static const std::regex stamp(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  static const std::regex details(R"( details=("(?:[^"\\]|\\.)*"|\S+))");
  static const std::regex unavailable(R"(( unavailable: UNAVAILABLE: )[^\n]* \(meter )");
  const std::string lines = std::regex_replace(std::regex_replace(err, stamp, "$1"), details, "");
  return std::regex_replace(lines, unavailable, "$1<gRPC's words> (meter ");
}

class TavikFaults : public ::testing::TestWithParam<Command> {
 protected:
  void SetUp() override { home.write("serials.txt", "VRM001\nVRM002\nVRM003\n"); }

  std::future<qv_test::ChildResult> start_run() const {
    qv_test::ProgramRun program;
    program.args = {qv_test::bin_path("tavik").string(), "--serials-file", "serials.txt", GetParam().name};
    program.env = {{"HOME", home.path().string()}, {"MEDIATOR_SERVER", mediator.address()}};
    program.cwd = home.path();
    program.timeout_seconds = 20;
    return std::async(std::launch::async, [program] { return qv_test::run_program(program); });
  }

  std::string announced(const std::string& serial) const {
    return "\nrunning '" + std::string(GetParam().name) + "' for meter " + serial + " ...\n\n";
  }

  std::string line(const std::string& pattern, const std::string& serial) const {
    return filled(pattern, mediator.address(), serial) + "\n";
  }

  qv_test::TempDir home;
  qv_test::FakeMediator mediator;
};

// A call that outlives its deadline ends, on the caller's side, with gRPC's
// DEADLINE_EXCEEDED and the text "Deadline Exceeded": the fake answers so
// after a short hold instead of the 75 s that a real mediator would take.
TEST_P(TavikFaults, MeterPastTheDeadlineIsReportedAndTheListGoesOn) {
  const Command& command = GetParam();
  mediator.script(command.rpc,
                  {{.payload = command.answer},
                   {.code = ::grpc::StatusCode::DEADLINE_EXCEEDED, .details = "Deadline Exceeded", .delay = 200ms},
                   {.payload = command.answer}});

  const qv_test::ChildResult result = start_run().get();

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, command.printed + command.printed);
  EXPECT_EQ(without_stamps_and_grpc_words(result.err),
            announced("VRM001") + announced("VRM002") + line(command.past_deadline_line, "VRM002") +
                "Failure [MEDIATOR_TIMEOUT: no answer from mediator " + mediator.address() +
                " within 75 seconds: DEADLINE_EXCEEDED: Deadline Exceeded (meter VRM002, object " + command.object +
                ")]\n" + announced("VRM003"));
  // Every call carried the 75 s deadline, so a mediator that never answers
  // holds the tool no longer than that per meter.
  ASSERT_EQ(mediator.requests().size(), 3u);
  for (const auto& request : mediator.requests()) EXPECT_NEAR(request.time_to_deadline.count(), 75.0, 2.0);
}

TEST_P(TavikFaults, MediatorGoneFailsEachRemainingMeterOnceAndTheRunEnds) {
  const Command& command = GetParam();
  mediator.script(command.rpc, {{.payload = command.answer}, {.hold = true}});

  const auto started = std::chrono::steady_clock::now();
  auto running = start_run();
  ASSERT_TRUE(mediator.wait_for_held_call(20s));
  mediator.shut_down();
  const qv_test::ChildResult result = running.get();

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(result.out, command.printed);
  std::string expected = announced("VRM001");
  for (const std::string serial : {"VRM002", "VRM003"}) {
    expected += announced(serial) + line(command.unavailable_line, serial) + "Failure [MEDIATOR_UNAVAILABLE: mediator " +
                mediator.address() + " unavailable: UNAVAILABLE: <gRPC's words> (meter " + serial + ", object " +
                command.object + ")]\n";
  }
  EXPECT_EQ(without_stamps_and_grpc_words(result.err), expected);
}

const std::string kClient = "quarn_vorare.mediator.grpc.client: ";

// A meter element read and an info call: two services, each with its own
// failure lines.
INSTANTIATE_TEST_SUITE_P(
    Commands, TavikFaults,
    ::testing::Values(
        Command{"csq", MediatorRpc::ReadElement, "\x01", "csq=1\n", "csq",
                "[warning] " + kClient + "rpc timeout (deadline_exceeded) mediator_address=$A object_id=csq meter_id=$S",
                "[error] " + kClient + "readElement failed mediator_address=$A code=UNAVAILABLE object_id=csq meter_id=$S"},
        Command{"info", MediatorRpc::GetInfo, R"({"serial":"S"})", "{\n  \"serial\": \"S\"\n}\n", "info",
                "[error] " + kClient + "GetInfo failed mediator_address=$A code=DEADLINE_EXCEEDED meter_id=$S",
                "[error] " + kClient + "GetInfo failed mediator_address=$A code=UNAVAILABLE meter_id=$S"}),
    [](const ::testing::TestParamInfo<Command>& info) { return std::string(info.param.name); });

}  // namespace
