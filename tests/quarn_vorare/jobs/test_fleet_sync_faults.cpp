// The fleet_sync program end to end while its peers fail in the middle of a
// run: the database stack, or one of its servers, stopped; the mediator too
// slow or gone. The run is stopped at a fixed point: the fake mediator holds
// one meter's reply until the test has broken the peer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/database/database_stack.hpp"
#include "support/mediator/fake_mediator.hpp"
#include "run_log.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using qv_test::DatabaseStack;
using qv_test::FakeMediator;
using qv_test::MediatorReply;
using qv_test::MediatorRpc;

// Four active, connected meters of one ESCO, each synced by a shadow metric
// (signal quality: three columns in one write) and a registry metric
// (firmware version), all in the state an earlier failed run left.
constexpr const char* kFleet =
    "insert into escos (id, code) values (1, 'BEXO');"
    "insert into meter_registry (id, serial, ip_address, esco, mode, firmware_version) values "
    "('m1', 'VRM001', '10.0.0.1', 1, 'active', 'VF1'), ('m2', 'VRM002', '10.0.0.2', 1, 'active', 'VF1'),"
    "('m3', 'VRM003', '10.0.0.3', 1, 'active', 'VF1'), ('m4', 'VRM004', '10.0.0.4', 1, 'active', 'VF1');"
    "insert into meter_shadows (id, health, health_details, csq) values "
    "('m1', 'unhealthy', 'old', 3), ('m2', 'unhealthy', 'old', 3), ('m3', 'unhealthy', 'old', 3),"
    "('m4', 'unhealthy', 'old', 3);"
    "insert into meter_metrics (name, enabled, run_frequency) values "
    "('PollSignalQuality', true, 'hourly'), ('PollFirmwareVersion', true, 'hourly')";
constexpr int kMeters = 4;

// A meter's rows as the run found them, and as a finished sync leaves them.
const std::string kOldShadow = R"("health":"unhealthy","health_details":"old","csq":3)";
const std::string kNewShadow = R"("health":"healthy","health_details":"","csq":17)";
const std::string kOldVersion = R"("firmware_version":"VF1")";
const std::string kNewVersion = R"("firmware_version":"VF2")";

// The calls of one meter, in the order one worker makes them (the metrics
// by name).
enum Call { FirmwareVersion, SignalQuality };

// The replies of a fleet that answers every call: per meter by serial, the
// firmware version, then the signal quality.
std::vector<MediatorReply> answering_fleet() {
  std::vector<MediatorReply> replies;
  for (int meter = 0; meter < kMeters; ++meter) {
    replies.push_back({.payload = "VF2"});
    replies.push_back({.payload = "\x11"});
  }
  return replies;
}

std::size_t call_index(int meter, Call call) { return static_cast<std::size_t>(2 * (meter - 1) + call); }

// The lines of one level, without their time stamps and cut before the
// `error` field, whose text curl, the gateway or gRPC choose.
std::vector<std::string> lines_at(const std::string& err, const std::string& level) {
  std::vector<std::string> lines;
  for (const std::string& line : qv_test::lines_of(err)) {
    if (line.starts_with("[" + level + "] ")) lines.push_back(line.substr(0, line.find(" error=")));
  }
  return lines;
}

