// The fleet_sync program end to end: the built binary against the real
// database stack and the fake mediator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "quarn_vorare/mediator/grpc/client.hpp"
#include "quarn_vorare/mediator/grpc/generated/mediator.pb.h"
#include "support/database/database_stack.hpp"
#include "support/mediator/fake_mediator.hpp"
#include "support/mediator/test_certificates.hpp"
#include "run_log.hpp"
#include "support/support.hpp"

namespace {

using qv_test::DatabaseStack;
using qv_test::lines_of;
using qv_test::FakeMediator;
using qv_test::MediatorReply;
using qv_test::MediatorRpc;

// Codes differ in case from what the tests pass: bexo, Bexo and BEXO all find ESCO 1, and IDLE
// finds 3, which has no active meter.
constexpr const char* kEscos = "insert into escos (id, code) values (1, 'BEXO'), (2, 'b_xo2'), (3, 'idle');";

// The database is shared by all tests, so SetUp resets it and inserts the ESCOs again; env gives
// the four variables a run needs; run starts the built fleet_sync with exactly the environment
// passed to it.
class FleetSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes first so that ids 1 to 3 are free for kEscos.
    db_.reset();
    db_.sql(kEscos);
  }

  std::map<std::string, std::string> env() const {
    return {{"SUPABASE_URL", db_.url()},
            {"SUPABASE_ANON_KEY", db_.anon_key()},
            {"DRAVIN_ROLE_KEY", db_.role_key()},
            {"MEDIATOR_SERVER", mediator_.address()}};
  }

  // args is taken by value so that the binary path can be put in front of it.
  qv_test::ChildResult run(std::vector<std::string> args, const std::map<std::string, std::string>& env) const {
    args.insert(args.begin(), qv_test::bin_path("fleet_sync").string());
    qv_test::ProgramRun program;
    program.args = std::move(args);
    program.env = env;
    return qv_test::run_program(program);
  }

  // The serials that the mediator was asked about, sorted.
  std::vector<std::string> polled_serials() const {
    // Sorted, so the comparison does not depend on the order in which workers called.
    std::vector<std::string> serials;
    for (const auto& request : mediator_.requests(MediatorRpc::ReadElement)) {
      serials.push_back(request.as<quarn_vorare::mediator::grpc::generated::ReadElementRequest>().serial());
    }
    std::sort(serials.begin(), serials.end());
    return serials;
  }

  // A reference to the one main database stack; nothing is torn down per test, only reset in
  // SetUp.
  DatabaseStack& db_ = qv_test::main_database();
  FakeMediator mediator_;
};

