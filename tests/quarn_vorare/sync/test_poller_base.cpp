/*
 * Tests how a meter poller's sync turns one scripted poll into database writes, log lines and,
 * when configured, writes to a second database. ScriptedPoller replaces fetch_metrics with a
 * test-supplied function and exposes PollerBase's protected helpers, so a test can drive either
 * the whole sync or a single write step. Most fixtures call fresh to seed known rows and clear the
 * request log, then run the poller and compare the recorded HTTP requests, the rows read back and
 * the captured log records against exact strings. Second-database tests rerun this same program as
 * a child process with chosen environment variables, because those settings are read only when the
 * library loads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quarn_vorare/mediator/mediator_client_exception.hpp"
#include "quarn_vorare/sync/poller_base.hpp"
#include "support/database/database_stack.hpp"
#include "support/support.hpp"

namespace {

using namespace quarn_vorare;
using sync::UpdatesTuple;
using util::Date;
using util::DateTime;
using util::Value;
using util::ValueList;
using util::ValueMap;

// A poller whose poll the test scripts; the meter API is not involved.
class ScriptedPoller : public sync::PollerBase {
 public:
  using Poll = std::function<UpdatesTuple()>;
  // Only the client and the meter id vary between tests; the other arguments to PollerBase are
  // fixed here.
  ScriptedPoller(const util::Client& supabase, std::string meter_id, Poll poll)
      : PollerBase(supabase, nullptr, std::move(meter_id), "VRM1"), poll_(std::move(poll)) {}
  // Returns the script's result or lets its exception propagate, which is how the tests reach
  // sync's failure branches.
  UpdatesTuple fetch_metrics() override { return poll_(); }

  using PollerBase::_sanitize_props;
  using PollerBase::_update_registry;
  using PollerBase::_update_shadow;
  using PollerBase::supabase_extra;

 private:
  // Called once per fetch_metrics call; a throwing script stands in for a failed poll.
  Poll poll_;
};

// Differs from ScriptedPoller only in its class name, which LogLinesNameThePollersOwnClass expects
// in each log record's "syncer" field.
class OtherPoller : public ScriptedPoller {
 public:
  using ScriptedPoller::ScriptedPoller;
};

// Copies the record's fields into a ValueMap in iteration order and dumps it as JSON; the expected
// log strings depend on the text that dump produces.
std::string text_of(const util::Fields& fields) {
  ValueMap map;
  for (const auto& [key, value] : fields) map.set(key, value);
  return Value(map).dump();
}

// "<level> <event> <fields as JSON>" per record: exact and readable.
std::vector<std::string> lines_of(const std::vector<util::LogRecord>& records) {
  std::vector<std::string> lines;
  for (const auto& record : records) {
    // Example: an info record with event "update shadow props" becomes "INFO update shadow props
    // {...}", matching the strings the cases spell out.
    lines.push_back(util::level_name(record.level) + " " + record.event + " " + text_of(record.fields));
  }
  return lines;
}

// One line per recorded request, in order; the body is appended after a space only when present,
// so a GET reads "GET <uri>" with no trailing space.
std::vector<std::string> requests_of(const qv_test::DatabaseStack& db) {
  std::vector<std::string> lines;
  for (const auto& request : db.requests()) {
    lines.push_back(request.method + " " + request.uri + (request.body.empty() ? "" : " " + request.body));
  }
  return lines;
}

// A poll with neither shadow nor registry updates; the "both absent" case shows sync then sends no
// request and logs nothing.
UpdatesTuple skip() { return UpdatesTuple(std::nullopt, std::nullopt); }

// Uses the stack's URL, anon key and role key, so requests land on the stack whose request log the
// tests read.
util::Client client_of(const qv_test::DatabaseStack& db) {
  return util::supa_client(db.url(), db.anon_key(), db.role_key());
}

// One esco, registry row m1 with serial VRM1 and firmware 1.0, and shadow row m1 unhealthy with
// details 'old' and csq 4; every expected row below starts from these values.
constexpr const char* kSeed =
    "insert into escos (id, code) values (1, 'bexo');"
    "insert into meter_registry (id, serial, hardware, esco, mode, firmware_version, "
    "daylight_savings_correction_enabled) values ('m1', 'VRM1', 'H1', 1, 'active', '1.0', true);"
    "insert into meter_shadows (id, health, health_details, csq) values ('m1', 'unhealthy', 'old', 4)";
// Selects only the columns the expectations compare, so the dumped rows stay short and exact.
constexpr const char* kShadow = "select health, health_details, csq, tariffs_future from meter_shadows";
constexpr const char* kRegistry =
    "select serial, hardware, esco, firmware_version, daylight_savings_correction_enabled from meter_registry";
// The shadow row as seeded; tariffs_future reads back null because the seed leaves that column
// out.
constexpr const char* kShadowSeeded =
    R"([{"health":"unhealthy","health_details":"old","csq":4,"tariffs_future":null}])";
constexpr const char* kRegistrySeeded =
    R"([{"serial":"VRM1","hardware":"H1","esco":1,"firmware_version":"1.0","daylight_savings_correction_enabled":true}])";
// The fields every record from a ScriptedPoller for m1 carries, spliced after the opening brace of
// each expected field list.
constexpr const char* kBound = R"("meter_id":"m1","syncer":"ScriptedPoller")";

// The seeded rows and an empty request log.
void fresh(qv_test::DatabaseStack& db) {
  // Reset comes before the seed so each case sees the seeded rows and an empty request log rather
  // than state left by the previous case.
  db.reset();
  db.sql(kSeed);
}

// Dates and date-times inside maps, however deep, become ISO text, with Z written as +00:00 and
// zone-less times kept without one; anything inside a list, even a map within it, keeps its
// original value, and other value types pass through unchanged.
TEST(SanitizeProps, ConvertsDatesInMapsAtEveryDepthAndLeavesListsAlone) {
  struct Case {
    const char* name;
    ValueMap props;
    ValueMap expected;
  };
  const Date day = Date::parse_iso("2024-03-31");
  const std::vector<Case> cases{
      {"date", {{"d", day}}, {{"d", "2024-03-31"}}},
      {"date-time with its zone",
       {{"t", DateTime::parse_iso("2024-03-31T01:00:00+00:00")}},
       {{"t", "2024-03-31T01:00:00+00:00"}}},
      {"zone given as Z", {{"t", DateTime::parse_iso("2024-03-31T01:00:00Z")}}, {{"t", "2024-03-31T01:00:00+00:00"}}},
      {"date-time without a zone", {{"t", DateTime::parse_iso("2024-03-31T01:00:00")}}, {{"t", "2024-03-31T01:00:00"}}},
      {"microseconds",
       {{"t", DateTime::parse_iso("2024-03-31T01:00:00.000500+00:00")}},
       {{"t", "2024-03-31T01:00:00.000500+00:00"}}},
      {"offset with seconds",
       {{"t", DateTime::parse_iso("2024-03-31T01:00:00-01:30:15")}},
       {{"t", "2024-03-31T01:00:00-01:30:15"}}},
      {"maps three deep",
       {{"a", ValueMap{{"b", ValueMap{{"c", day}, {"n", 1}}}}}},
       {{"a", ValueMap{{"b", ValueMap{{"c", "2024-03-31"}, {"n", 1}}}}}}},
      {"lists",
       {{"l", ValueList{day, ValueMap{{"d", day}}, ValueList{ValueMap{{"d", day}}, day}, 5}}},
       {{"l", ValueList{day, ValueMap{{"d", "2024-03-31"}}, ValueList{ValueMap{{"d", day}}, day}, 5}}}},
      {"other values",
       {{"s", "x"}, {"i", 3}, {"r", 2.5}, {"f", false}, {"n", nullptr}, {"m", util::Decimal::parse("12.50").value()}},
       {{"s", "x"}, {"i", 3}, {"r", 2.5}, {"f", false}, {"n", nullptr}, {"m", util::Decimal::parse("12.50").value()}}},
  };
  // This test calls _sanitize_props directly and never syncs, so no server needs to listen at this
  // address.
  ScriptedPoller poller(util::supa_client("http://127.0.0.1:9", "a", "r"), "m1", skip);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before the call so the second check can show the input map is left unmodified.
    const ValueMap before = c.props;
    const ValueMap result = poller._sanitize_props(c.props);
    EXPECT_TRUE(result == c.expected) << Value(result).dump();
    EXPECT_TRUE(c.props == before);
  }
}

// Equality is type-aware: text compares exactly ("1.0" differs from "1.00"), text never equals a
// number, booleans never equal numbers, and null equals only null; integers, floats and decimals
// compare by value, yet 2^53+1 against 2^53 as a double differs, so large integers are not just
// converted to double. Lists compare in order, maps without regard to key order.
TEST(RegistryValuesEqual, DecidesWhatCountsAsChanged) {
  struct Case {
    Value new_value;
    Value stored;
    bool equal;
  };
  // Calls value() unchecked, so each literal passed here must parse as a decimal.
  const auto decimal = [](const char* text) { return Value(util::Decimal::parse(text).value()); };
  const std::vector<Case> cases{
      {nullptr, nullptr, true},
      {"", nullptr, false},
      {0, nullptr, false},
      {"1.0", "1.0", true},
      {"1.0", "1.00", false},
      {"5", 5, false},
      {5, 5.0, true},
      {5.0, 5, true},
      {5, 5.5, false},
      {decimal("12.50"), 12.5, true},
      {decimal("0.1"), 0.1, true},
      {decimal("3"), 3, true},
      {9007199254740993LL, 9007199254740992.0, false},
      {true, true, true},
      {false, true, false},
      // A flag is stored in a boolean column: a number is never the same value.
      {true, 1, false},
      {false, 0, false},
      {ValueList{1, 2}, ValueList{1, 2.0}, true},
      {ValueList{1, 2}, ValueList{2, 1}, false},
      // jsonb keeps no key order, so a map read back may come in another one.
      {ValueMap{{"a", 1}, {"b", 2}}, ValueMap{{"b", 2}, {"a", 1}}, true},
      {ValueMap{{"a", 1}}, ValueMap{{"a", 1}, {"b", 2}}, false},
      {ValueMap{{"a", ValueList{ValueMap{{"x", 1}}}}}, ValueMap{{"a", ValueList{ValueMap{{"x", 1.0}}}}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync::registry_values_equal(c.new_value, c.stored), c.equal)
        << c.new_value.dump() << " against " << c.stored.dump();
  }
}

// Each test starts from the seeded rows; db is the shared main database and main is a client
// pointed at it.
class PollerSync : public ::testing::Test {
 protected:
  void SetUp() override { fresh(db); }
  qv_test::DatabaseStack& db = qv_test::main_database();
  const util::Client main = client_of(db);
};

// Expected behaviour: a shadow update is patched with health set to healthy and empty details; a
// registry update first reads the named columns, then patches; empty maps send nothing; a
// MediatorClientException marks the shadow unhealthy with the exception's detail text and csq
// null; any other exception is logged as an error and nothing is written.
TEST_F(PollerSync, WritesWhatThePollGaveShadowFirst) {
  struct Case {
    const char* name;
    ScriptedPoller::Poll poll;
    std::vector<std::string> requests;
    const char* shadow;
    const char* registry;
    std::vector<std::string> log;
  };
  // Ends in a space so each case appends the JSON body the same way requests_of does.
  const std::string shadow_patch = "PATCH /rest/v1/meter_shadows?id=eq.m1 ";
  const std::vector<Case> cases{
      {"both absent", skip, {}, kShadowSeeded, kRegistrySeeded, {}},
      {"both empty", [] { return UpdatesTuple(ValueMap{}, ValueMap{}); }, {}, kShadowSeeded, kRegistrySeeded, {}},
      {"shadow with an empty registry map",
       [] {
         // The empty registry map produces no registry GET, just as an absent one would.
         return UpdatesTuple(ValueMap{{"csq", 12}}, ValueMap{});
       },
       {shadow_patch + R"({"csq":12,"health":"healthy","health_details":""})"},
       R"([{"health":"healthy","health_details":"","csq":12,"tariffs_future":null}])",
       kRegistrySeeded,
       {std::string("INFO update shadow props {") + kBound + R"(,"update_props":{"csq":12}})"}},
      {"registry only keeps the health",
       [] {
         // Without a shadow map the shadow row keeps its seeded unhealthy health, so health
         // becomes healthy only alongside a shadow write.
         return UpdatesTuple(std::nullopt, ValueMap{{"firmware_version", "2.0"}});
       },
       {"GET /rest/v1/meter_registry?select=firmware_version&id=eq.m1",
        R"(PATCH /rest/v1/meter_registry?id=eq.m1 {"firmware_version":"2.0"})"},
       kShadowSeeded,
       R"([{"serial":"VRM1","hardware":"H1","esco":1,"firmware_version":"2.0","daylight_savings_correction_enabled":true}])",
       {std::string("INFO update registry props {") + kBound + R"(,"update_props":{"firmware_version":"2.0"}})",
        std::string("INFO value update {") + kBound +
            R"(,"key":"firmware_version","old_value":"1.0","new_value":"2.0"})",
        std::string("INFO updated meter_registry {") + kBound +
            R"(,"update_result":[{"id":"m1","serial":"VRM1","ip_address":null,"hardware":"H1","esco":1,"mode":"active","firmware_version":"2.0","daylight_savings_correction_enabled":true}]})"}},
      {"both, dates in a list stored as text",
       [] {
         // Although sanitizing leaves values in lists alone, the request body still carries this
         // date as ISO text and the column reads it back that way.
         return UpdatesTuple(ValueMap{{"tariffs_future", ValueList{Date::parse_iso("2024-03-31")}}},
                             ValueMap{{"daylight_savings_correction_enabled", false}});
       },
       {shadow_patch + R"({"tariffs_future":["2024-03-31"],"health":"healthy","health_details":""})",
        "GET /rest/v1/meter_registry?select=daylight_savings_correction_enabled&id=eq.m1",
        R"(PATCH /rest/v1/meter_registry?id=eq.m1 {"daylight_savings_correction_enabled":false})"},
       R"([{"health":"healthy","health_details":"","csq":4,"tariffs_future":["2024-03-31"]}])",
       R"([{"serial":"VRM1","hardware":"H1","esco":1,"firmware_version":"1.0","daylight_savings_correction_enabled":false}])",
       {std::string("INFO update shadow props {") + kBound + R"(,"update_props":{"tariffs_future":["2024-03-31"]}})",
        std::string("INFO update registry props {") + kBound +
            R"(,"update_props":{"daylight_savings_correction_enabled":false}})",
        std::string("INFO value update {") + kBound +
            R"(,"key":"daylight_savings_correction_enabled","old_value":true,"new_value":false})",
        std::string("INFO updated meter_registry {") + kBound +
            R"(,"update_result":[{"id":"m1","serial":"VRM1","ip_address":null,"hardware":"H1","esco":1,"mode":"active","firmware_version":"1.0","daylight_savings_correction_enabled":false}]})"}},
      {"mediator failure marks the meter unhealthy",
       []() -> UpdatesTuple { throw mediator::MediatorClientException("VORARE_CONNECTION_FAILURE", "meter=VRM1"); },
       {shadow_patch + R"({"health":"unhealthy","health_details":"meter=VRM1","csq":null})"},
       R"([{"health":"unhealthy","health_details":"meter=VRM1","csq":null,"tariffs_future":null}])",
       kRegistrySeeded,
       {std::string("INFO updating meter_shadows.health to unhealthy {") + kBound + "}"}},
      {"other failure writes nothing",
       []() -> UpdatesTuple { throw util::ValueError("Meter not found with id m1"); },
       {},
       kShadowSeeded,
       kRegistrySeeded,
       {std::string("ERROR failure connecting to meter or mediator {") + kBound +
        R"(,"error":"ValueError: Meter not found with id m1","exception":["ValueError: Meter not found with id m1"]})"}},
  };
  // Each case reseeds and opens its own capture, so requests, rows and log lines reflect that case
  // only; the request list is compared in order, which pins the shadow write before the registry
  // read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(db);
    util::LogCapture capture;
    // A temporary poller is enough: sync does all the work inside this statement.
    ScriptedPoller(main, "m1", c.poll).sync();
    EXPECT_EQ(requests_of(db), c.requests);
    EXPECT_EQ(db.rows(kShadow).dump(), c.shadow);
    EXPECT_EQ(db.rows(kRegistry).dump(), c.registry);
    EXPECT_EQ(lines_of(capture.records()), c.log);
  }
}

// The select lists the given keys in the map's order, comma-encoded as %2C; each key logs either a
// value update or an unchanged skip, and the PATCH is sent only if something changed and carries
// only the changed columns. The first case shows 1.0 equal to a stored integer 1.
TEST_F(PollerSync, RegistryWriteSendsOnlyChangedColumnsInTheRowsOrder) {
  struct Case {
    const char* name;
    ValueMap props;
    std::vector<std::string> requests;
    std::vector<std::string> events;
  };
  const std::string select = "GET /rest/v1/meter_registry?select=";
  const std::vector<Case> cases{
      {"all unchanged, 1.0 against a stored 1",
       {{"firmware_version", "1.0"}, {"esco", 1.0}},
       {select + "firmware_version%2Cesco&id=eq.m1"},
       {"update registry props", "value unchanged, skipping ...", "value unchanged, skipping ..."}},
      {"one of two changed",
       {{"hardware", "H2"}, {"firmware_version", "1.0"}},
       {select + "hardware%2Cfirmware_version&id=eq.m1", R"(PATCH /rest/v1/meter_registry?id=eq.m1 {"hardware":"H2"})"},
       {"update registry props", "value update", "value unchanged, skipping ...", "updated meter_registry"}},
      {"stored null against a value",
       {{"ip_address", "10.0.0.1"}},
       {select + "ip_address&id=eq.m1", R"(PATCH /rest/v1/meter_registry?id=eq.m1 {"ip_address":"10.0.0.1"})"},
       {"update registry props", "value update", "updated meter_registry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(db);
    util::LogCapture capture;
    // Called directly rather than through sync, so no shadow request appears in the log.
    ScriptedPoller(main, "m1", skip)._update_registry(c.props);
    EXPECT_EQ(requests_of(db), c.requests);
    std::vector<std::string> events;
    for (const auto& record : capture.records()) events.push_back(record.event);
    EXPECT_EQ(events, c.events);
  }
}

// With no row for the id, the registry read finds nothing, sync throws IndexError and no PATCH
// follows; the only log record is the one written before the read.
TEST_F(PollerSync, RegistryWriteForAMissingRowFailsAndWritesNothing) {
  util::LogCapture capture;
  EXPECT_THROW(ScriptedPoller(main, "absent",
                              [] {
                                return UpdatesTuple(std::nullopt, ValueMap{{"serial", "x"}});
                              })
                   .sync(),
               util::IndexError);
  EXPECT_EQ(requests_of(db), std::vector<std::string>{"GET /rest/v1/meter_registry?select=serial&id=eq.absent"});
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].event, "update registry props");
}

// With the database down, each write step catches the connection error and logs exactly one error
// record, two records in all with the props line, and the rows are unchanged once it is back.
TEST_F(PollerSync, LostMainDatabaseIsLoggedOnceAndTheWriteReturns) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPoller&)> write;
  };
  const std::vector<Case> cases{
      {"shadow",
       [](ScriptedPoller& p) {
         p._update_shadow({{"csq", 1}});
       }},
      {"registry",
       [](ScriptedPoller& p) {
         p._update_registry({{"serial", "x"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built while the database is up; only the write runs against the stopped stack.
    ScriptedPoller poller(main, "m1", skip);
    db.stop();
    util::LogCapture capture;
    EXPECT_NO_THROW(c.write(poller));
    // Restarted before any assertion, so an ASSERT returning early cannot leave the shared
    // database down for later tests.
    db.start();
    const auto failures = capture.with_event("Supabase connection failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, util::Level::Error);
    // rfind with position 0 is a prefix test: the error text must start with this message.
    EXPECT_EQ(failures[0].field("error").as_text().rfind("ConnectError: cannot reach the database at ", 0), 0u);
    EXPECT_EQ(capture.records().size(), 2u);
  }
  EXPECT_EQ(db.rows(kShadow).dump(), kShadowSeeded);
  EXPECT_EQ(db.rows(kRegistry).dump(), kRegistrySeeded);
}

// The syncer field follows each object's own class, so the derived OtherPoller is not logged under
// its base's name.
TEST_F(PollerSync, LogLinesNameThePollersOwnClass) {
  util::LogCapture capture;
  ScriptedPoller(main, "m1", [] { return UpdatesTuple(ValueMap{{"csq", 1}}, std::nullopt); }).sync();
  OtherPoller(main, "m1", [] { return UpdatesTuple(ValueMap{{"csq", 2}}, std::nullopt); }).sync();
  const auto records = capture.with_event("update shadow props");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].field("syncer"), Value("ScriptedPoller"));
  EXPECT_EQ(records[1].field("syncer"), Value("OtherPoller"));
  EXPECT_EQ(records[0].field("meter_id"), records[1].field("meter_id"));
}

// The second database's settings are read when the library is loaded, so each
// case runs in a fresh process of this test program with its environment.
// The child prints its log lines; the parent owns the databases.
struct Scenario {
  const char* name;
  // Receives the main client built from the parent's settings; the scenario is picked by name in
  // the child.
  std::function<void(const util::Client& main)> run;
};

// A static list so the child, selecting by QV_SCENARIO, and the parent, passing names, share the
// same names.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all{
      {"shadow and registry",
       [](const util::Client& main) {
         ScriptedPoller(main, "m1", [] {
           return UpdatesTuple(ValueMap{{"csq", 7}}, ValueMap{{"firmware_version", "2.0"}});
         }).sync();
       }},
      {"mediator failure",
       [](const util::Client& main) {
         ScriptedPoller(main, "m1", []() -> UpdatesTuple {
           throw mediator::MediatorClientException("VORARE_EOF", "meter=VRM1");
         }).sync();
       }},
      {"environment changed after load",
       [](const util::Client& main) {
         // Flips each variable away from its state at load: unset when the second database was
         // configured then, pointed at an unused address when it was not, so a poller that still
         // follows load-time settings shows it.
         const bool at_load = sync::extra_database_settings().sync_extra;
         for (const char* name : {"SUPABASE_URL_EXTRA", "SUPABASE_ANON_KEY_EXTRA", "DRAVIN_ROLE_KEY_EXTRA"}) {
           if (at_load) {
             ::unsetenv(name);
           } else {
             ::setenv(name, "http://127.0.0.1:9", 1);
           }
         }
         ScriptedPoller poller(main, "m1", [] { return UpdatesTuple(ValueMap{{"csq", 9}}, std::nullopt); });
         // Printed before the log lines are, so it is the child's first record line; a bool
         // streams as 1 or 0.
         std::cout << "record|extra client " << poller.supabase_extra.has_value() << "\n";
         poller.sync();
       }},
  };
  return all;
}

// Skipped in ordinary runs; only a child started by ExtraDatabase::run sets QV_SCENARIO. It runs
// the matching scenario against the parent's main database and prints every captured log line with
// the record| prefix the parent filters on.
TEST(ExtraDatabaseScenario, Run) {
  const char* name = std::getenv("QV_SCENARIO");
  if (name == nullptr) GTEST_SKIP() << "runs only as a child of the ExtraDatabase tests";
  util::LogCapture capture;
  const util::Client main =
      util::supa_client(std::getenv("QV_MAIN_URL"), std::getenv("QV_MAIN_ANON"), std::getenv("QV_MAIN_ROLE"));
  for (const auto& scenario : scenarios()) {
    if (scenario.name == std::string(name)) scenario.run(main);
  }
  for (const auto& line : lines_of(capture.records())) std::cout << "record|" << line << "\n";
}

// Both the main and the second database start from the seeded rows in every test.
class ExtraDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh(main);
    fresh(extra);
  }

  // Runs a scenario with the second database's variables as given (none:
  // unset) and gives the child's log lines.
  std::vector<std::string> run(const char* scenario, std::optional<std::string> url, std::optional<std::string> key,
                               std::optional<std::string> role_key) {
    // The child is this same program on Linux, filtered to the scenario test.
    qv_test::ProgramRun child;
    child.args = {"/proc/self/exe", "--gtest_filter=ExtraDatabaseScenario.Run"};
    child.env = qv_test::current_env();
    // Removed first so a variable set in the parent's environment cannot leak into a case that
    // expects it unset.
    for (const char* name : {"SUPABASE_URL_EXTRA", "SUPABASE_ANON_KEY_EXTRA", "DRAVIN_ROLE_KEY_EXTRA"}) {
      child.env.erase(name);
    }
    if (url) child.env["SUPABASE_URL_EXTRA"] = *url;
    if (key) child.env["SUPABASE_ANON_KEY_EXTRA"] = *key;
    if (role_key) child.env["DRAVIN_ROLE_KEY_EXTRA"] = *role_key;
    child.env["QV_SCENARIO"] = scenario;
    child.env["QV_MAIN_URL"] = main.url();
    child.env["QV_MAIN_ANON"] = main.anon_key();
    child.env["QV_MAIN_ROLE"] = main.role_key();
    const auto result = qv_test::run_program(child);
    // A nonzero exit means the child failed or crashed; its output is attached for diagnosis, but
    // the lines are still returned.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::vector<std::string> lines;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
      // substr(7) drops the seven characters of "record|", leaving the same text lines_of builds.
      if (line.rfind("record|", 0) == 0) lines.push_back(line.substr(7));
    }
    return lines;
  }
  // Configures the second database fully, with all three variables taken from the extra stack.
  std::vector<std::string> run_with_extra(const char* scenario) {
    return run(scenario, extra.url(), extra.anon_key(), extra.role_key());
  }

  qv_test::DatabaseStack& main = qv_test::main_database();
  qv_test::DatabaseStack& extra = qv_test::extra_database();
};

// The shadow row after a poll giving csq 7: the seed's csq 4 replaced and health set to healthy
// with empty details.
constexpr const char* kHealthy7 = R"([{"health":"healthy","health_details":"","csq":7,"tariffs_future":null}])";

// The second database gets exactly one request, the shadow PATCH, and the main database three:
// shadow PATCH, registry GET, registry PATCH. The timestamps order the second database's write
// after main's shadow write and before the registry read; registry changes never reach the second
// database.
TEST_F(ExtraDatabase, ShadowAndHealthReachBothDatabasesMainFirstRegistryMainOnly) {
  run_with_extra("shadow and registry");
  EXPECT_EQ(main.rows(kShadow).dump(), kHealthy7);
  EXPECT_EQ(extra.rows(kShadow).dump(), kHealthy7);
  EXPECT_EQ(main.rows(kRegistry)[0]["firmware_version"], "2.0");
  EXPECT_EQ(extra.rows(kRegistry).dump(), kRegistrySeeded);
  const auto main_requests = main.requests();
  const auto extra_requests = extra.requests();
  ASSERT_EQ(extra_requests.size(), 1u);
  EXPECT_EQ(extra_requests[0].uri, "/rest/v1/meter_shadows?id=eq.m1");
  ASSERT_EQ(main_requests.size(), 3u);
  EXPECT_LE(main_requests[0].time, extra_requests[0].time);
  EXPECT_LE(extra_requests[0].time, main_requests[1].time);

  // Only main is reseeded; extra keeps the healthy row from the first run, so the unhealthy row
  // read back proves the failure path also wrote to it.
  fresh(main);
  extra.clear_requests();
  run_with_extra("mediator failure");
  const char* unhealthy = R"([{"health":"unhealthy","health_details":"meter=VRM1","csq":null,"tariffs_future":null}])";
  EXPECT_EQ(main.rows(kShadow).dump(), unhealthy);
  EXPECT_EQ(extra.rows(kShadow).dump(), unhealthy);
}

// An unset or empty value in any of the three variables leaves the second database untouched while
// main is still written.
TEST_F(ExtraDatabase, IsOffUnlessAllThreeSettingsAreSetAndNotEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> url, key, role_key;
  };
  const std::vector<Case> cases{
      {"role key unset", extra.url(), extra.anon_key(), std::nullopt},
      {"role key empty", extra.url(), extra.anon_key(), ""},
      {"url empty", "", extra.anon_key(), extra.role_key()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(main);
    run("shadow and registry", c.url, c.key, c.role_key);
    EXPECT_EQ(main.rows(kShadow).dump(), kHealthy7);
    EXPECT_TRUE(extra.requests().empty());
    EXPECT_EQ(extra.rows(kShadow).dump(), kShadowSeeded);
  }
}

// The first run has no variables at load and sets them afterwards, yet the poller has no second
// client and no request reaches it; the second run has them at load and unsets them afterwards,
// yet the client exists and csq 9 is written there.
TEST_F(ExtraDatabase, SettingsAreThoseReadAtLoad) {
  EXPECT_EQ(run("environment changed after load", std::nullopt, std::nullopt, std::nullopt)[0], "extra client 0");
  EXPECT_TRUE(extra.requests().empty());
  EXPECT_EQ(run_with_extra("environment changed after load")[0], "extra client 1");
  EXPECT_EQ(extra.rows(kShadow)[0]["csq"], 9);
}

// With main down, each write step logs one connection error and the second database receives
// nothing, so a failed main shadow write also skips the mirrored one. The registry read fails, so
// no value-update lines appear.
TEST_F(ExtraDatabase, LostMainDatabaseSparesTheSecondWithOneErrorLine) {
  main.stop();
  const auto lines = run_with_extra("shadow and registry");
  main.start();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("INFO update shadow props ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("ERROR Supabase connection failure {", 0), 0u);
  EXPECT_EQ(lines[2].rfind("INFO update registry props ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("ERROR Supabase connection failure {", 0), 0u);
  EXPECT_TRUE(extra.requests().empty());
  EXPECT_EQ(extra.rows(kShadow).dump(), kShadowSeeded);
}

// With only the second database down, main still gets both writes, and the line after the shadow
// props line is the skip error naming the second database's address.
TEST_F(ExtraDatabase, LostSecondDatabaseIsLoggedAndMainIsWritten) {
  extra.stop();
  const auto lines = run_with_extra("shadow and registry");
  extra.start();
  EXPECT_EQ(main.rows(kShadow).dump(), kHealthy7);
  EXPECT_EQ(main.rows(kRegistry)[0]["firmware_version"], "2.0");
  ASSERT_GE(lines.size(), 2u);
  const std::string prefix = std::string("ERROR Supabase connection failure on extra supabase handle, skipping ... {") +
                             kBound + R"(,"error":"ConnectError: cannot reach the database at )" + extra.url();
  EXPECT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
}

}  // namespace