// The trace lines in the `exception` field of the line that begins so.
std::vector<std::string> exception_field(const std::string& err, const std::string& line_start) {
  static const std::regex field(R"( exception=("(?:[^"\\]|\\.)*"))");
  const std::size_t at = err.find(line_start);
  if (at == std::string::npos) return {};
  const std::string line = err.substr(at, err.find('\n', at) - at);
  std::smatch match;
  if (!std::regex_search(line, match, field)) return {};
  const auto text = nlohmann::json::parse(match[1].str()).get<std::string>();
  return nlohmann::json::parse(text).get<std::vector<std::string>>();
}

class FleetSyncFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.reset();
    db_.sql(kFleet);
  }
  void TearDown() override { db_.start(); }

  // One worker, so that the meters are synced in serial order and a held
  // reply stops the run at a known meter.
  std::map<std::string, std::string> env() const {
    return {{"SUPABASE_URL", db_.url()},          {"SUPABASE_ANON_KEY", db_.anon_key()},
            {"DRAVIN_ROLE_KEY", db_.role_key()},  {"MEDIATOR_SERVER", mediator_.address()},
            {"MAX_PARALLEL_JOBS", "1"}};
  }

  // Each run must end by itself well within the test's time.
  std::future<qv_test::ChildResult> start_run() const {
    qv_test::ProgramRun program;
    program.args = {qv_test::bin_path("fleet_sync").string(), "--freq", "hourly", "--esco", "bexo"};
    program.env = env();
    program.timeout_seconds = 20;
    return std::async(std::launch::async, [program] { return qv_test::run_program(program); });
  }
  qv_test::ChildResult run() const { return start_run().get(); }

  std::string rows() const {
    return db_.rows("select s.id, health, health_details, csq, firmware_version from meter_shadows s "
                    "join meter_registry r using (id) order by id")
        .dump();
  }

  static std::string row(const char* id, const std::string& shadow, const std::string& registry) {
    return std::string(R"({"id":")") + id + "\"," + shadow + "," + registry + "}";
  }

  static std::string table(const std::vector<std::string>& rows) {
    std::string text;
    for (const auto& row : rows) text += (text.empty() ? "[" : ",") + row;
    return text + "]";
  }

  // The run after the fault, with every peer answering, brings every meter
  // up to date.
  void expect_second_run_completes_the_work() {
    mediator_.script(MediatorRpc::ReadElement, answering_fleet());
    const qv_test::ChildResult again = run();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(lines_at(again.err, "error"), std::vector<std::string>{}) << again.err;
    EXPECT_EQ(rows(), table({row("m1", kNewShadow, kNewVersion), row("m2", kNewShadow, kNewVersion),
                             row("m3", kNewShadow, kNewVersion), row("m4", kNewShadow, kNewVersion)}));
  }

  DatabaseStack& db_ = qv_test::main_database();
  FakeMediator mediator_;
};

const std::string kFinished = " [info] quarn_vorare.jobs.fleet_sync: finished esco=bexo\n";
const std::string kJob = "[error] quarn_vorare.jobs.fleet_sync: failure occured syncing meter ";
const std::string kPoller = "[error] quarn_vorare.sync.poller_base: ";

// ---- the database stack stopped while meter m2 is being synced ----

struct DatabaseFault {
  const char* name;
  std::optional<DatabaseStack::Server> stopped;  // none: the whole stack
  Call held;                                     // the call of m2 during which it stops
  const char* error;                             // how each failure begins, after `error="`
  std::vector<std::string> m2_lines;             // m2's error lines; {} stands for the mediator address
  bool m2_version_written;                       // the firmware version of m2 was stored before the stop
};

void PrintTo(const DatabaseFault& fault, std::ostream* out) { *out << fault.name; }

class FleetSyncDatabaseFaults : public FleetSyncFaults, public ::testing::WithParamInterface<DatabaseFault> {};

// Each failure is logged once, by the layer that handles it; the meters
// after the fault fail one by one and the run finishes; every row holds
// either what the run found or the whole of what the sync wrote.
TEST_P(FleetSyncDatabaseFaults, RunGoesOnMeterByMeterLogsEachFailureOnceAndTheNextRunCompletesTheWork) {
  const DatabaseFault& fault = GetParam();
  std::vector<MediatorReply> replies = answering_fleet();
  replies[call_index(2, fault.held)].hold = true;
  mediator_.script(MediatorRpc::ReadElement, replies);

  auto running = start_run();
  ASSERT_TRUE(mediator_.wait_for_held_call(20s));
  fault.stopped ? db_.stop(*fault.stopped) : db_.stop();
  mediator_.release();
  const qv_test::ChildResult result = running.get();

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.ends_with(kFinished)) << result.err;
  std::vector<std::string> expected;
  for (const std::string& line : fault.m2_lines) {
    expected.push_back(std::regex_replace(line, std::regex(R"(\{\})"), mediator_.address()));
  }
  expected.push_back(kJob + "m3 esco=bexo");
  expected.push_back(kJob + "m4 esco=bexo");
  EXPECT_EQ(lines_at(result.err, "error"), expected) << result.err;
  // Every error line carries the failure itself, as the stopped server gave it.
  const std::string error = std::regex_replace(fault.error, std::regex(R"(\{\})"), db_.url());
  for (std::size_t at = result.err.find("[error]"); at != std::string::npos; at = result.err.find("[error]", at + 1)) {
    const std::string line = result.err.substr(at, result.err.find('\n', at) - at);
    EXPECT_NE(line.find(" error=\"" + error), std::string::npos) << line;
  }
  // m2's calls were all made, and the mediator was not asked about the
  // meters after the fault.
  EXPECT_EQ(mediator_.requests(MediatorRpc::ReadElement).size(), call_index(3, FirmwareVersion));

  db_.start();
  EXPECT_EQ(rows(), table({row("m1", kNewShadow, kNewVersion),
                           row("m2", kOldShadow, fault.m2_version_written ? kNewVersion : kOldVersion),
                           row("m3", kOldShadow, kOldVersion), row("m4", kOldShadow, kOldVersion)}));
  expect_second_run_completes_the_work();
}