// Active and inactive meters, connected or not, of two ESCOs; one meter whose
// mediator calls fail; an hourly metric list with a name no poller bears
// between two that run, and metrics that must not run.
TEST_F(FleetSync, SyncsTheConnectedActiveMetersOfTheEscoAndMarksTheFailedOneUnhealthy) {
  // Of ESCO 1's active meters (m1, m2, m3, m6), m3 with a null IP is filtered out while m2 with an
  // empty IP stays, giving the logged 4 and 3. Only the enabled hourly metrics run:
  // PollSignalQuality, PollNothing and PollFirmwareVersion.
  db_.sql(
      "insert into meter_registry (id, serial, ip_address, hardware, esco, mode, firmware_version) values "
      "('m1', 'VRM001', '10.0.0.1', 'VRM-1P', 1, 'active', 'VF1'),"
      "('m2', 'VRM002', '', 'VRM-1P', 1, 'active', 'VF2'),"
      "('m3', 'VRM003', null, 'VRM-1P', 1, 'active', 'VF1'),"
      "('m4', 'VRM004', '10.0.0.4', 'VRM-1P', 1, 'inactive', 'VF1'),"
      "('m5', 'VRM005', '10.0.0.5', 'VRM-1P', 2, 'active', 'VF1'),"
      "('m6', 'VRM006', '10.0.0.6', 'VRM-1P', 1, 'active', 'VF1');"
      "insert into meter_shadows (id, health, health_details, csq) values "
      "('m1', 'unhealthy', 'old', 3), ('m2', 'unhealthy', 'old', 3), ('m3', 'unhealthy', 'old', 3),"
      "('m4', 'unhealthy', 'old', 3), ('m5', 'unhealthy', 'old', 3), ('m6', 'healthy', '', 9);"
      "insert into meter_metrics (name, enabled, run_frequency) values "
      "('PollSignalQuality', true, 'hourly'), ('PollNothing', true, 'hourly'),"
      "('PollFirmwareVersion', true, 'hourly'), ('PollDaylightSavings', true, 'daily'),"
      "('PollFutureTariffs', false, 'hourly')");
  // One worker, so the mediator is asked in a fixed order: per meter by
  // serial, the metrics by name, the firmware version, then the signal
  // quality.
  const MediatorReply down{.code = grpc::StatusCode::UNAVAILABLE, .details = "mediator down"};
  // Replies are consumed in call order. m1's firmware VF1 becomes VF2 and its signal quality is
  // read; m2 is read the same way; both of m6's calls fail. PollNothing makes no call.
  mediator_.script(MediatorRpc::ReadElement, {{.payload = "VF2"}, {.payload = "\x11"},   // VRM001
                                              {.payload = "VF2"}, {.payload = "\x07"},   // VRM002
                                              down, down});                              // VRM006
  auto env = this->env();
  // The single worker that the fixed order of replies above relies on.
  env["MAX_PARALLEL_JOBS"] = "1";

  const qv_test::ChildResult result = run({"--freq", "hourly", "--esco", "bexo"}, env);

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  // Three meters, two reads each: firmware version and signal quality.
  EXPECT_EQ(polled_serials(), (std::vector<std::string>{"VRM001", "VRM001", "VRM002", "VRM002", "VRM006", "VRM006"}));
  // The mark of the last failed call, the signal quality read.
  const std::string failure = "mediator " + mediator_.address() +
                              " unavailable: UNAVAILABLE: mediator down (meter VRM006, object csq)";
  // m3 to m5 keep their old shadows. m6 becomes unhealthy, with the last failure as its detail and
  // csq cleared to null.
  EXPECT_EQ(db_.rows("select id, health, health_details, csq from meter_shadows order by id").dump(),
            R"([{"id":"m1","health":"healthy","health_details":"","csq":17},)"
            R"({"id":"m2","health":"healthy","health_details":"","csq":7},)"
            R"({"id":"m3","health":"unhealthy","health_details":"old","csq":3},)"
            R"({"id":"m4","health":"unhealthy","health_details":"old","csq":3},)"
            R"({"id":"m5","health":"unhealthy","health_details":"old","csq":3},)"
            R"({"id":"m6","health":"unhealthy","health_details":")" + failure + R"(","csq":null}])");
  EXPECT_EQ(db_.rows("select id, firmware_version from meter_registry order by id").dump(),
            R"([{"id":"m1","firmware_version":"VF2"},{"id":"m2","firmware_version":"VF2"},)"
            R"({"id":"m3","firmware_version":"VF1"},{"id":"m4","firmware_version":"VF1"},)"
            R"({"id":"m5","firmware_version":"VF1"},{"id":"m6","firmware_version":"VF1"}])");
  // Time stamps removed, so that lines compare exactly.
  const std::vector<std::string> lines = lines_of(result.err);
  const std::vector<std::string> run_lines{
      "[info] quarn_vorare.jobs.fleet_sync: starting ... esco=bexo",
      "[info] quarn_vorare.jobs.fleet_sync: 4 meters found esco=bexo",
      "[info] quarn_vorare.jobs.fleet_sync: 3 meters after filtering esco=bexo",
      "[info] quarn_vorare.jobs.fleet_sync: run_job esco=bexo meter_id=m1",
      "[info] quarn_vorare.jobs.fleet_sync: run_job esco=bexo meter_id=m2",
      "[info] quarn_vorare.jobs.fleet_sync: run_job esco=bexo meter_id=m6",
      "[info] quarn_vorare.jobs.fleet_sync: finished esco=bexo",
  };
  std::vector<std::string> seen;
  // Only fleet_sync's own lines; the metric_sync lines are checked separately below.
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(seen),
               [](const std::string& line) { return line.find("jobs.fleet_sync: ") != std::string::npos; });
  EXPECT_EQ(seen, run_lines);
  // The unknown metric fails on each meter with the meter's fields; the
  // metrics after it still ran (the signal qualities above).
  const std::string unknown = "[error] quarn_vorare.jobs.metric_sync: failure occurred syncing metric PollNothing "
                              "meter_id=m1 mediator_address=" + mediator_.address() +
                              " error=\"KeyError: no poller named PollNothing\"";
  // Three: once for each polled meter.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("syncing metric PollNothing") != std::string::npos; }),
            3);
  // The exception= part that follows varies, so only the line's start is matched.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.starts_with(unknown + " exception="); }))
      << result.err;
}

