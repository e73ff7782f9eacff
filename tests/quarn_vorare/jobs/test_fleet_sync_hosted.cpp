// The fleet_sync program end to end against the database as it is hosted:
// answers capped to a few rows, ESCO codes holding pattern characters, HTTPS
// with a private CA, and the gateway connections a run opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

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
using qv_test::MediatorRpc;

const std::string kRunLog = "quarn_vorare.jobs.fleet_sync: ";

// The lines that hold `part`, cut before the `error` field, whose text the
// program's peers choose.
std::vector<std::string> lines_with(const std::string& err, const std::string& part) {
  std::vector<std::string> kept;
  for (const std::string& line : lines_of(err)) {
    if (line.find(part) != std::string::npos) kept.push_back(line.substr(0, line.find(" error=")));
  }
  return kept;
}

class FleetSyncHosted : public ::testing::Test {
 protected:
  void SetUp() override { db_.reset(); }

  std::map<std::string, std::string> env() const {
    return {{"SUPABASE_URL", db_.url()},
            {"SUPABASE_ANON_KEY", db_.anon_key()},
            {"DRAVIN_ROLE_KEY", db_.role_key()},
            {"MEDIATOR_SERVER", mediator_.address()}};
  }

  qv_test::ChildResult run(const std::string& esco, const std::map<std::string, std::string>& env) const {
    qv_test::ProgramRun program;
    program.args = {qv_test::bin_path("fleet_sync").string(), "--freq", "hourly", "--esco", esco};
    program.env = env;
    return qv_test::run_program(program);
  }

  // The serials that the mediator was asked about, in the order asked.
  std::vector<std::string> polled_serials() const {
    std::vector<std::string> serials;
    for (const auto& request : mediator_.requests(MediatorRpc::ReadElement)) {
      serials.push_back(request.as<quarn_vorare::mediator::grpc::generated::ReadElementRequest>().serial());
    }
    return serials;
  }

  // Connected, active meters m<id> of ESCO 1 with a signal-quality metric;
  // `serial_of` gives each meter's serial.
  void seed_meters(int count, const std::function<std::string(int)>& serial_of) const {
    std::string rows =
        "insert into escos (id, code) values (1, 'BEXO');"
        "insert into meter_metrics (name, enabled, run_frequency) values ('PollSignalQuality', true, 'hourly');";
    for (int i = 0; i < count; ++i) {
      const std::string id = "m" + std::to_string(100 + i);
      rows += "insert into meter_registry (id, serial, ip_address, esco, mode) values ('" + id + "', '" +
              serial_of(i) + "', '10.0.0.1', 1, 'active'); insert into meter_shadows (id) values ('" + id + "');";
    }
    db_.sql(rows);
  }

  std::string healthy_meters() const {
    return db_.sql("select count(*) from meter_shadows where health = 'healthy' and csq = 17");
  }

  std::set<std::uint64_t> connections() const {
    std::set<std::uint64_t> seen;
    for (const auto& request : db_.requests()) seen.insert(request.connection);
    return seen;
  }

  DatabaseStack& db_ = qv_test::main_database();
  FakeMediator mediator_;
};

