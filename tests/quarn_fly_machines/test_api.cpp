/*
 * Checks the Machines API client against FakeFlyServer. It covers which method, path, query and
 * bearer token each operation sends, the body create builds, how app names and machine ids are
 * percent-encoded, and how each HTTP status becomes either a JSON reply holding "error" or a
 * TransportError. Each FlyApi test gets a fresh server and a client pointed at it. Tests queue
 * canned replies to face the client with answers the routes never give, then read back the
 * requests the server recorded. Standalone tests cover redacted and the base URL setting.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_fly_server.hpp"
#include "quarn_fly_machines/api.hpp"
#include "support/support.hpp"

namespace fm = quarn_fly_machines;
using fly_test::Json;

namespace {

// The server must receive "Bearer " plus this text, and this text must never appear in a failure's
// message.
constexpr const char* kToken = "fm2_secret-token";

// Members are built in declaration order: the proxy setting first, then the server, whose base_url
// the client needs.
class FlyApi : public ::testing::Test {
 protected:
  // curl honours proxy variables; the fake API must be reached directly.
  qv_test::ScopedEnv direct{"no_proxy", "127.0.0.1"};
  fly_test::FakeFlyServer server;
  fm::API api{kToken, server.base_url()};

  // Builds a machine as the listing shows it; its instance_id, "inst-" plus the id, is what the
  // wait case sends.
  Json machine(const std::string& id, const std::string& state) {
    return Json{{"id", id}, {"name", "mediator-" + id}, {"state", state}, {"region", "lhr"},
                {"instance_id", "inst-" + id}, {"config", Json{{"image", "img"}}}};
  }
};

// A port on loopback on which nothing listens.
int closed_port() {
  // Binding to port 0 lets the kernel pick a free port, and closing the socket leaves that port
  // with no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

TEST_F(FlyApi, EachOperationUsesItsRouteWithTheBearerToken) {
  server.add_machine("app1", machine("m1", "stopped"));
  struct Case {
    const char* operation;
    std::function<Json()> call;
    const char* method;
    const char* path;
    const char* query;
  };
  // The cases run in order on the same m1, which begins stopped. Wait asks for state stopped and
  // matches, start and then stop leave it stopped again, and only after that can destroy without
  // force pass the fake's stopped-or-force rule. Query strings are compared as exact text,
  // parameter order included.
  const Case cases[] = {
      {"list", [&] { return api.list("app1"); }, "GET", "/v1/apps/app1/machines", ""},
      {"list in region", [&] { return api.list("app1", "ams"); }, "GET", "/v1/apps/app1/machines", "region=ams"},
      {"get", [&] { return api.get("app1", "m1"); }, "GET", "/v1/apps/app1/machines/m1", ""},
      {"wait", [&] { return api.wait("app1", "m1", "inst-m1", "stopped"); }, "GET", "/v1/apps/app1/machines/m1/wait",
       "instance_id=inst-m1&state=stopped&timeout=60"},
      {"start", [&] { return api.start("app1", "m1"); }, "POST", "/v1/apps/app1/machines/m1/start", ""},
      {"stop", [&] { return api.stop("app1", "m1"); }, "POST", "/v1/apps/app1/machines/m1/stop", ""},
      {"destroy", [&] { return api.destroy("app1", "m1", false, "lhr"); }, "DELETE", "/v1/apps/app1/machines/m1",
       "force=false&region=lhr"},
  };
  for (const Case& c : cases) {
    server.clear_requests();
    Json reply = c.call();
    // The fake's refusals are objects holding "error", so this catches a wrong route or a wrong
    // state.
    EXPECT_FALSE(reply.is_object() && reply.contains("error")) << c.operation << ": " << reply.dump();
    auto requests = server.requests();
    // Exactly one request per operation shows that the client sends nothing more for the call.
    ASSERT_EQ(requests.size(), 1u) << c.operation;
    EXPECT_EQ(requests[0].method, c.method) << c.operation;
    EXPECT_EQ(requests[0].path, c.path) << c.operation;
    EXPECT_EQ(requests[0].query, c.query) << c.operation;
    EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kToken) << c.operation;
  }
  // An empty list shows that destroy reached the fake and removed m1.
  EXPECT_EQ(server.machines("app1"), Json::array());
}

// The expected body drops the env entry whose value is null, keeps the one with an empty string,
// and puts extra_config's region at the top level beside name and config.
TEST_F(FlyApi, CreatedMachineCarriesTheServicePortTheListingReadsBack) {
  fm::CreateOptions options;
  options.name = "mediator-S1";
  options.env_vars = Json{{"VORARE_HOST", "10.0.0.5"}, {"MEDIATOR_INACTIVITY_SECONDS", nullptr}, {"SOCKS_PORT", ""}};
  options.metadata = Json{{"meter_id", "M1"}, {"vorare_host", "10.0.0.5"}};
  options.extra_config = Json{{"region", "ams"}};
  Json reply = api.create("app1", "registry/mediator:1", {"serve --port 50051"}, options);
  ASSERT_TRUE(reply.contains("id")) << reply.dump();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/apps/app1/machines");
  EXPECT_EQ(Json::parse(requests[0].body), Json::parse(R"({
    "name": "mediator-S1",
    "config": {
      "image": "registry/mediator:1",
      "init": {"cmd": ["serve --port 50051"]},
      "env": {"VORARE_HOST": "10.0.0.5", "SOCKS_PORT": ""},
      "metadata": {"meter_id": "M1", "vorare_host": "10.0.0.5"},
      "services": [{"protocol": "tcp", "internal_port": 50051, "ports": [{"port": 50051}]}]
    },
    "region": "ams"
  })"));

  // The fake keeps config as sent and takes the region from the body, so listing with region ams
  // finds this machine with the same service port and metadata.
  Json listed = api.list("app1", "ams");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["config"]["services"][0]["ports"][0]["port"], 50051);
  EXPECT_EQ(listed[0]["config"]["metadata"], options.metadata);
}

// With no name option the body has no name key, and the fake would then use the id as the name.
TEST_F(FlyApi, GivenPortsBecomeTheFirstAndSecondService) {
  fm::CreateOptions options;
  options.port = 6000;
  options.additional_internal_port = 9100;
  api.create("app1", "img", {"run"}, options);
  Json body = Json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["config"]["services"], Json::parse(R"([
    {"protocol": "tcp", "internal_port": 6000, "ports": [{"port": 6000}]},
    {"protocol": "tcp", "internal_port": 9100, "ports": [{"port": 9100}]}])"));
  EXPECT_FALSE(body.contains("name"));
}

TEST_F(FlyApi, AppNamesAndMachineIdsArePercentEncodedInThePath) {
  server.add_machine("app1", machine("m1", "started"));
  struct Case {
    const char* app;
    const char* id;
    const char* path;
  };
  // Each case puts into a segment a character that would change the path if sent raw: /, ?, =, #,
  // a space, or a whole segment of . or .. that could be resolved away.
  const Case cases[] = {
      {"app1/machines/m1/stop?x=", "../m1", "/v1/apps/app1%2Fmachines%2Fm1%2Fstop%3Fx%3D/machines/..%2Fm1/stop"},
      {"app1", "..", "/v1/apps/app1/machines/%2E%2E/stop"},
      {"..", ".", "/v1/apps/%2E%2E/machines/%2E/stop"},
      {"app 1", "m1#x", "/v1/apps/app%201/machines/m1%23x/stop"},
  };
  for (const Case& c : cases) {
    server.clear_requests();
    // The fake decodes each segment after splitting, so no case names an existing app and machine,
    // and every reply is the fake's 404 machine not found.
    Json reply = api.stop(std::string(c.app), c.id);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.path;
    EXPECT_EQ(requests[0].path, c.path);
    // An empty query shows that an encoded ? did not start one.
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(reply, Json::parse(R"({"error": "machine not found"})")) << c.path;
  }
  // m1 still being started shows that no request reached its stop route.
  EXPECT_EQ(server.machines("app1")[0]["state"], "started");
}

// An HTTP error status comes back as a reply holding "error" (a JSON body
// of its own redacted, as it becomes text); a redirect, which the client
// never follows, is an answer it cannot use: a failure, never a success.
TEST_F(FlyApi, EachAnswerBecomesAReplyOrAFailure) {
  // This value goes under SOCKS_PASSWORD in the 422 case, and the expected error text shows it
  // only as [redacted].
  const std::string password = qv_test::secret_canary("SOCKS_PASSWORD");
  const std::string elsewhere = server.base_url() + "/apps/app1/machines/m2/start";
  struct Case {
    fly_test::Reply reply;
    Json expected;        // the reply, when there is one
    std::string failure;  // else the TransportError's text after the request
  };
  // A JSON body holding error comes back as it is. Any other body becomes "HTTP <status>: "
  // followed by the body as text, or just "HTTP <status>" when the body is empty. 301, 302 and 307
  // carry a Location pointing at m2's start and must throw.
  const Case cases[] = {
      {{412, R"({"error":"machine still active"})"}, Json{{"error", "machine still active"}}, ""},
      {{502, "bad gateway"}, Json{{"error", "HTTP 502: bad gateway"}}, ""},
      {{500, ""}, Json{{"error", "HTTP 500"}}, ""},
      {{404, R"({"message":"gone"})"}, Json{{"error", R"(HTTP 404: {"message":"gone"})"}}, ""},
      // A JSON body goes into the text redacted.
      {{422, R"({"message":"bad","config":{"env":{"SOCKS_PASSWORD":")" + password + R"(","SOCKS_PORT":"1080"}}})"},
       Json{{"error", R"(HTTP 422: {"message":"bad","config":{"env":)"
                      R"({"SOCKS_PASSWORD":"[redacted]","SOCKS_PORT":"[redacted]"}}})"}},
       ""},
      // A body that is not UTF-8 is quoted with U+FFFD for each stray byte,
      // so the reply can still be written out.
      {{400, "e\"{rror\":\x9f\"not found\"}"}, Json{{"error", "HTTP 400: e\"{rror\":\xEF\xBF\xBD\"not found\"}"}}, ""},
      {{301, "", elsewhere}, nullptr, " answered HTTP 301, a redirect, which is not followed"},
      {{302, "", elsewhere}, nullptr, " answered HTTP 302, a redirect, which is not followed"},
      {{307, R"({"ok":true})", elsewhere}, nullptr, " answered HTTP 307, a redirect, which is not followed"},
  };
  server.add_machine("app1", machine("m2", "stopped"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status);
    server.clear_requests();
    // The fake has no m1, so only the queued reply can answer this start; without it the route
    // would give machine not found.
    server.queue_replies("POST", "/v1/apps/app1/machines/m1/start", {c.reply});
    try {
      const Json reply = api.start("app1", "m1");
      EXPECT_EQ(reply, c.expected);
      // dump throws on invalid UTF-8 in a string, which is why the stray byte in the 400 case must
      // already be replaced.
      EXPECT_NO_THROW((void)reply.dump());
      EXPECT_EQ(c.failure, "");
    } catch (const fm::TransportError& error) {
      // The message is the method and the full URL, then the case's text. When failure is empty
      // the case expected a reply, so reaching this branch fails the comparison.
      EXPECT_EQ(error.what(), "POST " + server.base_url() + "/apps/app1/machines/m1/start" + c.failure);
    }
    // Nothing followed a redirect.
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // m2 still being stopped shows that no redirect to its start route was followed.
  EXPECT_EQ(server.machines("app1")[0]["state"], "stopped");
}

// Every machine environment in a reply, wherever it stands, loses its
// values; nothing else changes.
TEST(FlyApiRedacted, HidesTheValuesOfEveryMachineEnvironment) {
  struct Case {
    const char* value;
    const char* redacted;
  };
  // env is redacted at any depth, inside arrays and under error too, and a string or array value
  // is replaced whole by [redacted]. An empty object stays empty. Keys that only resemble env, a
  // bare string "env" and null all pass unchanged.
  const Case cases[] = {
      {R"({"id":"m1","config":{"env":{"A":"1","B":""},"image":"i"}})",
       R"({"id":"m1","config":{"env":{"A":"[redacted]","B":"[redacted]"},"image":"i"}})"},
      {R"([{"config":{"env":{"A":"1"}}},"error",{"config":null}])",
       R"([{"config":{"env":{"A":"[redacted]"}}},"error",{"config":null}])"},
      {R"({"error":{"machines":[{"config":{"processes":[{"env":{"A":"1"}}]}}]}})",
       R"({"error":{"machines":[{"config":{"processes":[{"env":{"A":"[redacted]"}}]}}]}})"},
      {R"({"env":"A=1","x":{"env":["A=1"]},"y":{"env":{}}})",
       R"({"env":"[redacted]","x":{"env":"[redacted]"},"y":{"env":{}}})"},
      {R"({"environment":{"A":"1"},"envs":"A=1"})", R"({"environment":{"A":"1"},"envs":"A=1"})"},
      {R"("env")", R"("env")"},
      {"null", "null"},
  };
  // dump keeps key order because Json is ordered_json, so the text comparison also shows nothing
  // was reordered.
  for (const Case& c : cases) EXPECT_EQ(fm::redacted(Json::parse(c.value)).dump(), c.redacted) << c.value;
}

TEST_F(FlyApi, TransportFailureIsAnExceptionWithoutTheToken) {
  // The client carries the fixture's token, so a message containing it fails the find below.
  fm::API unreachable(kToken, "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1");
  try {
    unreachable.list("app1");
    FAIL() << "no failure";
  } catch (const fm::TransportError& error) {
    EXPECT_EQ(std::string(error.what()).find(kToken), std::string::npos) << error.what();
  }

  // The JSON reader would end a body at its NUL byte and take what came
  // before.
  using namespace std::string_literals;
  // Each queued body is consumed by one list call, and every one of them must throw rather than
  // yield a partial value.
  for (const std::string& body : {"<html>"s, "[]\0[{\"id\":\"m1\"}]"s, "[1]\0[2]"s, "{\"a\":1}\0x"s, "[1]\0"s}) {
    server.queue_replies("GET", "/v1/apps/app1/machines", {{200, body}});
    EXPECT_THROW(api.list("app1"), fm::TransportError) << body;
  }
  // Nesting this deep would run the JSON writer out of stack on the reply.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  server.queue_replies("GET", "/v1/apps/app1/machines", {{200, deep}});
  EXPECT_THROW(api.list("app1"), fm::TransportError);
  // The same nesting inside an error body is not turned into values: it comes back whole, as text
  // after "HTTP 500: ".
  server.queue_replies("GET", "/v1/apps/app1/machines", {{500, R"({"error":)" + deep + "}"}});
  EXPECT_EQ(api.list("app1"), (Json{{"error", R"(HTTP 500: {"error":)" + deep + "}"}}));
}

TEST_F(FlyApi, NoAppNameFailsBeforeAnyRequest) {
  // A missing app name throws invalid_argument, and the empty request log below shows this happens
  // before anything is sent.
  EXPECT_THROW(api.list(std::nullopt), std::invalid_argument);
  EXPECT_THROW(api.destroy(std::nullopt, "m1", true), std::invalid_argument);
  EXPECT_TRUE(server.requests().empty());
}

TEST(FlyApiBaseUrl, SettingReplacesThePublicAddress) {
  {
    qv_test::ScopedEnv unset("FLY_API_BASE_URL", std::nullopt);
    // With FLY_API_BASE_URL unset, the client uses the public address.
    EXPECT_EQ(fm::API("t").base_url(), "https://api.machines.dev/v1");
  }
  qv_test::ScopedEnv set("FLY_API_BASE_URL", "http://127.0.0.1:9/v1/");
  // The setting loses its trailing slash, and an address passed to the constructor wins over the
  // setting.
  EXPECT_EQ(fm::API("t").base_url(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(fm::API("t", "http://127.0.0.1:8/x").base_url(), "http://127.0.0.1:8/x");
}