// The peak of concurrent mediator calls equals the worker count when there are more meters than
// workers, and no meter is read twice or missed.
TEST_F(FleetSync, PeakMetersInFlightEqualsMaxParallelJobsAndEachMeterIsSyncedOnce) {
  struct Case {
    const char* max_parallel_jobs;  // null: unset
    int meters;
    int peak;
  };
  // More meters than workers, so that every worker is busy at once.
  const Case cases[] = {{"4", 8, 4}, {nullptr, 20, 15}, {"", 16, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_parallel_jobs ? c.max_parallel_jobs : "unset");
    db_.reset();
    db_.sql(kEscos);
    std::string rows = "insert into meter_metrics (name, enabled, run_frequency) values ('PollSignalQuality', true, "
                       "'12hourly');";
    std::vector<std::string> serials;
    for (int i = 0; i < c.meters; ++i) {
      const std::string id = std::to_string(100 + i);
      serials.push_back("VRM" + id);
      rows += "insert into meter_registry (id, serial, ip_address, esco, mode) values ('m" + id + "', 'VRM" + id +
              "', '10.0.0.1', 1, 'active'); insert into meter_shadows (id) values ('m" + id + "');";
    }
    db_.sql(rows);
    FakeMediator mediator;
    // Held long enough that the first calls of all workers overlap even when
    // the database answers slowly on a loaded machine.
    mediator.script(MediatorRpc::ReadElement, {{.payload = "\x11", .delay = std::chrono::milliseconds(1500)}});
    auto env = this->env();
    // A new mediator per case, so max_in_flight counts only this run.
    env["MEDIATOR_SERVER"] = mediator.address();
    if (c.max_parallel_jobs) env["MAX_PARALLEL_JOBS"] = c.max_parallel_jobs;

    const qv_test::ChildResult result = run({"--freq", "12hourly", "--esco", "BEXO"}, env);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(mediator.max_in_flight(), c.peak);
    std::vector<std::string> polled;
    for (const auto& request : mediator.requests(MediatorRpc::ReadElement)) {
      polled.push_back(request.as<quarn_vorare::mediator::grpc::generated::ReadElementRequest>().serial());
    }
    std::sort(polled.begin(), polled.end());
    // Every serial appears exactly once, so no meter was skipped or synced twice.
    EXPECT_EQ(polled, serials);
    // db_.sql returns its result as text with a trailing newline.
    EXPECT_EQ(db_.sql("select count(*) from meter_shadows where health = 'healthy' and csq = 17"),
              std::to_string(c.meters) + "\n");
  }
}

