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
  explicit FakePrepayAPI(std::function<Value()> answer) : answer_(std::move(answer)) {}
  Value firmware_version(const std::string& serial) override { return call("firmware_version", serial); }
  Value daylight_savings_correction_enabled(const std::string& serial) override {
    return call("daylight_savings_correction_enabled", serial);
  }
  Value tariffs_future_read(const std::string& serial) override { return call("tariffs_future_read", serial); }
  Value csq(const std::string& serial) override { return call("csq", serial); }

  std::vector<std::string> calls;

 private:
  Value call(const std::string& method, const std::string& serial) {
    calls.push_back(method + " " + serial);
    return answer_();
  }
  std::function<Value()> answer_;
};

// Loads the four plug-ins once, as the sync job does, so that they register.
void load_pollers() {
  static const bool loaded = [] {
    for (const char* path : {QV_POLLER_PLUGINS}) {
      if (::dlopen(path, RTLD_NOW | RTLD_NODELETE) == nullptr) ADD_FAILURE() << ::dlerror();
    }
    return true;
  }();
  (void)loaded;
}

constexpr const char* kShadow = "select health, health_details, csq, tariffs_future from meter_shadows";
constexpr const char* kRegistry = "select firmware_version, daylight_savings_correction_enabled from meter_registry";
constexpr const char* kShadowSeeded = R"([{"health":"unhealthy","health_details":"old","csq":4,"tariffs_future":null}])";

std::string seed(const char* hardware, const char* firmware) {
  return std::string("insert into meter_registry (id, serial, hardware, firmware_version, "
                     "daylight_savings_correction_enabled) values ('m1', 'VRM1', ") +
         hardware + ", " + firmware + ", true);"
         "insert into meter_shadows (id, health, health_details, csq) values ('m1', 'unhealthy', 'old', 4)";
}