// More meters than one answer holds, behind gateways that drop the count
// the program asks for or its answer: every meter is found, kept and synced
// once, handed to the pool in order of serial (ties by id), whatever the cap.
TEST_F(FleetSyncHosted, MoreMetersThanTheCapAreAllSyncedInSerialOrder) {
  using Gateway = DatabaseStack::Gateway;
  constexpr int kMeters = 23;
  // Serials repeat in pairs, against the order of the ids; three more
  // meters have no address and are found but not synced.
  auto serial_of = [](int i) { return "VRM" + std::to_string(50 - i / 2); };
  struct Case {
    std::optional<int> cap;
    Gateway gateway;
  };
  const std::vector<Case> cases{{5, Gateway::Plain},  {5, Gateway::DropsPrefer},  {5, Gateway::HidesContentRange},
                                {26, Gateway::Plain}, {26, Gateway::DropsPrefer}, {25, Gateway::HidesContentRange},
                                {std::nullopt, Gateway::Plain}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.cap ? "cap " + std::to_string(*c.cap) : "no cap") << ", gateway "
                                    << static_cast<int>(c.gateway));
    db_.reset();
    seed_meters(kMeters, serial_of);
    db_.sql("insert into meter_registry (id, serial, ip_address, esco, mode) values "
            "('n1', 'VRM00', null, 1, 'active'), ('n2', 'VRM99', null, 1, 'active'), ('n3', 'VRM40', null, 1, 'active')");
    db_.set_max_rows(c.cap);
    FakeMediator mediator;
    mediator.script(MediatorRpc::ReadElement, {{.payload = "\x11"}});
    auto env = this->env();
    env["SUPABASE_URL"] = db_.url(c.gateway);
    env["MEDIATOR_SERVER"] = mediator.address();
    // One worker: the jobs run in the order they are handed over.
    env["MAX_PARALLEL_JOBS"] = "1";

    const qv_test::ChildResult result = run("bexo", env);

    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> expected{"[info] " + kRunLog + "starting ... esco=bexo",
                                      "[info] " + kRunLog + "26 meters found esco=bexo",
                                      "[info] " + kRunLog + "23 meters after filtering esco=bexo"};
    std::vector<std::string> serials;
    for (const auto& row : db_.rows("select id, serial from meter_registry where ip_address is not null "
                                    "order by serial, id")) {
      expected.push_back("[info] " + kRunLog + "run_job esco=bexo meter_id=" + row["id"].get<std::string>());
      serials.push_back(row["serial"].get<std::string>());
    }
    expected.push_back("[info] " + kRunLog + "finished esco=bexo");
    EXPECT_EQ(lines_with(result.err, kRunLog), expected);
    EXPECT_EQ(lines_with(result.err, "[error]"), std::vector<std::string>{});
    std::vector<std::string> polled;
    for (const auto& request : mediator.requests(MediatorRpc::ReadElement)) {
      polled.push_back(request.as<quarn_vorare::mediator::grpc::generated::ReadElementRequest>().serial());
    }
    EXPECT_EQ(polled, serials);
    EXPECT_EQ(healthy_meters(), std::to_string(kMeters) + "\n");
  }
}

