// The built tavik program over a serials file while the mediator fails in the
// middle of the list: too slow for the call deadline, or gone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "support/mediator/fake_mediator.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using qv_test::MediatorReply;
using qv_test::MediatorRpc;

std::string announced(const std::string& serial) { return "\nrunning 'csq' for meter " + serial + " ...\n\n"; }

// Structured lines lose their time stamps, and failures the words that gRPC
// itself chose for a lost connection.
std::string without_stamps_and_grpc_words(const std::string& err) {
  static const std::regex stamp(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  static const std::regex details(R"( details=("(?:[^"\\]|\\.)*"|\S+))");
  static const std::regex unavailable(R"(( unavailable: UNAVAILABLE: )[^\n]* \(meter )");
  const std::string lines = std::regex_replace(std::regex_replace(err, stamp, "$1"), details, "");
  return std::regex_replace(lines, unavailable, "$1<gRPC's words> (meter ");
}

class TavikFaults : public ::testing::Test {
 protected:
  void SetUp() override { home.write("serials.txt", "VRM001\nVRM002\nVRM003\n"); }

  std::future<qv_test::ChildResult> start_run() const {
    qv_test::ProgramRun program;
    program.args = {qv_test::bin_path("tavik").string(), "--serials-file", "serials.txt", "csq"};
    program.env = {{"HOME", home.path().string()}, {"MEDIATOR_SERVER", mediator.address()}};
    program.cwd = home.path();
    program.timeout_seconds = 20;
    return std::async(std::launch::async, [program] { return qv_test::run_program(program); });
  }

  std::string client_line(const std::string& level, const std::string& event, const std::string& fields) const {
    return "[" + level + "] quarn_vorare.mediator.grpc.client: " + event + " mediator_address=" + mediator.address() +
           fields + "\n";
  }

  qv_test::TempDir home;
  qv_test::FakeMediator mediator;
};

// A call that outlives its deadline ends, on the caller's side, with gRPC's
// DEADLINE_EXCEEDED and the text "Deadline Exceeded": the fake answers so
// after a short hold instead of the 75 s that a real mediator would take.
TEST_F(TavikFaults, MeterPastTheDeadlineIsReportedAndTheListGoesOn) {
  mediator.script(MediatorRpc::ReadElement,
                  {{.payload = "\x01"},
                   {.code = ::grpc::StatusCode::DEADLINE_EXCEEDED, .details = "Deadline Exceeded", .delay = 200ms},
                   {.payload = "\x03"}});

  const qv_test::ChildResult result = start_run().get();

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "csq=1\ncsq=3\n");
  EXPECT_EQ(without_stamps_and_grpc_words(result.err),
            announced("VRM001") + announced("VRM002") +
                client_line("warning", "rpc timeout (deadline_exceeded)", " object_id=csq meter_id=VRM002") +
                "Failure [MEDIATOR_TIMEOUT: no answer from mediator " + mediator.address() +
                " within 75 seconds: DEADLINE_EXCEEDED: Deadline Exceeded (meter VRM002, object csq)]\n" +
                announced("VRM003"));
  // Every call carried the 75 s deadline, so a mediator that never answers
  // holds the tool no longer than that per meter.
  for (const auto& request : mediator.requests()) EXPECT_NEAR(request.time_to_deadline.count(), 75.0, 2.0);
}

TEST_F(TavikFaults, MediatorGoneFailsEachRemainingMeterOnceAndTheRunEnds) {
  mediator.script(MediatorRpc::ReadElement, {{.payload = "\x01"}, {.hold = true}});

  const auto started = std::chrono::steady_clock::now();
  auto running = start_run();
  ASSERT_TRUE(mediator.wait_for_held_call(20s));
  mediator.shut_down();
  const qv_test::ChildResult result = running.get();

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(result.out, "csq=1\n");
  std::string expected = announced("VRM001");
  for (const std::string serial : {"VRM002", "VRM003"}) {
    expected += announced(serial) +
                client_line("error", "readElement failed", " code=UNAVAILABLE object_id=csq meter_id=" + serial) +
                "Failure [MEDIATOR_UNAVAILABLE: mediator " + mediator.address() +
                " unavailable: UNAVAILABLE: <gRPC's words> (meter " + serial + ", object csq)]\n";
  }
  EXPECT_EQ(without_stamps_and_grpc_words(result.err), expected);
}

}  // namespace
