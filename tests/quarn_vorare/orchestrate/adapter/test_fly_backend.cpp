/*
 * These tests check FlyBackend and its free helpers (the state maps, is_error_response and
 * metadata_filter_fn) against a local HTTP server that holds machine JSON per app and can be given
 * queued replies. The fixture points FLY_API_BASE_URL at that server, unsets the mediator
 * variables, and swaps the backend's sleeper for one that records waits, so retries run at once.
 * Tests seed machines, queue error, oversized or redirect replies, then compare the recorded
 * requests, log records, captured standard output and machine states. Prompting and exiting paths
 * run in a child process. Address look-ups use a local DNS server, and kNoNameServer makes any
 * look-up that should not happen fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "fake_fly_server.hpp"
#include "local_dnsmasq.hpp"
#include "quarn_vorare/orchestrate/adapter/fly_backend.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "support/secret_logs.hpp"
#include "support/support.hpp"

namespace adapter = quarn_vorare::orchestrate::adapter;
namespace util = quarn_vorare::util;
using adapter::ContainerState;
using adapter::FlyBackend;
using fly_test::Json;
using ::testing::ElementsAre;

namespace {

// This token is expected verbatim as the bearer token in the Authorization header of create's
// request.
const std::string kToken = qv_test::secret_canary("FLY_API_TOKEN");
// The image appears in the expected create body, the prompt and every listed Container.
constexpr const char* kImage = "registry.fly.io/mediator:1";
// Nothing answers here: a look-up that should not happen fails loudly and
// ends the test process.
constexpr const char* kNoNameServer = "127.0.0.1:9";

// Replaces standard output for as long as it lives.
class StdoutCapture {
 public:
  // text_ is declared before saved_, so it exists when its buffer is taken here. Only std::cout is
  // redirected; writes through other streams or file descriptors are not captured.
  StdoutCapture() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(saved_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

// Lines of the captured records with this level.
std::vector<std::string> events(const util::LogCapture& capture, util::Level level) {
  std::vector<std::string> found;
  for (const auto& record : capture.records()) {
    if (record.level == level) found.push_back(record.event);
  }
  return found;
}

// The instance_id "i-" + id is what destroy's wait request must quote. By default there is one tcp
// service whose first port is 50051.
Json machine(const std::string& id, const std::string& name, const std::string& state, Json metadata,
             Json services = Json::parse(R"([{"protocol":"tcp","internal_port":50051,"ports":[{"port":50051}]}])")) {
  return Json{{"id", id},       {"name", name},       {"state", state},
              {"region", "lhr"}, {"instance_id", "i-" + id},
              {"config", Json{{"image", kImage}, {"metadata", std::move(metadata)}, {"services", std::move(services)}}}};
}

std::vector<std::string> ids(const std::vector<adapter::Container>& containers) {
  std::vector<std::string> found;
  for (const auto& container : containers) found.push_back(container.id);
  return found;
}

// This gives, for example, "DELETE /v1/apps/app1/machines/m1?force=true&region=lhr". The "?" is
// added only when the query is not empty.
std::vector<std::string> calls(const std::vector<fly_test::Request>& requests) {
  std::vector<std::string> found;
  for (const auto& request : requests) {
    found.push_back(request.method + " " + request.path + (request.query.empty() ? "" : "?" + request.query));
  }
  return found;
}

// Member order matters: server must exist before base_url reads its address. All ScopedEnv members
// restore their variables when the fixture is destroyed.
class FlyBackendTest : public ::testing::Test {
 protected:
  // curl honours proxy variables; the fake API must be reached directly.
  qv_test::ScopedEnv direct{"no_proxy", "127.0.0.1"};
  fly_test::FakeFlyServer server;
  qv_test::ScopedEnv base_url{"FLY_API_BASE_URL", server.base_url()};
  std::vector<std::unique_ptr<qv_test::ScopedEnv>> cleared = clear_environment();
  std::vector<std::chrono::seconds> waits;

  // Each variable is unset for the test, so values from the host's environment cannot leak into
  // request bodies or prompts.
  static std::vector<std::unique_ptr<qv_test::ScopedEnv>> clear_environment() {
    std::vector<std::unique_ptr<qv_test::ScopedEnv>> envs;
    for (const char* name : {"MEDIATOR_INACTIVITY_SECONDS", "SOCKS_HOST", "SOCKS_PORT", "SOCKS_USERNAME",
                             "SOCKS_PASSWORD", "MEDIATOR_SERVER_CERT", "MEDIATOR_SERVER_KEY", "MEDIATOR_CA_CERT"}) {
      envs.push_back(std::make_unique<qv_test::ScopedEnv>(name, std::nullopt));
    }
    return envs;
  }

  // The arguments are passed as token, DNS server, image, app, no serial and use_private. The
  // sleeper is replaced so each retry wait lands in waits instead of sleeping.
  std::unique_ptr<FlyBackend> backend(const std::string& app = "app1", std::optional<bool> use_private = std::nullopt,
                                      const std::string& dns_server = kNoNameServer) {
    auto made = std::make_unique<FlyBackend>(kToken, dns_server, kImage, app, std::nullopt, use_private);
    made->set_sleeper([this](std::chrono::seconds wait) { waits.push_back(wait); });
    return made;
  }

  // This queues count replies of 500 with an error body for that method and path. Once they are
  // used up, the server answers normally.
  void fail_next(const std::string& method, const std::string& path, int count) {
    server.queue_replies(method, path, std::vector<fly_test::Reply>(count, {500, R"({"error":"internal: busy"})"}));
  }
};

}  // namespace

// fly_app and serial default to none, the region to FLY_REGION_DEFAULT, and private addressing to
// on. An empty region given explicitly is kept as is.
TEST(FlyBackendConstruction, OptionalArgumentsTakeTheirDefaults) {
  FlyBackend plain(kToken, "fdaa::3", kImage);
  EXPECT_EQ(plain.dns_server, "fdaa::3");
  EXPECT_EQ(plain.image, kImage);
  EXPECT_EQ(plain.fly_app, std::nullopt);
  EXPECT_EQ(plain.serial, std::nullopt);
  EXPECT_EQ(plain.region, quarn_fly_machines::FLY_REGION_DEFAULT);
  EXPECT_TRUE(plain.use_private_address);

  FlyBackend given(kToken, "fdaa::3", kImage, "app1", "S1", false, "");
  EXPECT_EQ(given.fly_app, "app1");
  EXPECT_EQ(given.serial, "S1");
  EXPECT_EQ(given.region, "");
  EXPECT_FALSE(given.use_private_address);
}

// A status filter turns into a state through FLY_STATUS, and listed states are read back through
// CONTAINER_STATUS. Each filter state must read back as the ContainerState it came from.
TEST(FlyBackendStateMaps, EachFilterStateMapsBackToItsOwnContainerState) {
  for (const auto& [state, fly] : adapter::FLY_STATUS) {
    auto back = std::find_if(adapter::CONTAINER_STATUS.begin(), adapter::CONTAINER_STATUS.end(),
                             [&](const auto& entry) { return entry.first == fly; });
    ASSERT_NE(back, adapter::CONTAINER_STATUS.end()) << fly;
    EXPECT_EQ(back->second, state) << fly;
  }
}

// Only a JSON object holding the key "error" counts, whatever the value, null and {} included.
// Arrays, text, numbers, null and objects with other keys do not.
TEST(FlyBackendErrorResponse, OnlyAMapHoldingErrorIsAnErrorReply) {
  struct Case {
    const char* reply;
    bool error;
  };
  const Case cases[] = {
      {R"({"error":"boom"})", true},  {R"({"error":null})", true},   {R"({"id":"m1","error":{}})", true},
      {R"({})", false},               {R"({"errors":1})", false},    {R"(["error"])", false},
      {R"([{"error":1}])", false},    {R"("error")", false},         {"3", false},
      {"null", false},
  };
  for (const Case& c : cases) EXPECT_EQ(adapter::is_error_response(Json::parse(c.reply)), c.error) << c.reply;
}

// The key must hold exactly that text: a number 1 does not match "M1". A machine without metadata
// is dropped, but one without config throws KeyError.
TEST(FlyBackendMetadataFilter, HoldsOnlyForTheKeyWithThatValue) {
  struct Case {
    const char* machine;
    bool kept;
  };
  const Case cases[] = {
      {R"({"config":{"metadata":{"meter_id":"M1"}}})", true},
      {R"({"config":{"metadata":{"meter_id":"M2"}}})", false},
      {R"({"config":{"metadata":{"vorare_host":"M1"}}})", false},
      {R"({"config":{"metadata":{"meter_id":1}}})", false},
      {R"({"config":{"image":"x"}})", false},
  };
  auto machine_filter = adapter::metadata_filter_fn("meter_id", "M1");
  for (const Case& c : cases) EXPECT_EQ(machine_filter(Json::parse(c.machine)), c.kept) << c.machine;
  EXPECT_THROW(machine_filter(Json::parse(R"({"name":"mediator-1"})")), util::KeyError);
}

// At most five calls are made, with waits of 1, 2, 4 and 8 seconds between them and none after the
// last. Each error reply logs a warning; a text error appears bare, any other value as JSON.
// RetryError keeps the last reply. An exception from the call itself passes through at once, with
// no wait.
TEST_F(FlyBackendTest, RetryWaitsExponentiallyAndGivesUpAfterFiveAttempts) {
  struct Case {
    const char* name;
    std::vector<const char*> replies;  // "raise" makes the call fail
    int calls;
    std::vector<int> waits;
    std::vector<std::string> warnings;
    const char* outcome;  // the returned reply, or "RetryError", or "raised"
  };
  const std::string warning = "API call returned error, retrying: ";
  const Case cases[] = {
      {"first reply good", {R"({"ok":true})"}, 1, {}, {}, R"({"ok":true})"},
      {"two errors then good",
       {R"({"error":"busy"})", R"({"error":"busy"})", R"({"ok":true})"},
       3,
       {1, 2},
       {warning + "busy", warning + "busy"},
       R"({"ok":true})"},
      {"only errors",
       {R"({"error":"a"})", R"({"error":null})", R"({"error":{"code":5}})", R"({"error":"d"})", R"({"error":"e"})"},
       5,
       {1, 2, 4, 8},
       {warning + "a", warning + "null", warning + R"({"code":5})", warning + "d", warning + "e"},
       "RetryError"},
      {"a list or a text is never retried", {R"(["error"])"}, 1, {}, {}, R"(["error"])"},
      {"a text holding error", {R"("error: x")"}, 1, {}, {}, R"("error: x")"},
      {"a raised failure passes at once", {R"({"error":"busy"})", "raise"}, 2, {1}, {warning + "busy"}, "raised"},
  };
  for (const Case& c : cases) {
    auto fly = backend();
    waits.clear();
    util::LogCapture capture;
    int calls = 0;
    // Replies are used in order. at() throws if the backend calls more times than the case lists.
    auto call = [&] {
      const char* reply = c.replies.at(static_cast<std::size_t>(calls++));
      if (std::string(reply) == "raise") throw util::ConnectionError("refused");
      return Json::parse(reply);
    };
    std::string outcome;
    try {
      outcome = fly->_call_api_with_retry(call).dump();
    } catch (const adapter::RetryError& error) {
      outcome = "RetryError";
      EXPECT_EQ(error.last_reply(), Json::parse(c.replies.back())) << c.name;
    } catch (const util::ConnectionError&) {
      outcome = "raised";
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    std::vector<int> seconds;
    for (auto wait : waits) seconds.push_back(static_cast<int>(wait.count()));
    EXPECT_EQ(seconds, c.waits) << c.name;
    EXPECT_EQ(events(capture, util::Level::Warning), c.warnings) << c.name;
  }
}

// m2 "mediator", m3 "Mediator-B" and m4 with a null config are never listed, and neither is any
// filter of them. m5's port is the first port of its first service, 6000.
TEST_F(FlyBackendTest, ListKeepsMediatorMachinesMatchingTheFilters) {
  const Json m1 = Json{{"meter_id", "M1"}, {"vorare_host", "10.0.0.1"}};
  server.add_machine("app1", machine("m1", "mediator-A", "started", m1));
  server.add_machine("app1", machine("m2", "mediator", "started", m1));
  server.add_machine("app1", machine("m3", "Mediator-B", "started", m1));
  server.add_machine("app1", Json{{"id", "m4"}, {"name", "mediator-C"}, {"state", "started"}, {"config", nullptr}});
  server.add_machine("app1", machine("m5", "mediator-D", "stopped", Json{{"meter_id", "M2"}},
                                     Json::parse(R"([{"ports":[{"port":6000},{"port":6001}]},{"ports":[{"port":7000}]}])")));
  server.add_machine("app1", machine("m6", "mediator-E", "destroying", Json{{"other", "x"}}));
  server.add_machine("app1", machine("m7", "mediator-F", "started", m1));
  server.add_machine("app1", machine("m8", "mediator-G", "starting", Json{{"meter_id", "M3"}}));
  using Filter = std::optional<adapter::MetadataFilter>;
  struct Case {
    Filter metadata;
    std::optional<ContainerState> status;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"m1", "m5", "m6", "m7", "m8"}},
      {Filter{{"meter_id", "M1"}}, std::nullopt, {"m1", "m7"}},
      {Filter{{"meter_id", "M9"}}, std::nullopt, {}},
      {Filter{{"other", "x"}}, std::nullopt, {"m6"}},
      {std::nullopt, ContainerState::REMOVING, {"m6"}},
      {std::nullopt, ContainerState::STARTED, {"m1", "m7"}},
      {std::nullopt, ContainerState::STARTING, {"m8"}},
      {Filter{{"meter_id", "M1"}}, ContainerState::STOPPED, {}},
      {Filter{{"meter_id", "M2"}}, ContainerState::STOPPED, {"m5"}},
  };
  auto fly = backend();
  for (const Case& c : cases) {
    server.clear_requests();
    EXPECT_EQ(ids(fly->list(c.metadata, c.status)), c.ids);
    // Each list makes one GET, with region=lhr in the query, whatever the filters. The filtering
    // is done on the machines that come back.
    EXPECT_THAT(calls(server.requests()), ElementsAre("GET /v1/apps/app1/machines?region=lhr"));
  }

  auto all = fly->list();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1], adapter::Container("m5", "mediator-D", kImage, 6000, ContainerState::STOPPED,
                                       adapter::ContainerEnvironment::FLY, {{"meter_id", "M2"}}));
  EXPECT_EQ(all[2].status, ContainerState::REMOVING);
  // get finds the first listed machine with that meter id (m1, not m7), or nothing when none
  // matches.
  EXPECT_EQ(fly->get("M1")->id, "m1");
  EXPECT_EQ(fly->get("M9"), std::nullopt);
}

// Machines are added in table order, and list keeps that order, so all[i] corresponds to table[i].
// The ASSERT makes the table cover every name CONTAINER_STATUS knows.
TEST_F(FlyBackendTest, EveryMachineStateFlyDocumentsIsListedAtItsNearestState) {
  const std::pair<const char*, ContainerState> table[] = {
      {"created", ContainerState::CREATED},       {"creating", ContainerState::CREATED},
      {"started", ContainerState::STARTED},       {"starting", ContainerState::STARTING},
      {"restarting", ContainerState::STARTING},   {"updating", ContainerState::STARTING},
      {"replacing", ContainerState::STARTING},    {"stopping", ContainerState::STOPPING},
      {"suspending", ContainerState::STOPPING},   {"stopped", ContainerState::STOPPED},
      {"suspended", ContainerState::STOPPED},     {"failed", ContainerState::FAILED},
      {"launch_failed", ContainerState::FAILED},  {"destroying", ContainerState::REMOVING},
      {"destroyed", ContainerState::REMOVING},    {"replaced", ContainerState::REMOVING},
      {"migrated", ContainerState::REMOVING},
  };
  ASSERT_EQ(adapter::CONTAINER_STATUS.size(), std::size(table));
  for (const auto& [fly, state] : table) {
    server.add_machine("app1", machine(std::string("m-") + fly, std::string("mediator-") + fly, fly,
                                       Json{{"meter_id", fly}}));
  }
  auto fly = backend();
  std::vector<adapter::Container> all = fly->list();
  ASSERT_EQ(all.size(), std::size(table));
  std::map<ContainerState, std::vector<std::string>> expected;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].status, table[i].second) << table[i].first;
    expected[table[i].second].push_back(std::string("m-") + table[i].first);
  }
  // A filter keeps every machine state of its container state.
  for (const auto& [state, fly_state] : adapter::FLY_STATUS) {
    EXPECT_EQ(ids(fly->list(std::nullopt, state)), expected[state]) << adapter::text(state);
  }
  // One machine in an ordinary state does not keep a meter's look-ups from the rest.
  EXPECT_EQ(fly->get("suspended")->status, ContainerState::STOPPED);
  // In private mode, the address names the app's flycast host with port 50051, even when the
  // meter's machine is replacing.
  EXPECT_EQ(fly->mediator_address("replacing", "S1"), "app1.flycast:50051");
}

// The debug lines show the filters as lists of tuples and enum names.
TEST_F(FlyBackendTest, ListLogsItsFiltersAtDebugLevel) {
  util::LogCapture capture;
  const auto saved = util::log_level();
  util::set_log_level(util::Level::Debug);
  backend()->list(adapter::MetadataFilter{"meter_id", "M1"}, ContainerState::STOPPED);
  // The level is restored before the assertions, so a failing check cannot leave debug logging on
  // for later tests.
  util::set_log_level(saved);
  EXPECT_THAT(events(capture, util::Level::Debug),
              ElementsAre("metadata filter [('meter_id', 'M1')]", "status filter [ContainerState.STOPPED]"));
}

// One unreadable machine fails the whole listing with its error kind. The exception is an
// undocumented state under a status filter: that machine is simply left out, and the stopped "ok"
// machine is filtered away, so the list is empty.
TEST_F(FlyBackendTest, ListFailsWholeOnAMachineItCannotRead) {
  struct Case {
    const char* name;
    Json machine;
    std::optional<ContainerState> status;
    const char* failure;  // the kind, or "" when the machine is only left out
  };
  Json no_metadata = machine("x", "mediator-X", "started", Json::object());
  no_metadata["config"].erase("metadata");
  Json no_config = machine("x", "mediator-X", "started", Json::object());
  no_config.erase("config");
  Json no_name = machine("x", "mediator-X", "started", Json::object());
  no_name.erase("name");
  const Case cases[] = {
      {"state no documentation names", machine("x", "mediator-X", "hibernating", Json::object()), std::nullopt,
       "KeyError"},
      {"state no documentation names under a filter", machine("x", "mediator-X", "hibernating", Json::object()),
       ContainerState::STARTED, ""},
      {"no services", machine("x", "mediator-X", "started", Json::object(), Json::array()), std::nullopt, "IndexError"},
      {"no ports", machine("x", "mediator-X", "started", Json::object(), Json::parse(R"([{"ports":[]}])")),
       std::nullopt, "IndexError"},
      {"no metadata", no_metadata, std::nullopt, "KeyError"},
      {"no config", no_config, std::nullopt, "KeyError"},
      {"no name", no_name, std::nullopt, "KeyError"},
  };
  auto fly = backend();
  for (const Case& c : cases) {
    server.clear_machines();
    // "ok" is a well-formed machine placed first, so a failure comes from the case's machine and
    // not from an empty app.
    server.add_machine("app1", machine("ok", "mediator-OK", "stopped", Json::object()));
    server.add_machine("app1", c.machine);
    std::string failure;
    try {
      auto listed = fly->list(std::nullopt, c.status);
      EXPECT_TRUE(listed.empty()) << c.name;
    } catch (const util::Error& error) {
      failure = error.kind();
    }
    EXPECT_EQ(failure, c.failure) << c.name;
  }
}

// An error reply to the listing is not retried: one request, no waits. It gives an empty list and
// one warning that carries the app name.
TEST_F(FlyBackendTest, ListAnswersNothingOnAnErrorReply) {
  server.queue_replies("GET", "/v1/apps/app1/machines", {{503, R"({"error":"unavailable"})"}});
  util::LogCapture capture;
  EXPECT_TRUE(backend()->list().empty());
  EXPECT_EQ(server.requests().size(), 1u);
  auto records = capture.with_event(R"(failed to get machines {"error":"unavailable"})");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, util::Level::Warning);
  EXPECT_EQ(records[0].fields, util::Fields({{"fly_app", "app1"}}));
  EXPECT_TRUE(waits.empty());
}

TEST_F(FlyBackendTest, CreateSendsTheMachineAndLogsItsIdWithoutSecrets) {
  // The CA variable is set to an empty value, so it is sent as "". The SOCKS password and the
  // certificate values are canaries, checked in the body but never in logs.
  qv_test::ScopedEnv inactivity("MEDIATOR_INACTIVITY_SECONDS", "300");
  const std::string socks_password = qv_test::secret_canary("SOCKS_PASSWORD");
  const std::string server_cert = qv_test::base64(qv_test::secret_canary("MEDIATOR_SERVER_CERT"));
  const std::string server_key = qv_test::base64(qv_test::secret_canary("MEDIATOR_SERVER_KEY"));
  qv_test::ScopedEnv host("SOCKS_HOST", "proxy.local"), port("SOCKS_PORT", "1080"), user("SOCKS_USERNAME", "u1"),
      password("SOCKS_PASSWORD", socks_password);
  qv_test::ScopedEnv cert("MEDIATOR_SERVER_CERT", server_cert), key("MEDIATOR_SERVER_KEY", server_key),
      ca("MEDIATOR_CA_CERT", "");
  const util::Level saved_level = util::log_level();
  util::set_log_level(util::Level::Debug);
  util::LogCapture capture;
  adapter::CreateOptions options;
  // skip_confirm avoids the prompt, which would otherwise read standard input.
  options.skip_confirm = true;
  options.use_cert_auth = true;
  std::string id = backend()->create("mediator serve --verbose", "M1", "S1", "10.0.0.5", options);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /v1/apps/app1/machines");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kToken);
  // Unlike the Docker backend, the whole command stays one element of init.cmd. All nine variables
  // are sent, and the metadata repeats the meter id and host.
  Json sent = Json::parse(R"({
    "name": "mediator-S1",
    "config": {
      "image": "registry.fly.io/mediator:1",
      "init": {"cmd": ["mediator serve --verbose"]},
      "env": {"VORARE_HOST": "10.0.0.5", "MEDIATOR_INACTIVITY_SECONDS": "300", "SOCKS_HOST": "proxy.local",
              "SOCKS_PORT": "1080", "SOCKS_USERNAME": "u1", "SOCKS_PASSWORD": "",
              "MEDIATOR_SERVER_CERT": "", "MEDIATOR_SERVER_KEY": "", "MEDIATOR_CA_CERT": ""},
      "metadata": {"meter_id": "M1", "vorare_host": "10.0.0.5"},
      "services": [{"protocol": "tcp", "internal_port": 50051, "ports": [{"port": 50051}]}]
    },
    "region": "lhr"
  })");
  sent["config"]["env"]["SOCKS_PASSWORD"] = socks_password;
  sent["config"]["env"]["MEDIATOR_SERVER_CERT"] = server_cert;
  sent["config"]["env"]["MEDIATOR_SERVER_KEY"] = server_key;
  EXPECT_TRUE(Json::parse(requests[0].body) == sent);

  // The expected log quotes the stored machine with every env value replaced by "[redacted]".
  Json logged = server.machines("app1").at(0);
  EXPECT_EQ(id, logged["id"]);
  for (auto& [name, value] : logged["config"]["env"].items()) value = "[redacted]";
  auto info = capture.records();
  // There are exactly two records: the response line with no fields, then the id line with a
  // machine_id field.
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].event, "create machine response " + logged.dump());
  EXPECT_TRUE(info[0].fields.empty());
  EXPECT_EQ(info[1].event, "created machine with id " + id);
  EXPECT_EQ(info[1].fields, util::Fields({{"machine_id", id}}));
  qv_test::expect_no_secrets(capture);

  // Listing the machine just created reads port 50051 back from the services sent.
  EXPECT_EQ(backend()->list()[0].port, 50051);
  qv_test::expect_no_secrets(capture);
  util::set_log_level(saved_level);
}

TEST_F(FlyBackendTest, CreateRetriesErrorRepliesThenLogsOrGivesUp) {
  struct Case {
    int errors;
    std::vector<int> waits;
    bool created;
  };
  // 0 errors: one request, no waits. 2 errors: three requests with waits of 1 and 2. 5 errors:
  // five requests, waits up to 8, then RetryError and no info lines.
  const Case cases[] = {{0, {}, true}, {2, {1, 2}, true}, {5, {1, 2, 4, 8}, false}};
  for (const Case& c : cases) {
    server.clear_requests();
    waits.clear();
    fail_next("POST", "/v1/apps/app1/machines", c.errors);
    util::LogCapture capture;
    adapter::CreateOptions options;
    options.skip_confirm = true;
    auto fly = backend();
    if (c.created) {
      EXPECT_FALSE(fly->create("run", "M1", "S1", "10.0.0.5", options).empty());
    } else {
      EXPECT_THROW(fly->create("run", "M1", "S1", "10.0.0.5", options), adapter::RetryError);
    }
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.created ? c.errors + 1 : c.errors));
    EXPECT_EQ(events(capture, util::Level::Warning).size(), static_cast<std::size_t>(c.errors));
    EXPECT_EQ(events(capture, util::Level::Info).size(), c.created ? 2u : 0u);
    std::vector<int> seconds;
    for (auto wait : waits) seconds.push_back(static_cast<int>(wait.count()));
    EXPECT_EQ(seconds, c.waits);
  }
}

TEST_F(FlyBackendTest, CreateReplyWithoutTextIdFailsAfterItsLogLines) {
  struct Case {
    const char* reply;
    const char* failure;
    std::vector<std::string> info;
  };
  // A missing id fails with KeyError after the response line. A numeric id is still logged in the
  // second line, and then fails with TypeError.
  const Case cases[] = {
      {R"({"name":"mediator-S1"})", "KeyError", {R"(create machine response {"name":"mediator-S1"})"}},
      {R"({"id":5})", "TypeError", {R"(create machine response {"id":5})", "created machine with id 5"}},
  };
  for (const Case& c : cases) {
    server.queue_replies("POST", "/v1/apps/app1/machines", {{200, c.reply}});
    util::LogCapture capture;
    adapter::CreateOptions options;
    options.skip_confirm = true;
    std::string failure;
    try {
      backend()->create("run", "M1", "S1", "10.0.0.5", options);
    } catch (const util::Error& error) {
      failure = error.kind();
    }
    EXPECT_EQ(failure, c.failure) << c.reply;
    EXPECT_EQ(events(capture, util::Level::Info), c.info) << c.reply;
  }
}

TEST_F(FlyBackendTest, CreateAsksForConfirmationAndOnlyYGoesOn) {
  // The metadata appears in dict form, and the prompt is followed by no newline before the answer.
  const std::string prompt =
      "\nFly App:    app1\nRegion:     lhr\nImage:      registry.fly.io/mediator:1\nName:       mediator-S1"
      "\nMetadata:   {'meter_id': 'M1', 'vorare_host': '10.0.0.5'}\n\nCreate machine with these details (y/n): ";
  const std::string refused = prompt + "\naborting ...\n\n";
  struct Case {
    const char* input;
    bool use_cert_auth;
    int status;
    std::string out;
    const char* err;
    bool created;
  };
  // Only exactly "y", ended by "\n", "\r\n" or end of input, goes on. Any other answer prints
  // "aborting" and exits with 1. No input at all fails with an uncaught EOF error. With
  // use_cert_auth and the CA variable unset, the failure comes after the "y" answer, and nothing
  // is sent.
  const Case cases[] = {
      {"y\n", false, 0, prompt, "", true},
      {"y", false, 0, prompt, "", true},
      {"y\r\n", false, 0, prompt, "", true},
      {"Y\r\n", false, 1, refused, "", false},
      {"y \r\n", false, 1, refused, "", false},
      {"y\r\r\n", false, 1, refused, "", false},
      {"\r\n", false, 1, refused, "", false},
      // A CR with no line feed after it is not a line end.
      {"y\r", false, 1, refused, "", false},
      {"Y\n", false, 1, refused, "", false},
      {"yes\n", false, 1, refused, "", false},
      {"y \n", false, 1, refused, "", false},
      {" y\n", false, 1, refused, "", false},
      {"\n", false, 1, refused, "", false},
      {"", false, 1, prompt, "uncaught: EOF when reading a line\n", false},
      {"y\n", true, 1, prompt, "uncaught: use_cert_auth is True but certificate environment variables not set\n",
       false},
  };
  // The certificate and key are set but the CA is not, because the fixture unset it, so the
  // use_cert_auth case lacks one variable.
  qv_test::ScopedEnv cert("MEDIATOR_SERVER_CERT", "c"), key("MEDIATOR_SERVER_KEY", "k");
  for (const Case& c : cases) {
    server.clear_requests();
    server.clear_machines();
    // create reads standard input and may end the process, so it runs in a child that is given
    // c.input as its input.
    auto result = qv_test::run_in_child(
        [&] {
          adapter::CreateOptions options;
          options.use_cert_auth = c.use_cert_auth;
          util::set_log_level(util::Level::Warning);
          backend()->create("run", "M1", "S1", "10.0.0.5", options);
          return 0;
        },
        c.input);
    EXPECT_EQ(result.status, c.status) << c.input;
    EXPECT_EQ(result.out, c.out) << c.input;
    EXPECT_EQ(result.err, c.err) << c.input;
    EXPECT_EQ(server.requests().size(), c.created ? 1u : 0u) << c.input;
  }
}

// After one 500, start is retried after a 1-second wait. Stop succeeds at once, so there are three
// requests in all.
TEST_F(FlyBackendTest, StartAndStopAreRetriedAndChangeTheMachine) {
  server.add_machine("app1", machine("m1", "mediator-A", "stopped", Json::object()));
  auto fly = backend();
  util::LogCapture quiet;
  fail_next("POST", "/v1/apps/app1/machines/m1/start", 1);
  fly->start("m1");
  EXPECT_EQ(server.machines("app1")[0]["state"], "started");
  fly->stop("m1");
  EXPECT_EQ(server.machines("app1")[0]["state"], "stopped");
  EXPECT_THAT(calls(server.requests()),
              ElementsAre("POST /v1/apps/app1/machines/m1/start", "POST /v1/apps/app1/machines/m1/start",
                          "POST /v1/apps/app1/machines/m1/stop"));
  EXPECT_THAT(waits, ElementsAre(std::chrono::seconds(1)));
}

TEST_F(FlyBackendTest, DestroyStopsAndWaitsUnlessForced) {
  struct Case {
    std::optional<bool> force;
    int stop_errors;
    std::vector<std::string> calls;
    std::string out;
    bool destroyed;
  };
  const std::string base = "/v1/apps/app1/machines/m1";
  // By default, destroy stops the machine, reads it, waits up to 60 s for "stopped" using its
  // instance_id, and then deletes with force=false; each response is printed. A forced destroy
  // only deletes. If the stop keeps failing, no delete is sent.
  const Case cases[] = {
      {std::nullopt,
       0,
       {"POST " + base + "/stop", "GET " + base, "GET " + base + "/wait?instance_id=i-m1&state=stopped&timeout=60",
        "DELETE " + base + "?force=false&region=lhr"},
       "stop_rsp [m1]: {\"ok\":true}\nwait_rsp [m1]: {\"ok\":true}\ndestroy_rsp [m1]: {\"ok\":true}\n",
       true},
      {true, 0, {"DELETE " + base + "?force=true&region=lhr"}, "destroy_rsp [m1]: {\"ok\":true}\n", true},
      {false, 5, std::vector<std::string>(5, "POST " + base + "/stop"), "", false},
  };
  for (const Case& c : cases) {
    server.clear_machines();
    server.clear_requests();
    server.add_machine("app1", machine("m1", "mediator-A", "started", Json::object()));
    fail_next("POST", base + "/stop", c.stop_errors);
    auto fly = backend();
    util::LogCapture quiet;
    StdoutCapture out;
    try {
      // A forced destroy passes true explicitly, while the default one is called without the
      // argument.
      if (c.force) fly->destroy("m1", *c.force);
      else fly->destroy("m1");
    } catch (const adapter::RetryError&) {
      EXPECT_FALSE(c.destroyed);
    }
    EXPECT_EQ(calls(server.requests()), c.calls);
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(server.machines("app1").empty(), c.destroyed);
  }
}

// A redirect, which the client never follows, is a failure of the client:
// the operation ends at once, without a retry, and the machine stays as it
// was (an http:// address behind a gateway that redirects to HTTPS).
TEST_F(FlyBackendTest, ARedirectFailsTheOperationAtOnceAndLeavesTheMachine) {
  const std::string base = "/v1/apps/app1/machines/m1";
  struct Case {
    const char* name;
    std::function<void(FlyBackend&)> operation;
    const char* state;  // the machine's, before and after
    std::string method;
    std::string path;
    std::string query;
    int status;
  };
  // The stop of a destroy is the call that meets the redirect. A forced destroy meets it on the
  // DELETE itself, with the query kept.
  const Case cases[] = {
      {"start", [](FlyBackend& fly) { fly.start("m1"); }, "stopped", "POST", base + "/start", "", 302},
      {"stop", [](FlyBackend& fly) { fly.stop("m1"); }, "started", "POST", base + "/stop", "", 302},
      {"destroy", [](FlyBackend& fly) { fly.destroy("m1"); }, "started", "POST", base + "/stop", "", 301},
      {"forced destroy", [](FlyBackend& fly) { fly.destroy("m1", true); }, "started", "DELETE", base,
       "force=true&region=lhr", 301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_machines();
    server.clear_requests();
    waits.clear();
    server.add_machine("app1", machine("m1", "mediator-A", c.state, Json::object()));
    // The reply has no body and a location to follow, which the client must not follow.
    server.queue_replies(c.method, c.path, {{c.status, "", "https://api.machines.dev" + c.path}});
    auto fly = backend();
    util::LogCapture capture;
    StdoutCapture out;
    EXPECT_THROW(c.operation(*fly), quarn_fly_machines::TransportError);
    const std::string call = c.method + " " + c.path + (c.query.empty() ? "" : "?" + c.query);
    EXPECT_THAT(calls(server.requests()), ElementsAre(call));
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(server.machines("app1").at(0)["state"], c.state);
  }
}

// Replies are quoted in failure texts, warnings and printed lines redacted,
// so the secrets of a machine's environment never show, and cut short, so
// that a large reply (here 1 MiB, on each of five attempts) cannot flood a
// log.
TEST_F(FlyBackendTest, QuotedRepliesShowNoSecretAndAreCutShort) {
  const std::string password = qv_test::secret_canary("SOCKS_PASSWORD");
  const std::string server_key = qv_test::base64(qv_test::secret_canary("MEDIATOR_SERVER_KEY"));
  const Json env{{"VORARE_HOST", "10.0.0.5"}, {"SOCKS_PASSWORD", password}, {"MEDIATOR_SERVER_KEY", server_key}};
  Json with_env = machine("m1", "mediator-A", "started", Json::object());
  with_env["config"]["env"] = env;
  const std::string large(1 << 20, 'x');
  const std::string machines = "/v1/apps/app1/machines";
  const std::string start = machines + "/m1/start";
  struct Case {
    const char* name;
    std::string path;  // the listing's, or start's (answered so five times)
    fly_test::Reply reply;
    std::string failure;  // how its text begins
    std::size_t warnings;
  };
  // A listing that is an object fails with TypeError. A listing holding an "error" entry logs one
  // warning and lists nothing. A start that always errs fails after five attempts. A 500 whose
  // JSON body has no error key is wrapped as an error "HTTP 500: ...".
  const Case cases[] = {
      {"a listing that is an object", machines,
       {200, Json{{"machines", Json::array({with_env})}, {"next", large}}.dump()},
       "TypeError: machine list is not a list: {\"machines\":[{", 0},
      {"a listing holding an error", machines, {200, Json::array({with_env, "error", large}).dump()}, "", 1},
      {"an error reply after the machine", start,
       {500, Json{{"machine", with_env}, {"error", large}}.dump()},
       "RetryError: gave up after 5 attempts, the last answered {\"machine\":{", 5},
      {"an error that is an object", start,
       {409, Json{{"error", Json{{"machine", with_env}, {"detail", large}}}}.dump()},
       "RetryError: gave up after 5 attempts, the last answered {\"error\":{\"machine\":{", 5},
      {"an error status with a JSON body of its own", start,
       {500, Json{{"machine", with_env}, {"detail", large}}.dump()},
       "RetryError: gave up after 5 attempts, the last answered {\"error\":\"HTTP 500: {\\\"machine\\\":{", 5},
  };
  const std::string cut_mark = " bytes in all]";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // The machine is re-added for each case and cleared again after the call, so every case starts
    // from one stopped m1.
    server.add_machine("app1", machine("m1", "mediator-A", "stopped", Json::object()));
    const bool listing = c.path == machines;
    // A start gets five identical replies, enough to use every retry attempt.
    server.queue_replies(listing ? "GET" : "POST", c.path, std::vector<fly_test::Reply>(listing ? 1 : 5, c.reply));
    auto fly = backend();
    util::LogCapture capture;
    StdoutCapture out;
    std::string failure;
    try {
      if (listing) {
        EXPECT_TRUE(fly->list().empty());
      } else {
        fly->start("m1");
      }
    } catch (const std::exception& error) {
      // The failure line begins with the error kind and a colon, as the expected prefixes show.
      failure = util::error_line(error);
    }
    server.clear_machines();
    qv_test::expect_no_secrets(failure, "the failure");
    qv_test::expect_no_secrets(capture);
    qv_test::expect_no_secrets(out.text(), "standard output");
    EXPECT_EQ(failure.empty(), c.failure.empty());
    EXPECT_TRUE(failure.starts_with(c.failure)) << failure.substr(0, c.failure.size());
    EXPECT_LT(failure.size(), 8192u);
    // Every quoted reply is longer than the limit, so a non-empty failure must end with the cut
    // mark.
    EXPECT_TRUE(failure.empty() || failure.ends_with(cut_mark));
    const std::vector<std::string> warnings = events(capture, util::Level::Warning);
    EXPECT_EQ(warnings.size(), c.warnings);
    for (const auto& record : capture.records()) {
      const std::string line = util::render_line(record);
      EXPECT_LT(line.size(), 8192u);
      EXPECT_TRUE(line.find(cut_mark) != std::string::npos);
    }
  }
}

TEST_F(FlyBackendTest, DestroyFailsAfterTheStopLineWhenTheMachineHasNoTextInstanceId) {
  struct Case {
    const char* get_reply;
    const char* kind;
    const char* message;
  };
  // A reply without instance_id fails with KeyError naming the key. A null instance_id fails with
  // TypeError.
  const Case cases[] = {
      {R"({"id":"m1","state":"stopped"})", "KeyError", "instance_id"},
      {R"({"id":"m1","state":"stopped","instance_id":null})", "TypeError", "instance_id is not text: null"},
  };
  const std::string base = "/v1/apps/app1/machines/m1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.get_reply);
    server.clear_machines();
    server.clear_requests();
    server.add_machine("app1", machine("m1", "mediator-A", "started", Json::object()));
    server.queue_replies("GET", base, {{200, c.get_reply}});
    auto fly = backend();
    StdoutCapture out;
    try {
      fly->destroy("m1");
      ADD_FAILURE() << "destroyed";
    } catch (const util::Error& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.message(), c.message);
    }
    // Only the stop response is printed: the failure comes after the read and before any wait
    // request or delete.
    EXPECT_EQ(out.text(), "stop_rsp [m1]: {\"ok\":true}\n");
    EXPECT_THAT(calls(server.requests()), ElementsAre("POST " + base + "/stop", "GET " + base));
    // Stopped, and still there.
    ASSERT_EQ(server.machines("app1").size(), 1u);
    EXPECT_EQ(server.machines("app1")[0]["state"], "stopped");
  }
}

// In private mode, every meter that has a machine gets the app's flycast name with the mediator
// port, for any serial. No DNS is asked, since the resolver points where nothing answers, and
// nothing is printed.
TEST_F(FlyBackendTest, PrivateMediatorAddressNamesTheAppWithoutALookUp) {
  server.add_machine("app1", machine("m1", "mediator-A", "started", Json{{"meter_id", "M1"}}));
  server.add_machine("app1", machine("m2", "mediator-B", "stopped", Json{{"meter_id", "M2"}}));
  server.add_machine("app1", machine("m3", "mediator-C", "started", Json{{"meter_id", "M2"}}));
  auto fly = backend();
  fly->set_public_resolver(kNoNameServer);
  StdoutCapture out;
  for (const char* meter : {"M1", "M2"}) {
    for (const char* serial : {"S1", "anything"}) EXPECT_EQ(fly->mediator_address(meter, serial), "app1.flycast:50051");
  }
  EXPECT_EQ(out.text(), "");
}

// Before any look-up, a meter with no machine prints the no-match line and gives no address, in
// both modes.
TEST_F(FlyBackendTest, MeterWithoutMachineHasNoAddressAndNoLookUp) {
  for (bool use_private : {true, false}) {
    auto fly = backend("app1", use_private);
    fly->set_public_resolver(kNoNameServer);
    StdoutCapture out;
    EXPECT_EQ(fly->mediator_address("M9", "S9"), std::nullopt);
    EXPECT_EQ(out.text(), "no match for meters with id M9\n");
  }
}

// One local DNS server serves the suite. It holds an A record for app1.fly.dev and an AAAA record
// for app1.flycast, and answers for both domains, so other names in them are not found.
class FlyAddressLookUp : public FlyBackendTest {
 protected:
  static void SetUpTestSuite() {
    dns = new qv_test::LocalDnsmasq({"app1.fly.dev,203.0.113.7", "app1.flycast,fdaa:0:1:a7b::3"},
                                    {"fly.dev", "flycast"});
  }
  static void TearDownTestSuite() { delete dns; }
  static qv_test::LocalDnsmasq* dns;
};
// The pointer is set and freed only by the suite hooks above.
qv_test::LocalDnsmasq* FlyAddressLookUp::dns = nullptr;

// In public mode, the address is the app's fly.dev A record with port 50051 added.
TEST_F(FlyAddressLookUp, PublicAddressIsTheFirstARecordWithTheMediatorPort) {
  server.add_machine("app1", machine("m1", "mediator-A", "started", Json{{"meter_id", "M1"}}));
  auto fly = backend("app1", false);
  fly->set_public_resolver(dns->address());
  EXPECT_EQ(fly->mediator_address("M1", "S1"), "203.0.113.7:50051");
  EXPECT_EQ(fly->get_public_address(), "203.0.113.7:50051");
}

// The flycast address is resolved through the DNS server given to the constructor, and it is
// returned as a bare IPv6 address with no port.
TEST_F(FlyAddressLookUp, FlycastAddressIsTheBareFirstAaaaRecord) {
  EXPECT_EQ(backend("app1", std::nullopt, dns->address())->get_private_flycast_ip(), "fdaa:0:1:a7b::3");
}

// A failed public look-up prints why and exits with 11. A failed flycast look-up prints an extra
// hint and exits with 10. Both run in a child, because the process ends, and nothing goes to
// standard error.
TEST_F(FlyAddressLookUp, FailedLookUpPrintsWhyAndEndsTheProcess) {
  struct Case {
    const char* name;
    std::function<void(FlyBackend&)> look_up;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"public", [](FlyBackend& fly) { fly.mediator_address("M1", "S1"); }, 11,
       "\nFailed to resolve address [DNS A query for ghost.fly.dev failed: Domain name not found]\n\n"},
      {"flycast", [](FlyBackend& fly) { fly.get_private_flycast_ip(); }, 10,
       "\nFailed to resolve flycast address [DNS AAAA query for ghost.flycast failed: Domain name not found]\n\n"
       "Has Wireguard been started??\n\n"},
  };
  // App "ghost" has a machine for M1, so the code reaches the look-up, but its names have no
  // records.
  server.add_machine("ghost", machine("m1", "mediator-A", "started", Json{{"meter_id", "M1"}}));
  for (const Case& c : cases) {
    auto result = qv_test::run_in_child([&] {
      auto fly = backend("ghost", false, dns->address());
      fly->set_public_resolver(dns->address());
      c.look_up(*fly);
      return 0;
    });
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
}