// 50 meters read 7 at a time while another writer changes the list after
// the first page: every meter that was active throughout is synced exactly
// once, in order of serial, and no meter twice.
TEST_F(FleetSyncHosted, AMeterListThatChangesBetweenPagesSyncsEveryMeterActiveThroughoutOnce) {
  constexpr int kMeters = 50;
  struct Case {
    const char* name;
    const char* change;  // made just before the second page is read
    std::set<std::string> changed;
  };
  // The first page holds m100 to m106 (serials VRM100 to VRM106).
  const std::vector<Case> cases{
      {"a meter of the first page made inactive", "update meter_registry set mode = 'inactive' where id = 'm103'",
       {"m103"}},
      {"the last meter of the first page made inactive",
       "update meter_registry set mode = 'inactive' where id = 'm106'", {"m106"}},
      {"a meter inserted before the second page",
       "insert into meter_registry (id, serial, ip_address, esco, mode) values ('a1', 'VRM1025', '10.0.0.1', 1, "
       "'active'); insert into meter_shadows (id) values ('a1')",
       {"a1"}},
      {"meters gone and come after the first page",
       "update meter_registry set mode = 'inactive' where id in ('m120', 'm140');"
       "insert into meter_registry (id, serial, ip_address, esco, mode) values ('a2', 'VRM1305', '10.0.0.1', 1, "
       "'active'); insert into meter_shadows (id) values ('a2')",
       {"m120", "m140", "a2"}},
      {"a meter of the first page given a later serial", "update meter_registry set serial = 'VRM1455' where id = 'm102'",
       {"m102"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    seed_meters(kMeters, [](int i) { return "VRM" + std::to_string(100 + i); });
    db_.set_max_rows(7);
    db_.change_at_request("meter_registry", 2, c.change);
    FakeMediator mediator;
    mediator.script(MediatorRpc::ReadElement, {{.payload = "\x11"}});
    auto env = this->env();
    env["MEDIATOR_SERVER"] = mediator.address();
    env["MAX_PARALLEL_JOBS"] = "1";

    const qv_test::ChildResult result = run("bexo", env);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(db_.changes_pending(), 0);
    std::vector<std::string> synced;
    for (const std::string& line : lines_with(result.err, "run_job")) synced.push_back(line.substr(line.rfind('=') + 1));
    std::vector<std::string> unchanged;
    std::copy_if(synced.begin(), synced.end(), std::back_inserter(unchanged),
                 [&](const std::string& id) { return !c.changed.contains(id); });
    std::vector<std::string> throughout;
    for (int i = 0; i < kMeters; ++i) {
      const std::string id = "m" + std::to_string(100 + i);
      if (!c.changed.contains(id)) throughout.push_back(id);
    }
    EXPECT_EQ(unchanged, throughout);
    EXPECT_EQ(std::set<std::string>(synced.begin(), synced.end()).size(), synced.size());
    // One job per meter polled, in the order of the serials the jobs read.
    std::vector<std::string> polled;
    for (const auto& request : mediator.requests(MediatorRpc::ReadElement)) {
      polled.push_back(request.as<quarn_vorare::mediator::grpc::generated::ReadElementRequest>().serial());
    }
    EXPECT_EQ(polled.size(), synced.size());
    EXPECT_EQ(std::set<std::string>(polled.begin(), polled.end()).size(), polled.size());
  }
}

// More metric definitions than one answer holds, also behind gateways that
// drop the count: each meter runs every one, in the order of their names
// (the unknown names fail one after another), and a name that two
// definitions bear twice.
TEST_F(FleetSyncHosted, MoreMetricDefinitionsThanTheCapAllRunInTheirOrder) {
  using Gateway = DatabaseStack::Gateway;
  db_.sql(
      "insert into escos (id, code) values (1, 'BEXO');"
      "insert into meter_registry (id, serial, ip_address, esco, mode, firmware_version) values "
      "('m1', 'VRM001', '10.0.0.1', 1, 'active', 'VF1');"
      "insert into meter_shadows (id) values ('m1');"
      "insert into meter_metrics (name, enabled, run_frequency) values "
      "('PollF', true, 'hourly'), ('PollSignalQuality', true, 'hourly'), ('PollB', true, 'hourly'),"
      "('PollOff', false, 'hourly'), ('PollC', true, 'hourly'), ('PollDaily', true, 'daily'),"
      "('PollD', true, 'hourly'), ('PollB', true, 'hourly'), ('PollFirmwareVersion', true, 'hourly'),"
      "('PollA', true, 'hourly'), ('PollE', true, 'hourly'), ('PollB', true, 'hourly')");
  db_.set_max_rows(3);
  for (const Gateway gateway : {Gateway::Plain, Gateway::DropsPrefer, Gateway::HidesContentRange}) {
    SCOPED_TRACE(static_cast<int>(gateway));
    db_.sql("update meter_shadows set health = null, csq = null; update meter_registry set firmware_version = 'VF1'");
    FakeMediator mediator;
    mediator.script(MediatorRpc::ReadElement, {{.payload = "VF2"}, {.payload = "\x11"}});
    auto env = this->env();
    env["SUPABASE_URL"] = db_.url(gateway);
    env["MEDIATOR_SERVER"] = mediator.address();

    const qv_test::ChildResult result = run("bexo", env);

    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> expected;
    for (const char* name : {"PollA", "PollB", "PollB", "PollB", "PollC", "PollD", "PollE", "PollF"}) {
      expected.push_back(std::string("[error] quarn_vorare.jobs.metric_sync: failure occurred syncing metric ") +
                         name + " meter_id=m1 mediator_address=" + mediator.address());
    }
    EXPECT_EQ(lines_with(result.err, "[error]"), expected);
    std::vector<std::string> objects;
    for (const auto& request : mediator.requests(MediatorRpc::ReadElement)) {
      objects.push_back(request.as<quarn_vorare::mediator::grpc::generated::ReadElementRequest>().serial());
    }
    EXPECT_EQ(objects, (std::vector<std::string>{"VRM001", "VRM001"}));
    EXPECT_EQ(db_.rows("select s.health, s.csq, r.firmware_version from meter_shadows s join meter_registry r "
                       "using (id)")
                  .dump(),
              R"([{"health":"healthy","csq":17,"firmware_version":"VF2"}])");
  }
}

// A gateway that answers a later page of a list with 204 and no body gave
// no rows, not an empty page: a meter list so answered ends the run with
// status 1 before any meter is synced, and a metric list so answered fails
// each meter as any failed request does.
TEST_F(FleetSyncHosted, AListPageAnsweredWithoutContentFailsItsRead) {
  const std::string no_content = "ValueError: database reply to a read has no content (HTTP 204)";
  struct Case {
    const char* name;
    int meters;
    const char* more_metrics;  // besides PollSignalQuality
    int status;
    std::vector<std::string> lines;  // cut before the `exception` field
  };
  const std::vector<Case> cases{
      {"the meter list", 5, "", 1, {"[info] " + kRunLog + "starting ... esco=bexo", no_content}},
      {"the metric list",
       2,
       "('PollA', true, 'hourly'), ('PollB', true, 'hourly'), ('PollC', true, 'hourly')",
       0,
       {"[info] " + kRunLog + "starting ... esco=bexo", "[info] " + kRunLog + "2 meters found esco=bexo",
        "[info] " + kRunLog + "2 meters after filtering esco=bexo",
        "[info] " + kRunLog + "run_job esco=bexo meter_id=m100",
        "[error] " + kRunLog + "failure occured syncing meter m100 esco=bexo error=\"" + no_content + "\"",
        "[info] " + kRunLog + "run_job esco=bexo meter_id=m101",
        "[error] " + kRunLog + "failure occured syncing meter m101 esco=bexo error=\"" + no_content + "\"",
        "[info] " + kRunLog + "finished esco=bexo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    seed_meters(c.meters, [](int i) { return "VRM" + std::to_string(100 + i); });
    if (*c.more_metrics != '\0') {
      db_.sql(std::string("insert into meter_metrics (name, enabled, run_frequency) values ") + c.more_metrics);
    }
    db_.set_max_rows(3);
    FakeMediator mediator;
    mediator.script(MediatorRpc::ReadElement, {{.payload = "\x11"}});
    auto env = this->env();
    env["SUPABASE_URL"] = db_.url(DatabaseStack::Gateway::NoContentForTrees);
    env["MEDIATOR_SERVER"] = mediator.address();
    env["MAX_PARALLEL_JOBS"] = "1";

    const qv_test::ChildResult result = run("bexo", env);

    EXPECT_EQ(result.status, c.status) << result.err;
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(result.err)) lines.push_back(line.substr(0, line.find(" exception=")));
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(mediator.requests(MediatorRpc::ReadElement).empty());
    EXPECT_EQ(db_.sql("select count(*) from meter_shadows where health is not null"), "0\n");
  }
}

// The code is text, matched without regard to case: "_", "%", "*" and "\"
// in it stand for themselves. Of codes that differ only in case, the ESCO
// with the lowest id is the one.
TEST_F(FleetSyncHosted, AnEscoCodeMatchesOnlyItsOwnEsco) {
  const std::vector<std::string> codes{"b_xo", "bexo", "b%",  "bZZ", "a*b",  "axb",  "a%b",
                                       "a\\b", "ab",   "Case", "case", "x_y*", "xy", "x_y"};
  std::string rows;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    rows += "insert into escos (id, code) values (" + id + ", " + qv_test::sql_literal(codes[i]) + ");" +
            "insert into meter_registry (id, serial, ip_address, esco, mode) values ('m" + id + "', 'VRM" + id +
            "', '10.0.0.1', " + id + ", 'active'); insert into meter_shadows (id) values ('m" + id + "');";
  }
  rows += "insert into meter_metrics (name, enabled, run_frequency) values ('PollSignalQuality', true, 'hourly');";
  // Twins whose lower id is inserted last.
  rows += "insert into escos (id, code) values (31, 'TWIN'), (30, 'twin');"
          "insert into meter_registry (id, serial, ip_address, esco, mode) values "
          "('m31', 'VRM31', '10.0.0.1', 31, 'active'), ('m30', 'VRM30', '10.0.0.1', 30, 'active');"
          "insert into meter_shadows (id) values ('m31'), ('m30');";
  db_.sql(rows);
  struct Case {
    std::string esco;
    std::vector<std::string> polled;  // empty: no ESCO found
  };
  const std::vector<Case> cases{
      {"B_XO", {"VRM1"}}, {"bexo", {"VRM2"}},  {"b%", {"VRM3"}},  {"A*B", {"VRM5"}},  {"a%b", {"VRM7"}},
      {"a\\b", {"VRM8"}}, {"CASE", {"VRM10"}}, {"X_Y*", {"VRM12"}}, {"x_y", {"VRM14"}}, {"Twin", {"VRM30"}},
      {"b_", {}},         {"*", {}},           {"%", {}},          {"a_b", {}},        {"a\\\\b", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.esco);
    FakeMediator mediator;
    mediator.script(MediatorRpc::ReadElement, {{.payload = "\x11"}});
    auto env = this->env();
    env["MEDIATOR_SERVER"] = mediator.address();

    const qv_test::ChildResult result = run(c.esco, env);

    std::vector<std::string> polled;
    for (const auto& request : mediator.requests(MediatorRpc::ReadElement)) {
      polled.push_back(request.as<quarn_vorare::mediator::grpc::generated::ReadElementRequest>().serial());
    }
    EXPECT_EQ(polled, c.polled);
    // The lines without the bound `esco` field, which the logger quotes.
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(result.err)) lines.push_back(line.substr(0, line.rfind(" esco=")));
    if (c.polled.empty()) {
      EXPECT_EQ(result.status, 10);
      EXPECT_EQ(lines, (std::vector<std::string>{"[info] " + kRunLog + "starting ...",
                                                 "[error] " + kRunLog + "no esco found for " + c.esco}));
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[info] " + kRunLog + "1 meters found"), 1);
  }
  // Only the meters of the matched ESCOs were touched.
  EXPECT_EQ(db_.sql("select string_agg(id, ',' order by id) from meter_shadows where health = 'healthy'"),
            "m1,m10,m12,m14,m2,m3,m30,m5,m7,m8\n");
}

// Over HTTP and over HTTPS (the gateway's certificate signed by a private CA
// that SSL_CERT_FILE names), a run syncs every meter while each worker keeps
// one gateway connection and the main thread one for its lookups.
TEST_F(FleetSyncHosted, EachWorkerKeepsOneGatewayConnectionOverHttpAndHttps) {
  constexpr int kMeters = 30;
  struct Case {
    bool https;
    int workers;
  };
  const std::vector<Case> cases{{false, 1}, {false, 4}, {false, 15}, {true, 1}, {true, 4}, {true, 15}};
  mediator_.script(MediatorRpc::ReadElement, {{.payload = "\x11"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.https ? "https" : "http") << ", " << c.workers << " workers");
    db_.reset();
    seed_meters(kMeters, [](int i) { return "VRM" + std::to_string(100 + i); });
    db_.clear_requests();
    auto env = this->env();
    env["MAX_PARALLEL_JOBS"] = std::to_string(c.workers);
    if (c.https) {
      env["SUPABASE_URL"] = db_.https_url();
      env["SSL_CERT_FILE"] = db_.ca_file();
    }

    const qv_test::ChildResult result = run("bexo", env);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines_with(result.err, "[error]"), std::vector<std::string>{});
    EXPECT_EQ(healthy_meters(), std::to_string(kMeters) + "\n");
    const std::vector<DatabaseStack::Request> requests = db_.requests();
    // Per meter: its serial, its metric list and the shadow write.
    EXPECT_EQ(requests.size(), 2u + 3u * kMeters);
    for (const auto& request : requests) ASSERT_EQ(request.scheme, c.https ? "https" : "http") << request.uri;
    EXPECT_LE(connections().size(), static_cast<std::size_t>(c.workers) + 1);
  }
}

// A gateway the program cannot verify, or that refuses the TLS handshake,
// cannot be reached: the run ends as with a refused connection.
TEST_F(FleetSyncHosted, AnUnverifiedGatewayEndsTheRunLikeARefusedConnection) {
  const qv_test::TestCertificates other("qv other");
  const qv_test::TempDir folder;
  const std::string other_ca = folder.write("other_ca.pem", other.ca_pem).string();
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> cert_file;
  };
  const std::vector<Case> cases{
      {"signed by a CA that SSL_CERT_FILE does not hold", db_.https_url(), other_ca},
      {"signed by a CA that the system's store does not hold", db_.https_url(), std::nullopt},
      {"no TLS at the address", "https" + db_.url().substr(4), db_.ca_file()},
      {"refused", "https://127.0.0.1:9", db_.ca_file()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = this->env();
    env["SUPABASE_URL"] = c.url;
    if (c.cert_file) env["SSL_CERT_FILE"] = *c.cert_file;

    const qv_test::ChildResult result = run("bexo", env);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[0], "[info] " + kRunLog + "starting ... esco=bexo");
    // The rest of the line is curl's own description.
    EXPECT_TRUE(lines[1].starts_with("ConnectError: cannot reach the database at " + c.url + "/rest/v1/escos: "))
        << lines[1];
  }
}

}  // namespace
