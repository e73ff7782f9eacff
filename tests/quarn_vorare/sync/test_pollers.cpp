/*
 * Runs the four poller plug-ins against a real test database and checks what each one asks the
 * meter, what it logs and what it writes. load_pollers loads the libraries once so that they
 * register. run_poller then resets and seeds the database and looks the poller up by name through
 * sync::pollers_named. It builds the poller from a database client, a FakePrepayAPI with a
 * scripted answer, a meter id and the serial VRM1, and calls sync() once while logs are captured.
 * Each test compares the "LEVEL event" lines, the recorded API calls and JSON dumps of the shadow
 * and registry rows.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quarn_vorare/mediator/api_prepay.hpp"
#include "quarn_vorare/mediator/mediator_client_exception.hpp"
#include "quarn_vorare/sync/poller_base.hpp"
#include "support/database/database_stack.hpp"
#include "support/support.hpp"

namespace {

using namespace quarn_vorare;
using util::Value;
using util::ValueList;
using util::ValueMap;

// The meter API stand-in: every call is recorded and gives the scripted answer.
class FakePrepayAPI : public mediator::VorarePrepayAPI {
 public:
  // The answer function is invoked afresh on every API call, so an answer that throws makes each
  // of the four methods throw.
  explicit FakePrepayAPI(std::function<Value()> answer) : answer_(std::move(answer)) {}
  Value firmware_version(const std::string& serial) override { return call("firmware_version", serial); }
  Value daylight_savings_correction_enabled(const std::string& serial) override {
    return call("daylight_savings_correction_enabled", serial);
  }
  Value tariffs_future_read(const std::string& serial) override { return call("tariffs_future_read", serial); }
  Value csq(const std::string& serial) override { return call("csq", serial); }

  // Each entry is "method serial" in call order; tests compare the whole vector, so an extra,
  // missing or reordered call fails them.
  std::vector<std::string> calls;

 private:
  // The call is recorded before answer_ runs, so it is kept even when the answer throws; the
  // failure test relies on this to see which method was tried.
  Value call(const std::string& method, const std::string& serial) {
    calls.push_back(method + " " + serial);
    return answer_();
  }
  std::function<Value()> answer_;
};

// Loads the four plug-ins once, as the sync job does, so that they register.
void load_pollers() {
  // A function-local static is initialised once per process, so later calls skip loading. A failed
  // dlopen adds a non-fatal failure with the dlerror text, but the lambda still returns true, so
  // the load is not retried. RTLD_NOW resolves every symbol at load time, so a missing symbol
  // fails here instead of mid-test. RTLD_NODELETE keeps the library mapped even if its handle were
  // closed.
  static const bool loaded = [] {
    // QV_POLLER_PLUGINS must expand to a comma-separated list of C strings, since it fills a
    // braced list of const char*.
    for (const char* path : {QV_POLLER_PLUGINS}) {
      if (::dlopen(path, RTLD_NOW | RTLD_NODELETE) == nullptr) ADD_FAILURE() << ::dlerror();
    }
    return true;
  }();
  (void)loaded;
}

// The expected dumps list their keys in this select order, e.g. health before csq.
constexpr const char* kShadow = "select health, health_details, csq, tariffs_future from meter_shadows";
constexpr const char* kRegistry = "select firmware_version, daylight_savings_correction_enabled from meter_registry";
// The shadow row exactly as seed() leaves it; tariffs_future is null because seed never sets it. A
// case expects this when the poller must not touch the shadow.
constexpr const char* kShadowSeeded =
    R"([{"health":"unhealthy","health_details":"old","csq":4,"tariffs_future":null}])";

// hardware and firmware are spliced in raw as SQL literals, so callers pass quoted text such as
// "'H1'" or the bare word null. Both rows get id m1, and the registry row gets serial VRM1 and the
// daylight flag true.
std::string seed(const char* hardware, const char* firmware) {
  return std::string(
             "insert into meter_registry (id, serial, hardware, firmware_version, "
             "daylight_savings_correction_enabled) values ('m1', 'VRM1', ") +
         hardware + ", " + firmware +
         ", true);"
         "insert into meter_shadows (id, health, health_details, csq) values ('m1', 'unhealthy', 'old', 4)";
}

// Arguments are raw JSON, so text comes with its quotes: registry_row("\"1.0\"", "true") gives
// [{"firmware_version":"1.0","daylight_savings_correction_enabled":true}].
std::string registry_row(const char* firmware, const char* daylight) {
  return std::string(R"([{"firmware_version":)") + firmware + R"(,"daylight_savings_correction_enabled":)" + daylight +
         "}]";
}

// Runs one poller of the package against the seeded database.
// Gives the level and event of each log line; the records themselves go to
// `records`.
std::vector<std::string> run_poller(const char* poller, const char* meter_id, FakePrepayAPI& api,
                                    std::vector<util::LogRecord>& records,
                                    const std::string& rows = seed("'H1'", "'1.0'")) {
  qv_test::DatabaseStack& db = qv_test::main_database();
  // Reset comes before seeding, so each run starts from the same two rows whatever an earlier case
  // wrote.
  db.reset();
  db.sql(rows);
  const util::Client main = util::supa_client(db.url(), db.anon_key(), db.role_key());
  util::LogCapture capture;
  // at(0) is bounds-checked, so an unregistered name fails here. The registered entry is called
  // with the client, the API, the meter id and the serial, and sync() runs on what it returns.
  sync::pollers_named(poller).at(0)(main, &api, meter_id, "VRM1")->sync();
  records = capture.records();
  std::vector<std::string> events;
  // Each line becomes the level name, a space and the event, e.g. "INFO update shadow props".
  for (const auto& record : records) events.push_back(util::level_name(record.level) + " " + record.event);
  return events;
}

// A name that was never registered gives an empty list rather than failing.
TEST(PollerPackage, EachPollerIsRegisteredOnceUnderItsClassName) {
  load_pollers();
  for (const char* name : {"PollFirmwareVersion", "PollDaylightSavings", "PollFutureTariffs", "PollSignalQuality"}) {
    EXPECT_EQ(sync::pollers_named(name).size(), 1u) << name;
  }
  EXPECT_TRUE(sync::pollers_named("PollNothing").empty());
}

TEST(Pollers, PollWriteOrSkipAsTheMeterAndRegistrySay) {
  load_pollers();
  qv_test::DatabaseStack& db = qv_test::main_database();
  // One row per scenario: the SQL seed, the scripted meter answer, and the expected API calls,
  // shadow dump, registry dump and log lines.
  struct Case {
    const char* name;
    const char* poller;
    std::string seed;
    std::function<Value()> answer;
    std::vector<std::string> calls;
    std::string shadow;
    std::string registry;
    std::vector<std::string> events;
  };
  // Unchanged values give no writes and no log lines. The number 1 still overwrites the stored
  // text '1', so the comparison is by type as well as value, and the registry then shows the text
  // "1". Hardware VRM-3P and VRM-3P-CT make the daylight and tariff pollers skip the meter without
  // calling it. Shadow writes also set health to healthy and health_details to empty text.
  const std::vector<Case> cases{
      {"firmware unchanged",
       "PollFirmwareVersion",
       seed("'H1'", "'1.0'"),
       [] { return Value("1.0"); },
       {"firmware_version VRM1"},
       kShadowSeeded,
       registry_row("\"1.0\"", "true"),
       {}},
      {"firmware stored null",
       "PollFirmwareVersion",
       seed("'H1'", "null"),
       [] { return Value("2.1"); },
       {"firmware_version VRM1"},
       kShadowSeeded,
       registry_row("\"2.1\"", "true"),
       {"INFO update firmware_version", "INFO update registry props", "INFO value update",
        "INFO updated meter_registry"}},
      {"firmware as a number where text is stored",
       "PollFirmwareVersion",
       seed("'H1'", "'1'"),
       [] { return Value(1); },
       {"firmware_version VRM1"},
       kShadowSeeded,
       registry_row("\"1\"", "true"),
       {"INFO update firmware_version", "INFO update registry props", "INFO value update",
        "INFO updated meter_registry"}},
      {"daylight on three-phase hardware",
       "PollDaylightSavings",
       seed("'VRM-3P'", "'1.0'"),
       [] { return Value(false); },
       {},
       kShadowSeeded,
       registry_row("\"1.0\"", "true"),
       {}},
      {"daylight flag false",
       "PollDaylightSavings",
       seed("'H1'", "'1.0'"),
       [] { return Value(false); },
       {"daylight_savings_correction_enabled VRM1"},
       kShadowSeeded,
       registry_row("\"1.0\"", "false"),
       {"INFO update registry props", "INFO value update", "INFO updated meter_registry"}},
      {"tariffs on a three-phase meter",
       "PollFutureTariffs",
       seed("'VRM-3P-CT'", "'1.0'"),
       [] { return Value(ValueList{}); },
       {},
       kShadowSeeded,
       registry_row("\"1.0\"", "true"),
       {}},
      {"tariffs with dates",
       "PollFutureTariffs",
       seed("'H1'", "'1.0'"),
       [] {
         // The date in the answer is stored and dumped as ISO text inside tariffs_future.
         return Value(ValueList{ValueMap{{"from", util::Date::parse_iso("2024-03-31")}, {"rate", 0.25}}});
       },
       {"tariffs_future_read VRM1"},
       R"([{"health":"healthy","health_details":"","csq":4,"tariffs_future":[{"from":"2024-03-31","rate":0.25}]}])",
       registry_row("\"1.0\"", "true"),
       {"INFO update shadow props"}},
      {"signal quality with no value",
       "PollSignalQuality",
       seed("'H1'", "'1.0'"),
       [] { return Value(); },
       {"csq VRM1"},
       R"([{"health":"healthy","health_details":"","csq":null,"tariffs_future":null}])",
       registry_row("\"1.0\"", "true"),
       {"INFO update shadow props"}},
  };
  for (const auto& c : cases) {
    // Labels any failure below with the case name.
    SCOPED_TRACE(c.name);
    // A new API object per case, so calls holds only this run's calls.
    FakePrepayAPI api(c.answer);
    std::vector<util::LogRecord> records;
    EXPECT_EQ(run_poller(c.poller, "m1", api, records, c.seed), c.events);
    EXPECT_EQ(api.calls, c.calls);
    EXPECT_EQ(db.rows(kShadow).dump(), c.shadow);
    EXPECT_EQ(db.rows(kRegistry).dump(), c.registry);
    for (const auto& record : records) {
      // Lines with this event come from the module's own logger and carry only the new value;
      // every other line must name the poller as syncer and give the meter id.
      if (record.event == "update firmware_version") {
        // The module's own logger: no meter_id or syncer.
        ASSERT_EQ(record.fields.size(), 1u);
        EXPECT_EQ(record.fields[0].first, "new_firmware_version");
        // c.answer() is called a second time here; this holds because each scripted answer returns
        // the same value on every call.
        EXPECT_EQ(record.fields[0].second, c.answer());
      } else {
        EXPECT_EQ(record.field("syncer"), Value(c.poller));
        EXPECT_EQ(record.field("meter_id"), Value("m1"));
      }
    }
  }
}

// Pairs each poller with the API method it calls, so one loop can check all four.
struct PollerCall {
  const char* poller;
  const char* method;
};
constexpr PollerCall kPollers[] = {{"PollFirmwareVersion", "firmware_version"},
                                   {"PollDaylightSavings", "daylight_savings_correction_enabled"},
                                   {"PollFutureTariffs", "tariffs_future_read"},
                                   {"PollSignalQuality", "csq"}};

// Two failures are tried for each poller. A MediatorClientException gives one INFO line and sets
// health to unhealthy, with the exception's second argument as health_details. It also clears csq,
// seeded as 4, and tariffs_future to null, and leaves the registry unchanged. A TimeoutError gives
// one ERROR line and leaves both tables as seeded.
TEST(Pollers, MeterFailuresGiveTheUnhealthyMarkOrOneErrorLine) {
  load_pollers();
  qv_test::DatabaseStack& db = qv_test::main_database();
  for (const auto& p : kPollers) {
    SCOPED_TRACE(p.poller);
    FakePrepayAPI failing_meter([]() -> Value { throw mediator::MediatorClientException("VORARE_EOF", "meter=VRM1"); });
    std::vector<util::LogRecord> records;
    EXPECT_EQ(run_poller(p.poller, "m1", failing_meter, records),
              std::vector<std::string>{"INFO updating meter_shadows.health to unhealthy"});
    EXPECT_EQ(failing_meter.calls, std::vector<std::string>{std::string(p.method) + " VRM1"});
    EXPECT_EQ(db.rows(kShadow).dump(),
              R"([{"health":"unhealthy","health_details":"meter=VRM1","csq":null,"tariffs_future":null}])");
    EXPECT_EQ(db.rows(kRegistry).dump(), registry_row("\"1.0\"", "true"));

    FakePrepayAPI silent_mediator([]() -> Value { throw util::TimeoutError("mediator did not answer"); });
    // run_poller reseeds first, so this run starts from the seeded rows again, not from the
    // unhealthy shadow the first run wrote.
    EXPECT_EQ(run_poller(p.poller, "m1", silent_mediator, records),
              std::vector<std::string>{"ERROR failure connecting to meter or mediator"});
    // The error field holds the exception kind, a colon and the message.
    EXPECT_EQ(records[0].field("error"), Value("TimeoutError: mediator did not answer"));
    EXPECT_EQ(db.rows(kShadow).dump(), kShadowSeeded);
    EXPECT_EQ(db.rows(kRegistry).dump(), registry_row("\"1.0\"", "true"));
  }
}

// With meter id "absent" no registry row matches. The firmware poller fails with a ValueError
// naming the id, and the daylight and tariff pollers fail with an IndexError. In each case one
// ERROR line is logged, the meter is never asked and the shadow stays as seeded. The signal
// quality poller is not among these cases.
TEST(Pollers, AMeterWithoutRegistryRowIsNotAskedAndNothingIsWritten) {
  load_pollers();
  qv_test::DatabaseStack& db = qv_test::main_database();
  struct Case {
    const char* poller;
    const char* error;
  };
  const Case cases[] = {{"PollFirmwareVersion", "ValueError: Meter not found with id absent"},
                        {"PollDaylightSavings", "IndexError: the database response holds no rows"},
                        {"PollFutureTariffs", "IndexError: the database response holds no rows"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poller);
    // This answer is never used; the case checks that no call is made.
    FakePrepayAPI api([] { return Value("2.0"); });
    std::vector<util::LogRecord> records;
    EXPECT_EQ(run_poller(c.poller, "absent", api, records),
              std::vector<std::string>{"ERROR failure connecting to meter or mediator"});
    EXPECT_EQ(records[0].field("error"), Value(c.error));
    EXPECT_TRUE(api.calls.empty());
    EXPECT_EQ(db.rows(kShadow).dump(), kShadowSeeded);
  }
}

}  // namespace
