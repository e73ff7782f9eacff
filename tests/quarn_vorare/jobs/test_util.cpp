/*
 * Tests the jobs helpers against real database stacks: marking a meter's shadow row healthy or
 * unhealthy, logging failures, and checking the required environment settings. Each database test
 * reseeds the main database, and the extra one where it is used, with two meter rows. It then
 * calls the job routine through a client built from that stack's URL and keys, and compares the
 * PATCH requests the stack recorded and the rows it holds afterwards. Log output is read from a
 * capture that collects the records emitted while it lives. The environment check runs in a child
 * process so that its exit status and standard error can be read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_vorare/jobs/util.hpp"
#include "support/database/database_stack.hpp"
#include "support/support.hpp"

namespace {

using namespace quarn_vorare;
using util::Value;
using util::ValueList;
using util::ValueMap;

// Builds the client from one stack's URL and both keys, so every call made with it reaches that
// stack and no other.
util::Client client_of(const qv_test::DatabaseStack& db) {
  return util::supa_client(db.url(), db.anon_key(), db.role_key());
}

// The PATCH bodies that reached one database, in order.
std::vector<std::string> update_bodies(const qv_test::DatabaseStack& db) {
  // Every recorded request must be a PATCH filtered to the row whose id is m/1, with the slash
  // percent-encoded as %2F. Any other request, or an unencoded id, fails the expectations while
  // its body is still collected.
  std::vector<std::string> bodies;
  for (const auto& request : db.requests()) {
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(request.uri, "/rest/v1/meter_shadows?id=eq.m%2F1");
    bodies.push_back(request.body);
  }
  return bodies;
}

// Fields as JSON text, so that a difference reads plainly.
std::string fields_text(const util::Fields& fields) {
  // Expected and recorded fields both pass through this same map and dump, so the tests compare
  // them as text.
  ValueMap map;
  for (const auto& [key, value] : fields) map.set(key, value);
  return Value(map).dump();
}

class MeterHealth : public ::testing::Test {
 protected:
  // Each test starts from the seed rows on the main database; tests that use the extra database
  // reseed it themselves.
  void SetUp() override { fresh(main); }
  static void fresh(qv_test::DatabaseStack& db) {
    db.reset();
    db.sql(kSeed);
  }
  // Row m/1 starts unhealthy with details "old failure", csq 5 and tariffs_future [1]. Row m2
  // starts healthy with csq 8 and a null tariffs_future, and shows that an update reaches m/1
  // only.
  static constexpr const char* kSeed =
      "insert into meter_shadows (id, health, health_details, csq, tariffs_future) values "
      "('m/1', 'unhealthy', 'old failure', 5, '[1]'), ('m2', 'healthy', '', 8, null)";
  // The tests read m/1 as rows[0] and m2 as rows[1] under this ordering.
  static constexpr const char* kRows =
      "select id, health, health_details, csq, tariffs_future from meter_shadows order by id";

  qv_test::DatabaseStack& main = qv_test::main_database();
  // The unhealthy test expects its one log record to carry exactly these bound fields.
  const util::Logger logger = util::get_logger("test.jobs_util", __FILE__).bind({{"meter_id", "m/1"}});
};

TEST_F(MeterHealth, HealthyMarkAddsTheFixedHealthAfterTheCallersColumns) {
  struct Case {
    const char* name;
    ValueMap columns;
    const char* body;
    const char* row;
  };
  // The body keeps the caller's columns first and appends health and health_details after them. A
  // caller's own health key is overwritten where it stands rather than moved, and a caller's
  // health_details "x" becomes "". With no columns, the row keeps its seeded csq of 5.
  const std::vector<Case> cases{
      {"signal quality",
       {{"csq", 17}},
       R"({"csq":17,"health":"healthy","health_details":""})",
       R"({"id":"m/1","health":"healthy","health_details":"","csq":17,"tariffs_future":[1]})"},
      {"caller's health replaced in place",
       {{"health", "unhealthy"}, {"csq", 3}, {"health_details", "x"}},
       R"({"health":"healthy","csq":3,"health_details":""})",
       R"({"id":"m/1","health":"healthy","health_details":"","csq":3,"tariffs_future":[1]})"},
      {"no columns",
       {},
       R"({"health":"healthy","health_details":""})",
       R"({"id":"m/1","health":"healthy","health_details":"","csq":5,"tariffs_future":[1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(main);
    // Comparing the columns afterwards with this copy shows that the routine leaves the caller's
    // map as it was passed.
    const ValueMap before = c.columns;
    const util::APIResponse response = jobs::update_meter_shadows_when_healthy(client_of(main), "m/1", c.columns);
    EXPECT_EQ(c.columns, before);
    // One call sends exactly one PATCH.
    EXPECT_EQ(update_bodies(main), std::vector<std::string>{c.body});
    const auto rows = main.rows(kRows);
    EXPECT_EQ(rows[0].dump(), c.row);
    // Row m2 must come through every case unchanged.
    EXPECT_EQ(rows[1].dump(), R"({"id":"m2","health":"healthy","health_details":"","csq":8,"tariffs_future":null})");
    // The response carries the updated row, so its health can be read back from the reply.
    ASSERT_EQ(response.data.size(), 1u);
    EXPECT_EQ(response.data[0].as_map().at("health"), Value("healthy"));
  }
}

TEST_F(MeterHealth, HealthyMarkForAMeterWithoutShadowRowChangesNothing) {
  // A PATCH that matches no row returns an empty data list rather than failing, and m/1 keeps its
  // seeded health.
  EXPECT_TRUE(jobs::update_meter_shadows_when_healthy(client_of(main), "absent", {{"csq", 1}}).data.empty());
  EXPECT_EQ(main.rows(kRows)[0]["health"], "unhealthy");
}

TEST_F(MeterHealth, UnhealthyMarkWritesThreeEntriesOnEachDatabaseMainFirst) {
  qv_test::DatabaseStack& extra = qv_test::extra_database();
  struct Case {
    const char* name;
    bool with_extra;
    const char* message;
  };
  // A message with quotes and an equals sign, and an empty message, must both reach health_details
  // exactly as given.
  const std::vector<Case> cases{{"main only", false, "meter=VRM1 \"gone\""},
                                {"main and extra", true, "meter=VRM1 \"gone\""},
                                {"empty message", true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(main);
    fresh(extra);
    // Without an extra client, the extra database must receive no request at all.
    std::optional<util::Client> extra_client;
    if (c.with_extra) extra_client = client_of(extra);
    // The capture is made before the call, so it holds only the records of this call.
    util::LogCapture capture;
    jobs::handle_meter_unhealthy_status(client_of(main), extra_client, logger, "m/1",
                                        mediator::MediatorClientException("VORARE_CONNECTION_FAILURE", c.message));

    // health_details takes the exception's message and csq is cleared to null, while
    // tariffs_future keeps its seeded [1].
    const std::string body =
        Value(ValueMap{{"health", "unhealthy"}, {"health_details", c.message}, {"csq", nullptr}}).dump();
    const std::string row = Value(ValueMap{{"id", "m/1"},
                                           {"health", "unhealthy"},
                                           {"health_details", c.message},
                                           {"csq", nullptr},
                                           {"tariffs_future", ValueList{1}}})
                                .dump();
    EXPECT_EQ(update_bodies(main), std::vector<std::string>{body});
    EXPECT_EQ(main.rows(kRows)[0].dump(), row);
    const auto extra_requests = extra.requests();
    if (c.with_extra) {
      EXPECT_EQ(update_bodies(extra), std::vector<std::string>{body});
      EXPECT_EQ(extra.rows(kRows)[0].dump(), row);
      ASSERT_EQ(extra_requests.size(), 1u);
      // The main database's request is no later than the extra one's, which shows that main is
      // written first.
      EXPECT_LE(main.requests()[0].time, extra_requests[0].time);
    } else {
      EXPECT_TRUE(extra_requests.empty());
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, util::Level::Info);
    EXPECT_EQ(records[0].event, "updating meter_shadows.health to unhealthy");
    // The single info record carries only the logger's bound fields and nothing from the message.
    EXPECT_EQ(fields_text(records[0].fields), fields_text(logger.bound()));
  }
}

TEST_F(MeterHealth, UnhealthyMarkFailureOnMainReachesTheCallerAndSparesExtra) {
  qv_test::DatabaseStack& extra = qv_test::extra_database();
  fresh(extra);
  // With main stopped, the ConnectError reaches the caller, and the extra database sees no
  // request: extra is written only after main succeeds.
  main.stop();
  EXPECT_THROW(jobs::handle_meter_unhealthy_status(client_of(main), client_of(extra), logger, "m/1",
                                                   mediator::MediatorClientException("X", "down")),
               util::ConnectError);
  // Restarts main so that later tests find it running.
  main.start();
  EXPECT_TRUE(extra.requests().empty());
  EXPECT_EQ(extra.rows(kRows)[0]["health_details"], "old failure");
}

TEST_F(MeterHealth, UnhealthyMarkFailureOnExtraReachesTheCallerAfterMainIsWritten) {
  qv_test::DatabaseStack& extra = qv_test::extra_database();
  // Main's row already holds the new details when extra's failure reaches the caller, and nothing
  // undoes that write.
  extra.stop();
  EXPECT_THROW(jobs::handle_meter_unhealthy_status(client_of(main), client_of(extra), logger, "m/1",
                                                   mediator::MediatorClientException("X", "down")),
               util::ConnectError);
  extra.start();
  EXPECT_EQ(main.rows(kRows)[0]["health_details"], "down");
}

TEST(FailureLoggers, LogOneErrorLineWithTheFailureAndItsTraceAndReturn) {
  struct Case {
    const char* event;
    void (*routine)(const util::Logger&, const std::exception&);
  };
  // Both routines share one signature so that one loop can drive them; each must log exactly one
  // error record under its own event.
  const Case cases[] = {{"failure connecting to meter or mediator", jobs::handle_mediator_unknown_failure},
                        {"Supabase connection failure", jobs::handle_supabase_faliure}};
  const util::Logger logger = util::get_logger("test.jobs_util", __FILE__).bind({{"meter_id", "m1"}, {"syncer", "S"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    try {
      // The outer ConnectError carries a nested ValueError. The error field shows only the outer
      // error as "Kind: message". The exception field lists the inner cause first, then a blank
      // line, a linking sentence and a blank line, then the outer error.
      try {
        throw util::ValueError("inner cause");
      } catch (...) {
        std::throw_with_nested(util::ConnectError("cannot reach the database"));
      }
    } catch (const std::exception& error) {
      util::LogCapture capture;
      c.routine(logger, error);
      const auto records = capture.records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, util::Level::Error);
      EXPECT_EQ(records[0].event, c.event);
      const util::Fields expected{
          {"meter_id", "m1"},
          {"syncer", "S"},
          {"error", "ConnectError: cannot reach the database"},
          {"exception", ValueList{"ValueError: inner cause", "",
                                  "The above exception was the direct cause of the following exception:", "",
                                  "ConnectError: cannot reach the database"}}};
      EXPECT_EQ(fields_text(records[0].fields), fields_text(expected));
    }
  }
}

TEST(CheckEnvironmentVars, EndsAtTheFirstMissingSettingWithItsStatus) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* name;
    Text url, key, role_key, meter_id;
    int status;
    const char* line;
  };
  // The checks run in this order: url and anon key together (status 1), then the role key (2),
  // then the meter id (3). An empty string counts as missing and a single space as present. "empty
  // role key, no meter" therefore stops at status 2 and never reaches the missing meter id.
  const std::vector<Case> cases{
      {"empty anon key", "http://db", "", "r", "m", 1,
       "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."},
      {"nothing set", {}, {}, {}, {}, 1, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."},
      {"no url", {}, "k", "r", "m", 1, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."},
      {"empty role key, no meter", "http://db", "k", "", {}, 2, "Environment variable DRAVIN_ROLE_KEY not set."},
      {"empty meter id", "http://db", "k", "r", "", 3, "Environment variable METER_ID not set."},
      {"blank values are present", " ", " ", " ", " ", 0, nullptr},
      {"all present", "http://db", "k", "r", "m", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On a missing setting the check ends the child with its status; when the check returns, the
    // lambda's 0 becomes the status.
    const auto result = qv_test::run_in_child([&] {
      jobs::check_environment_vars(util::get_logger("test.jobs_util", __FILE__), c.url, c.key, c.role_key, c.meter_id);
      return 0;
    });
    EXPECT_EQ(result.status, c.status);
    if (c.line == nullptr) {
      EXPECT_EQ(result.err, "");
    } else {
      // One line: "<time> [error] <logger>: <event>".
      const auto blank = result.err.find(' ');
      ASSERT_NE(blank, std::string::npos) << result.err;
      EXPECT_EQ(result.err.substr(blank + 1), std::string("[error] test.jobs_util: ") + c.line + "\n");
    }
    // No case may write anything to standard output.
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