const std::string kUnreachable = "ConnectError: cannot reach the database at {}/rest/v1/";

INSTANTIATE_TEST_SUITE_P(
    Stops, FleetSyncDatabaseFaults,
    ::testing::Values(
        // Refused connections: the writes report them as the connection
        // failure.
        DatabaseFault{"WholeStack", std::nullopt, FirmwareVersion, kUnreachable.c_str(),
                      {kPoller + "Supabase connection failure meter_id=m2 syncer=PollFirmwareVersion",
                       kPoller + "Supabase connection failure meter_id=m2 syncer=PollSignalQuality"},
                      false},
        DatabaseFault{"Gateway", DatabaseStack::Server::Gateway, SignalQuality, kUnreachable.c_str(),
                      {kPoller + "Supabase connection failure meter_id=m2 syncer=PollSignalQuality"},
                      true},
        // Error replies: no write catches them, so the metric fails.
        DatabaseFault{"RestServer", DatabaseStack::Server::Rest, FirmwareVersion, "APIError: HTTP 502: ",
                      {"[error] quarn_vorare.jobs.metric_sync: failure occurred syncing metric PollFirmwareVersion "
                       "meter_id=m2 mediator_address={}",
                       "[error] quarn_vorare.jobs.metric_sync: failure occurred syncing metric PollSignalQuality "
                       "meter_id=m2 mediator_address={}"},
                      false},
        DatabaseFault{"Postgres", DatabaseStack::Server::Database, SignalQuality, "APIError: HTTP 503: ",
                      {"[error] quarn_vorare.jobs.metric_sync: failure occurred syncing metric PollSignalQuality "
                       "meter_id=m2 mediator_address={}"},
                      true}),
    [](const ::testing::TestParamInfo<DatabaseFault>& info) { return std::string(info.param.name); });

// A meter's failure, met while the database is down, stays in the trace of
// the health mark that the database refused: the mediator client logs no line
// of its own for a malformed reply, so it would otherwise be logged nowhere.
TEST_F(FleetSyncFaults, MeterFailureMetWhileTheDatabaseIsDownIsLoggedWithTheRefusedHealthMark) {
  std::vector<MediatorReply> replies = answering_fleet();
  replies[call_index(2, SignalQuality)] = {.payload = "\x11\x11\x11", .hold = true};
  mediator_.script(MediatorRpc::ReadElement, replies);

  auto running = start_run();
  ASSERT_TRUE(mediator_.wait_for_held_call(20s));
  db_.stop();
  mediator_.release();
  const qv_test::ChildResult result = running.get();

  EXPECT_EQ(result.status, 0) << result.err;
  const std::string refused_mark = "[error] quarn_vorare.jobs.metric_sync: failure occurred syncing metric "
                                   "PollSignalQuality meter_id=m2 mediator_address=" + mediator_.address();
  EXPECT_EQ(lines_at(result.err, "error"),
            (std::vector<std::string>{refused_mark, kJob + "m3 esco=bexo", kJob + "m4 esco=bexo"}))
      << result.err;
  const std::vector<std::string> trace = exception_field(result.err, refused_mark);
  ASSERT_GE(trace.size(), 5u) << result.err;
  EXPECT_EQ(std::vector<std::string>(trace.end() - 5, trace.end() - 1),
            (std::vector<std::string>{"MediatorClientException: MALFORMED_REPLY: malformed reply: frame of 3 bytes "
                                      "holds 2 bytes after its value (meter VRM002, object csq)",
                                      "", "During handling of the above exception, another exception occurred:", ""}));
  EXPECT_TRUE(trace.back().starts_with("ConnectError: cannot reach the database at " + db_.url() +
                                       "/rest/v1/meter_shadows: "))
      << trace.back();

  db_.start();
  EXPECT_EQ(rows(), table({row("m1", kNewShadow, kNewVersion), row("m2", kOldShadow, kNewVersion),
                           row("m3", kOldShadow, kOldVersion), row("m4", kOldShadow, kOldVersion)}));
  expect_second_run_completes_the_work();
}

// ---- the mediator too slow or gone while meter m2 is being synced ----