TEST_F(FleetSync, EndsWithTheStatusAndErrorLineOfEachRefusal) {
  db_.sql(
      "insert into meter_registry (id, serial, ip_address, esco, mode) values "
      "('m1', 'VRM001', null, 1, 'active'), ('m2', 'VRM002', '10.0.0.2', 3, 'inactive')");
  const auto base = env();
  // A copy of the base environment with changes applied first and then the listed keys removed.
  auto with = [&](std::map<std::string, std::string> changes, std::vector<std::string> unset = {}) {
    auto env = base;
    for (auto& [key, value] : changes) env[key] = value;
    for (const auto& key : unset) env.erase(key);
    return env;
  };
  const std::string usage = "usage: fleet_sync [-h] --freq FREQ [--esco ESCO]\n";
  const std::string log = "quarn_vorare.jobs.fleet_sync: ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::vector<std::string> err;
    bool touches_database;
  };
  // Exit statuses: 2 for URL or anon key, 3 for role key, 4 for mediator, 10 when no ESCO matches,
  // 11 when no meter is found, 0 when meters exist but none has an address, 2 for argument errors,
  // and 1 for a bad MAX_PARALLEL_JOBS. The first case also removes the role key and mediator, yet
  // reports only the anon key, because that check comes first.
  const std::vector<Case> cases{
      {"anon key empty",
       {"--freq", "daily", "--esco", "bexo"},
       with({{"SUPABASE_ANON_KEY", ""}}, {"DRAVIN_ROLE_KEY", "MEDIATOR_SERVER"}),
       2,
       {"[error] " + log + "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set. esco=bexo"},
       false},
      {"role key unset",
       {"--freq", "daily", "--esco", "bexo"},
       with({}, {"DRAVIN_ROLE_KEY"}),
       3,
       {"[error] " + log + "Environment variable DRAVIN_ROLE_KEY not set. esco=bexo"},
       false},
      {"mediator empty",
       {"--freq", "daily", "--esco", "bexo"},
       with({{"MEDIATOR_SERVER", ""}}),
       4,
       {"[error] " + log + "Environment variable MEDIATOR_SERVER not set. esco=bexo"},
       false},
      {"no esco",
       {"--freq", "daily", "--esco", "nope"},
       base,
       10,
       {"[info] " + log + "starting ... esco=nope", "[error] " + log + "no esco found for nope esco=nope"},
       true},
      {"no active meter",
       {"--freq", "daily", "--esco", "IDLE"},
       base,
       11,
       {"[info] " + log + "starting ... esco=IDLE", "[info] " + log + "0 meters found esco=IDLE",
        "[error] " + log + "no meters record found esco=IDLE"},
       true},
      {"no connected meter",
       {"--freq", "daily", "--esco", "Bexo"},
       base,
       0,
       {"[info] " + log + "starting ... esco=Bexo", "[info] " + log + "1 meters found esco=Bexo",
        "[info] " + log + "0 meters after filtering esco=Bexo", "[info] " + log + "finished esco=Bexo"},
       true},
      {"a pattern character is no pattern",
       {"--freq", "daily", "--esco", "b%"},
       base,
       10,
       {"[info] " + log + "starting ... esco=b%", "[error] " + log + "no esco found for b% esco=b%"},
       true},
      {"freq missing",
       {"--esco", "bexo"},
       base,
       2,
       {"usage: fleet_sync [-h] --freq FREQ [--esco ESCO]",
        "fleet_sync: error: the following arguments are required: --freq"},
       false},
      {"freq unknown",
       {"--freq", "weekly"},
       base,
       2,
       {"usage: fleet_sync [-h] --freq FREQ [--esco ESCO]",
        "fleet_sync: error: argument --freq: invalid choice: 'weekly' (choose from 'hourly', 'daily', '12hourly')",
},
       false},
      {"max parallel jobs not a whole number",
       {"--freq", "daily"},
       with({{"MAX_PARALLEL_JOBS", "4.5"}}),
       1,
       {"ValueError: MAX_PARALLEL_JOBS must be a whole number, not '4.5'"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each case, so touches_database reflects only this run.
    db_.clear_requests();
    const qv_test::ChildResult result = run(c.args, c.env);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(lines_of(result.err), c.err);
    // Environment and argument refusals happen before any database request; ESCO and meter lookups
    // do reach it.
    EXPECT_EQ(!db_.requests().empty(), c.touches_database);
  }
}

// The code stays literal text inside its filters (an escaped pattern, and a
// regular expression for the "*" the service would read as "%"): it adds no
// parameter and changes no filter.
TEST_F(FleetSync, TheEscoCodeIsOnlyEverTheTextOfItsFilters) {
  db_.clear_requests();
  // The code holds &, = and * that would act as filter syntax if they were not escaped.
  const qv_test::ChildResult result = run({"--freq", "daily", "--esco", "x&code=like.*&order=id"}, env());
  EXPECT_EQ(result.status, 10) << result.err;
  const std::vector<DatabaseStack::Request> requests = db_.requests();
  // One request: the ESCO lookup finds nothing, so the run stops there with status 10.
  ASSERT_EQ(requests.size(), 1u);
  // In the ilike filter, & and = are percent-encoded and * becomes _. The imatch filter anchors
  // the code with ^ and $ and backslash-escapes &, =, . and *, so only the literal text can match.
  EXPECT_EQ(requests[0].uri,
            "/rest/v1/escos?select=id&code=ilike.x%26code%3Dlike._%26order%3Did"
            "&code=imatch.%5Ex%5C%26code%5C%3Dlike%5C.%5C%2A%5C%26order%5C%3Did%24&order=id.asc.nullslast");
}

TEST_F(FleetSync, DatabaseDownEndsWithStatusOneAndTheConnectionFailure) {
  // Started again before any assertion, since a failed ASSERT would return early and leave the
  // shared database down for later tests.
  db_.stop();
  const qv_test::ChildResult result = run({"--freq", "hourly", "--esco", "bexo"}, env());
  db_.start();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = lines_of(result.err);
  // Exactly the starting line and the connection error; nothing follows.
  ASSERT_EQ(lines.size(), 2u) << result.err;
  EXPECT_EQ(lines[0], "[info] quarn_vorare.jobs.fleet_sync: starting ... esco=bexo");
  // The rest of the line is curl's own description.
  EXPECT_TRUE(lines[1].starts_with("ConnectError: cannot reach the database at " + db_.url() + "/rest/v1/escos: "))
      << lines[1];
}

// Every secret variable set (the database keys and the certificates working,
// the rest canaries): no path of a run, good or failing, shows one on either
// stream (run_program searches both).
TEST_F(FleetSync, NoRunShowsASecret) {
  db_.sql(
      "insert into meter_registry (id, serial, ip_address, esco, mode) values ('m1', 'VRM001', '10.0.0.1', 1, 'active');"
      "insert into meter_shadows (id, health, health_details, csq) values ('m1', 'healthy', '', 9);"
      "insert into meter_metrics (name, enabled, run_frequency) values ('PollSignalQuality', true, 'hourly')");
  // The certificates are issued for the server name the client checks.
  const qv_test::TestCertificates certs(quarn_vorare::mediator::grpc::MEDIATOR_TLS_SERVER_NAME);
  FakeMediator tls_mediator(certs.server_tls());
  // Every canary variable is set first, then the real values needed for a working run overwrite
  // their canaries.
  auto base = qv_test::canary_environment();
  for (auto& [name, value] : env()) base[name] = value;
  base["MEDIATOR_SERVER"] = tls_mediator.address();
  base["MEDIATOR_CLIENT_CERT"] = qv_test::base64(certs.client_cert_pem);
  base["MEDIATOR_CLIENT_KEY"] = qv_test::base64(certs.client_key_pem);
  base["MEDIATOR_CA_CERT"] = qv_test::base64(certs.ca_pem);
  for (const auto& [name, value] : {std::pair{"SOCKS_HOST", "127.0.0.1"}, {"SOCKS_PORT", "9"}, {"SOCKS_USERNAME", "u"}}) {
    base[name] = value;
  }
  auto with = [&](std::map<std::string, std::string> changes, std::vector<std::string> unset = {}) {
    auto env = base;
    for (auto& [key, value] : changes) env[key] = value;
    for (const auto& key : unset) env.erase(key);
    return env;
  };
  const MediatorReply signal{.payload = "\x11"};
  const MediatorReply meter_error{.code = grpc::StatusCode::INTERNAL, .details = "meter did not answer"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    MediatorReply reply;
    int status;
  };
  // Mediator-side problems still end with status 0. Keys refused by the gateway or database end
  // with 1, and a missing role key with 3.
  const std::vector<Case> cases{
      {"synced over mutual TLS", base, signal, 0},
      {"meter error", base, meter_error, 0},
      {"mediator signed by another CA", with({{"MEDIATOR_CA_CERT", qv_test::base64(certs.other_ca_pem)}}), signal, 0},
      {"certificate text that is no certificate",
       with({{"MEDIATOR_CLIENT_KEY", qv_test::base64(qv_test::secret_canary("MEDIATOR_CLIENT_KEY"))}}), signal, 0},
      {"certificates incomplete", with({}, {"MEDIATOR_CA_CERT"}), signal, 0},
      {"unreachable mediator", with({{"MEDIATOR_SERVER", "127.0.0.1:9"}}), signal, 0},
      {"anon key the gateway refuses", with({{"SUPABASE_ANON_KEY", qv_test::secret_canary("SUPABASE_ANON_KEY")}}),
       signal, 1},
      {"role key the database refuses", with({{"DRAVIN_ROLE_KEY", qv_test::secret_canary("DRAVIN_ROLE_KEY")}}), signal,
       1},
      {"role key missing", with({}, {"DRAVIN_ROLE_KEY"}), signal, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is scripted again before each run.
    tls_mediator.script(MediatorRpc::ReadElement, {c.reply});
    EXPECT_EQ(run({"--freq", "hourly", "--esco", "bexo"}, c.env).status, c.status);
  }
  // The database outage runs with the full secret environment, as a failing path of its own.
  db_.stop();
  const qv_test::ChildResult down = run({"--freq", "hourly", "--esco", "bexo"}, base);
  db_.start();
  EXPECT_EQ(down.status, 1);
}

// Active connected meters m100, m101 ... of ESCO 1 with one hourly metric.
void add_meters(DatabaseStack& db, int count) {
  // Ids count up from 100, so meters are m100, m101 and so on, with serials VRM100 and upwards.
  std::string rows = "insert into meter_metrics (name, enabled, run_frequency) values ('PollSignalQuality', true, "
                     "'hourly');";
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(100 + i);
    rows += "insert into meter_registry (id, serial, ip_address, esco, mode) values ('m" + id + "', 'VRM" + id +
            "', '10.0.0.1', 1, 'active'); insert into meter_shadows (id) values ('m" + id + "');";
  }
  db.sql(rows);
}

// A whole number as an operator writes it, any size: below 1 the run has one
// worker, and never more workers than meters.
TEST_F(FleetSync, MaxParallelJobsTakesAnyWholeNumberAndBelowOneRunsOneWorker) {
  add_meters(db_, 6);
  struct Accepted {
    const char* text;
    int peak;
  };
  // Six meters, so that up to six workers are busy at once.
  const Accepted accepted[] = {{" 3", 3}, {"+3 ", 3}, {" \v\f\r+3\t\n", 3}, {"0", 1}, {" -2 ", 1},
                               {"99999999999", 6}, {"-99999999999999999999999", 1},
                               {"99999999999999999999999", 6}};
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(std::string("accepted '") + c.text + "'");
    // Health and csq are cleared, so the count below reflects only this run.
    db_.sql("update meter_shadows set health = null, csq = null");
    FakeMediator mediator;
    mediator.script(MediatorRpc::ReadElement, {{.payload = "\x11", .delay = std::chrono::milliseconds(600)}});
    auto env = this->env();
    env["MEDIATOR_SERVER"] = mediator.address();
    env["MAX_PARALLEL_JOBS"] = c.text;
    const qv_test::ChildResult result = run({"--freq", "hourly", "--esco", "BEXO"}, env);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(mediator.max_in_flight(), c.peak);
    EXPECT_EQ(db_.sql("select count(*) from meter_shadows where health = 'healthy' and csq = 17"), "6\n");
  }
  // Refused: a sign followed by a space, two signs, a trailing sign, an inner space, hex,
  // underscores, decimals, exponents, a blank and a lone sign.
  const char* refused[] = {"+ 3", "++3", "+-3", "-+3", "- 3", "3 3", "3+", "0x3", "3_0", "3.0", "1e1", " ", "+", "-"};
  for (const char* text : refused) {
    SCOPED_TRACE(std::string("refused '") + text + "'");
    auto env = this->env();
    env["MAX_PARALLEL_JOBS"] = text;
    db_.clear_requests();
    const qv_test::ChildResult result = run({"--freq", "hourly", "--esco", "BEXO"}, env);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(lines_of(result.err),
              std::vector<std::string>{std::string("ValueError: MAX_PARALLEL_JOBS must be a whole number, not '") +
                                       text + "'"});
    // The refusal comes before any database request.
    EXPECT_TRUE(db_.requests().empty());
  }
}

}  // namespace