std::string registry_row(const char* firmware, const char* daylight) {
  return std::string(R"([{"firmware_version":)") + firmware + R"(,"daylight_savings_correction_enabled":)" + daylight +
         "}]";
}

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
  const auto mediator_failure = []() -> Value { throw mediator::MediatorClientException("VORARE_EOF", "meter=VRM1"); };
  const char* unhealthy = R"([{"health":"unhealthy","health_details":"meter=VRM1","csq":null,"tariffs_future":null}])";
  struct Case {
    const char* name;
    const char* poller;
    std::string seed;
    const char* meter_id;
    std::function<Value()> answer;
    std::vector<std::string> calls;
    std::string shadow;
    std::string registry;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases{
      {"firmware unchanged", "PollFirmwareVersion", seed("'H1'", "'1.0'"), "m1", [] { return Value("1.0"); },
       {"firmware_version VRM1"}, kShadowSeeded, registry_row("\"1.0\"", "true"), {}},
      {"firmware stored null", "PollFirmwareVersion", seed("'H1'", "null"), "m1", [] { return Value("2.1"); },
       {"firmware_version VRM1"}, kShadowSeeded, registry_row("\"2.1\"", "true"),
       {"INFO update firmware_version", "INFO update registry props", "INFO value update", "INFO updated meter_registry"}},
      {"firmware as a number where text is stored", "PollFirmwareVersion", seed("'H1'", "'1'"), "m1",
       [] { return Value(1); }, {"firmware_version VRM1"}, kShadowSeeded, registry_row("\"1\"", "true"),
       {"INFO update firmware_version", "INFO update registry props", "INFO value update", "INFO updated meter_registry"}},
      {"firmware without a registry row", "PollFirmwareVersion", seed("'H1'", "'1.0'"), "absent",
       [] { return Value("2.0"); }, {}, kShadowSeeded, registry_row("\"1.0\"", "true"),
       {"ERROR failure connecting to meter or mediator"}},
      {"firmware mediator failure", "PollFirmwareVersion", seed("'H1'", "'1.0'"), "m1", mediator_failure,
       {"firmware_version VRM1"}, unhealthy, registry_row("\"1.0\"", "true"),
       {"INFO updating meter_shadows.health to unhealthy"}},
      {"daylight on three-phase hardware", "PollDaylightSavings", seed("'VRM-3P'", "'1.0'"), "m1",
       [] { return Value(false); }, {}, kShadowSeeded, registry_row("\"1.0\"", "true"), {}},
      {"daylight flag false", "PollDaylightSavings", seed("'H1'", "'1.0'"), "m1", [] { return Value(false); },
       {"daylight_savings_correction_enabled VRM1"}, kShadowSeeded, registry_row("\"1.0\"", "false"),
       {"INFO update registry props", "INFO value update", "INFO updated meter_registry"}},
      {"daylight without a registry row", "PollDaylightSavings", seed("'H1'", "'1.0'"), "absent",
       [] { return Value(false); }, {}, kShadowSeeded, registry_row("\"1.0\"", "true"),
       {"ERROR failure connecting to meter or mediator"}},
      {"tariffs on a three-phase meter", "PollFutureTariffs", seed("'VRM-3P-CT'", "'1.0'"), "m1",
       [] { return Value(ValueList{}); }, {}, kShadowSeeded, registry_row("\"1.0\"", "true"), {}},
      {"tariffs with dates", "PollFutureTariffs", seed("'H1'", "'1.0'"), "m1",
       [] { return Value(ValueList{ValueMap{{"from", util::Date::parse_iso("2024-03-31")}, {"rate", 0.25}}}); },
       {"tariffs_future_read VRM1"},
       R"([{"health":"healthy","health_details":"","csq":4,"tariffs_future":[{"from":"2024-03-31","rate":0.25}]}])",
       registry_row("\"1.0\"", "true"), {"INFO update shadow props"}},
      {"signal quality with no value", "PollSignalQuality", seed("'H1'", "'1.0'"), "m1", [] { return Value(); },
       {"csq VRM1"}, R"([{"health":"healthy","health_details":"","csq":null,"tariffs_future":null}])",
       registry_row("\"1.0\"", "true"), {"INFO update shadow props"}},
      {"signal quality other failure", "PollSignalQuality", seed("'H1'", "'1.0'"), "m1",
       []() -> Value { throw util::TimeoutError("mediator did not answer"); }, {"csq VRM1"}, kShadowSeeded,
       registry_row("\"1.0\"", "true"), {"ERROR failure connecting to meter or mediator"}},
      {"signal quality mediator failure", "PollSignalQuality", seed("'H1'", "'1.0'"), "m1", mediator_failure,
       {"csq VRM1"}, unhealthy, registry_row("\"1.0\"", "true"), {"INFO updating meter_shadows.health to unhealthy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.reset();
    db.sql(c.seed);
    const util::Client main = util::supa_client(db.url(), db.anon_key(), db.role_key());
    FakePrepayAPI api(c.answer);
    util::LogCapture capture;
    const auto factories = sync::pollers_named(c.poller);
    ASSERT_EQ(factories.size(), 1u);
    factories[0](main, &api, c.meter_id, "VRM1")->sync();

    EXPECT_EQ(api.calls, c.calls);
    EXPECT_EQ(db.rows(kShadow).dump(), c.shadow);
    EXPECT_EQ(db.rows(kRegistry).dump(), c.registry);
    std::vector<std::string> events;
    for (const auto& record : capture.records()) {
      events.push_back(util::level_name(record.level) + " " + record.event);
      if (record.event == "update firmware_version") {
        // The module's own logger: no meter_id or syncer.
        ASSERT_EQ(record.fields.size(), 1u);
        EXPECT_EQ(record.fields[0].first, "new_firmware_version");
        EXPECT_EQ(record.fields[0].second, c.answer());
      } else {
        EXPECT_EQ(record.field("syncer"), Value(c.poller));
        EXPECT_EQ(record.field("meter_id"), Value(c.meter_id));
      }
      if (record.event == "failure connecting to meter or mediator" && c.meter_id == std::string("absent") &&
          c.poller == std::string("PollFirmwareVersion")) {
        EXPECT_EQ(record.field("error"), Value("ValueError: Meter not found with id absent"));
      }
    }
    EXPECT_EQ(events, c.events);
  }
}

}  // namespace