// A call that outlives its deadline ends, on the caller's side, with gRPC's
// DEADLINE_EXCEEDED and the text "Deadline Exceeded": the fake answers so
// after a short hold instead of the 75 s that a real mediator would take.
TEST_F(FleetSyncFaults, MediatorPastTheDeadlineMarksThatMeterUnhealthyAndTheOthersAreSynced) {
  std::vector<MediatorReply> replies = answering_fleet();
  for (Call call : {FirmwareVersion, SignalQuality}) {
    replies[call_index(2, call)] = {
        .code = ::grpc::StatusCode::DEADLINE_EXCEEDED, .details = "Deadline Exceeded", .delay = 200ms};
  }
  mediator_.script(MediatorRpc::ReadElement, replies);

  const qv_test::ChildResult result = run();

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(lines_at(result.err, "error"), std::vector<std::string>{}) << result.err;
  EXPECT_EQ(lines_at(result.err, "warning"),
            (std::vector<std::string>{
                "[warning] quarn_vorare.mediator.grpc.client: rpc timeout (deadline_exceeded) mediator_address=" +
                    mediator_.address() + " object_id=firmware_version meter_id=VRM002",
                "[warning] quarn_vorare.mediator.grpc.client: rpc timeout (deadline_exceeded) mediator_address=" +
                    mediator_.address() + " object_id=csq meter_id=VRM002"}));
  // Every call carried the 75 s deadline, so a mediator that never answers
  // holds a worker no longer than that.
  for (const auto& request : mediator_.requests()) EXPECT_NEAR(request.time_to_deadline.count(), 75.0, 2.0);
  const std::string timeout = R"("health":"unhealthy","health_details":"no answer from mediator )" +
                              mediator_.address() +
                              " within 75 seconds: DEADLINE_EXCEEDED: Deadline Exceeded (meter VRM002, object "
                              R"x(csq)","csq":null)x";
  EXPECT_EQ(rows(), table({row("m1", kNewShadow, kNewVersion), row("m2", timeout, kOldVersion),
                           row("m3", kNewShadow, kNewVersion), row("m4", kNewShadow, kNewVersion)}));
}

TEST_F(FleetSyncFaults, MediatorGoneMarksEveryMeterAfterItUnhealthyAndTheRunFinishes) {
  std::vector<MediatorReply> replies = answering_fleet();
  replies[call_index(2, FirmwareVersion)].hold = true;
  mediator_.script(MediatorRpc::ReadElement, replies);

  const auto started = std::chrono::steady_clock::now();
  auto running = start_run();
  ASSERT_TRUE(mediator_.wait_for_held_call(20s));
  mediator_.shut_down();
  const qv_test::ChildResult result = running.get();

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_TRUE(result.err.ends_with(kFinished)) << result.err;
  // One line per failed call, from the mediator client; the jobs log none.
  // The details are gRPC's own words.
  std::vector<std::string> expected;
  for (const char* serial : {"VRM002", "VRM003", "VRM004"}) {
    for (const char* object : {"firmware_version", "csq"}) {
      expected.push_back("[error] quarn_vorare.mediator.grpc.client: readElement failed mediator_address=" +
                         mediator_.address() + " code=UNAVAILABLE object_id=" + object + " meter_id=" + serial);
    }
  }
  std::vector<std::string> failed = lines_at(result.err, "error");
  static const std::regex details(R"( details=("(?:[^"\\]|\\.)*"|\S+))");
  for (auto& line : failed) line = std::regex_replace(line, details, "");
  EXPECT_EQ(failed, expected) << result.err;

  const auto shadows = db_.rows("select id, health, health_details, csq from meter_shadows order by id");
  EXPECT_EQ(shadows[0].dump(), R"({"id":"m1",)" + kNewShadow + "}");
  for (int meter = 1; meter < kMeters; ++meter) {
    SCOPED_TRACE(meter);
    const auto& shadow = shadows[static_cast<std::size_t>(meter)];
    EXPECT_EQ(shadow["health"], "unhealthy");
    EXPECT_TRUE(shadow["csq"].is_null());
    // The last failed call of each meter, the signal quality read, found no
    // mediator.
    const std::string details = shadow["health_details"].get<std::string>();
    EXPECT_TRUE(details.starts_with("mediator " + mediator_.address() + " unavailable: UNAVAILABLE: ")) << details;
    EXPECT_TRUE(details.ends_with("(meter VRM00" + std::to_string(meter + 1) + ", object csq)")) << details;
  }
  EXPECT_EQ(db_.sql("select string_agg(firmware_version, ',' order by id) from meter_registry"),
            "VF2,VF1,VF1,VF1\n");
}

}  // namespace
