// The Docker backend against a recording stand-in engine: the exact requests
// it sends, and the replies and refusals a real engine cannot easily be made
// to give.
#include "quarn_vorare/orchestrate/adapter/docker_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "recording_engine.hpp"
#include "support/secret_logs.hpp"
#include "support/support.hpp"

namespace quarn_vorare::orchestrate::adapter {
namespace {

using qv_test::RecordedRequest;

// Three containers: a long id with an extra "owner" label, a short id with null labels, and one on
// a second image with empty labels. The listing test expects the ids cut to twelve characters and
// null labels read as none.
constexpr const char* kListing = R"([
  {"Id":"0123456789abcdef0123456789","Names":["/mediator-VRM1"],"ImageID":"sha256:aaa","State":"running",
   "Labels":{"meter_id":"1","vorare_host":"10.0.0.1","owner":"ops"}},
  {"Id":"short","Names":["/mediator-VRM2"],"ImageID":"sha256:aaa","State":"exited","Labels":null},
  {"Id":"fedcba9876543210","Names":["/mediator-VRM3"],"ImageID":"sha256:bbb","State":"created","Labels":{}}
])";

// Turns each "%XX" into its byte so that the filter JSON can be compared readably; '+' is left as
// it is, and a '%' without two characters after it is copied.
std::string url_decode(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// Joins method and target, e.g. "POST /v1.41/containers/a/kill", so a whole request sequence
// compares as one vector.
std::vector<std::string> targets(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> found;
  for (const RecordedRequest& request : requests) found.push_back(request.method + " " + request.target);
  return found;
}

class RecordedDocker : public testing::Test {
 protected:
  // Member order matters: the socket lives in dir, DOCKER_HOST needs the engine's address, and
  // backend is built after host so it reads that value. Destruction runs in reverse, so backend
  // goes before the engine.
  qv_test::TempDir dir;
  qv_test::RecordingEngine engine{dir.path() / "engine.sock"};
  qv_test::ScopedEnv host{"DOCKER_HOST", engine.address()};
  // Requests the engine had received at each wait, and the waits.
  std::vector<std::size_t> requests_at_sleep;
  std::vector<std::chrono::seconds> sleeps;
  // The second argument takes the place of the real wait: each call logs the wait and how many
  // requests the engine had by then, so tests see where the wait falls in a sequence without
  // sleeping.
  DockerBackend backend{"registry.example/mediator:1.2", [this](std::chrono::seconds wait) {
                          requests_at_sleep.push_back(engine.requests().size());
                          sleeps.push_back(wait);
                        }};
};

TEST(SplitCommand, SplitsAsAShellWouldWithoutExpanding) {
  struct Case {
    const char* command;
    std::vector<std::string> words;
  };
  // Quotes are removed and adjacent pieces joined ('c'"d"e gives "cde"). Inside double quotes a
  // backslash escapes " and $ but stays before x. Single quotes keep "\n" as two characters, and
  // $HOME, ~, * and # stay literal.
  const Case cases[] = {
      {"mediator --port 50051", {"mediator", "--port", "50051"}},
      {"  sh\t-c  'sleep 3600'  ", {"sh", "-c", "sleep 3600"}},
      {R"(echo "a \"b\" \$HOME \x" $HOME ~ *)", {"echo", R"(a "b" $HOME \x)", "$HOME", "~", "*"}},
      {R"(a\ b 'c'"d"e '' "")", {"a b", "cde", "", ""}},
      {R"(it\'s '\n' # not a comment)", {"it's", "\\n", "#", "not", "a", "comment"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command(c.command), c.words) << c.command;
}

TEST(SplitCommand, UnclosedQuotesAndATrailingBackslashAreRefused) {
  struct Case {
    const char* command;
    const char* message;
  };
  // An open single or double quote, including one whose closing quote is escaped, gives "No
  // closing quotation"; a final backslash gives "No escaped character".
  const Case cases[] = {{"sh -c 'sleep", "No closing quotation"},
                        {R"(echo "a\")", "No closing quotation"},
                        {"echo a\\", "No escaped character"}};
  for (const Case& c : cases) {
    try {
      split_command(c.command);
      ADD_FAILURE() << c.command;
    } catch (const util::ValueError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.command;
    }
  }
}

TEST(EngineEndpoint, ReadsDockerHostAsTheDockerToolsDo) {
  struct Case {
    std::optional<std::string> docker_host;
    std::optional<std::string> tls_verify;
    std::optional<std::string> cert_path;
    std::string unix_socket;
    std::string base_url;
    std::optional<std::string> tls_folder;
  };
  const std::optional<std::string> unset;
  const Case cases[] = {
      {unset, unset, unset, "/var/run/docker.sock", "http://localhost", unset},
      {"", unset, unset, "/var/run/docker.sock", "http://localhost", unset},
      {"unix:///run/user/7/docker.sock", unset, unset, "/run/user/7/docker.sock", "http://localhost", unset},
      {"tcp://10.0.0.5:2375", unset, unset, "", "http://10.0.0.5:2375", unset},
      {"tcp://engine.example", unset, unset, "", "http://engine.example:2375", unset},
      {"tcp://engine.example", "1", unset, "", "https://engine.example:2376", "/home/op/.docker"},
      {"tcp://[::1]:2376/", unset, "/etc/engine-tls", "", "https://[::1]:2376", "/etc/engine-tls"},
      {"tcp://10.0.0.5:2375", "", unset, "", "http://10.0.0.5:2375", unset},
      {"https://engine.example:443", unset, unset, "", "https://engine.example:443", "/home/op/.docker"},
  };
  // HOME is fixed so that the default TLS folder is the predictable "/home/op/.docker".
  qv_test::ScopedEnv home("HOME", "/home/op");
  for (const Case& c : cases) {
    qv_test::ScopedEnv host("DOCKER_HOST", c.docker_host);
    qv_test::ScopedEnv verify("DOCKER_TLS_VERIFY", c.tls_verify);
    qv_test::ScopedEnv certs("DOCKER_CERT_PATH", c.cert_path);
    EngineEndpoint endpoint = EngineEndpoint::from_env();
    EXPECT_EQ(endpoint.unix_socket, c.unix_socket) << c.docker_host.value_or("unset");
    EXPECT_EQ(endpoint.base_url, c.base_url) << c.docker_host.value_or("unset");
    std::optional<std::string> folder;
    if (endpoint.tls_folder) folder = endpoint.tls_folder->string();
    EXPECT_EQ(folder, c.tls_folder) << c.docker_host.value_or("unset");
  }
}

TEST(EngineEndpoint, RefusesAddressesItCannotUse) {
  // Refused at construction: ssh and named-pipe schemes, unix with no path, and an address with no
  // scheme.
  for (const char* host : {"ssh://op@engine", "npipe:////./pipe/docker_engine", "unix://", "engine:2375"}) {
    qv_test::ScopedEnv env("DOCKER_HOST", host);
    EXPECT_THROW(DockerBackend("quarn-vorare"), util::ValueError) << host;
  }
}

TEST_F(RecordedDocker, ListSendsTheAncestorFilterAndOneFilterPerGivenArgument) {
  struct Case {
    std::optional<MetadataFilter> metadata_filter;
    std::optional<ContainerState> status_filter;
    std::string filters;
  };
  // Every listing has all=1 and an ancestor filter of "quarn-vorare", although this backend was
  // built with another image. Label and status filters follow in that order, and STOPPED asks for
  // two engine statuses.
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"ancestor":["quarn-vorare"]})"},
      {MetadataFilter{"meter_id", "42"}, std::nullopt, R"({"ancestor":["quarn-vorare"],"label":["meter_id=42"]})"},
      {std::nullopt, ContainerState::STOPPED, R"({"ancestor":["quarn-vorare"],"status":["exited","paused"]})"},
      {std::nullopt, ContainerState::STARTING, R"({"ancestor":["quarn-vorare"],"status":["restarting"]})"},
      {std::nullopt, ContainerState::FAILED, R"({"ancestor":["quarn-vorare"],"status":["dead"]})"},
      // No engine status is a container stopping: the engine is asked for all.
      {std::nullopt, ContainerState::STOPPING, R"({"ancestor":["quarn-vorare"]})"},
      {MetadataFilter{"vorare_host", "10.0.0.1"}, ContainerState::STARTED,
       R"({"ancestor":["quarn-vorare"],"label":["vorare_host=10.0.0.1"],"status":["running"]})"},
  };
  engine.on("GET", "/containers/json", 200, "[]");
  for (const Case& c : cases) {
    // The target is compared decoded so that the JSON reads plainly; the next test checks the raw
    // encoding.
    EXPECT_TRUE(backend.list(c.metadata_filter, c.status_filter).empty());
    RecordedRequest sent = engine.requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(url_decode(sent.target), "/v1.41/containers/json?all=1&filters=" + c.filters);
  }
}

TEST_F(RecordedDocker, ListPercentEncodesTheFilterQuery) {
  engine.on("GET", "/containers/json", 200, "[]");
  // Space, &, = and # in a label value could otherwise split or end the query. Braces, quotes,
  // colons and brackets are encoded too, and the label becomes "meter_id%3Da%20b%26all%3D0%23".
  backend.list(MetadataFilter{"meter_id", "a b&all=0#"});
  EXPECT_EQ(engine.requests().back().target,
            "/v1.41/containers/json?all=1&filters=%7B%22ancestor%22%3A%5B%22quarn-vorare%22%5D%2C%22label%22%3A%5B%"
            "22meter_id%3Da%20b%26all%3D0%23%22%5D%7D");
}

TEST_F(RecordedDocker, ListReportsShortIdsFirstTagsFixedPortAndEveryLabel) {
  engine.on("GET", "/containers/json", 200, kListing);
  // Image ids hold a colon, sent as %3A in the inspect path; the replies are canned under that
  // encoded path because the engine matches the target without decoding it.
  engine.on("GET", "/images/sha256%3Aaaa/json", 200, R"({"RepoTags":["quarn-vorare:2024","quarn-vorare:latest"]})");
  engine.on("GET", "/images/sha256%3Abbb/json", 200, R"({"RepoTags":["<none>:<none>","quarn-vorare:old"]})");
  std::vector<Container> expected = {
      Container("0123456789ab", "mediator-VRM1", "quarn-vorare:2024", 50051, ContainerState::STARTED,
                ContainerEnvironment::DOCKER, {{"meter_id", "1"}, {"owner", "ops"}, {"vorare_host", "10.0.0.1"}}),
      Container("short", "mediator-VRM2", "quarn-vorare:2024", 50051, ContainerState::STOPPED,
                ContainerEnvironment::DOCKER, {}),
      Container("fedcba987654", "mediator-VRM3", "quarn-vorare:old", 50051, ContainerState::CREATED,
                ContainerEnvironment::DOCKER, {}),
  };
  EXPECT_EQ(backend.list(), expected);
}

TEST_F(RecordedDocker, EveryStatusTheEngineDocumentsIsReportedAtItsNearestState) {
  const std::pair<const char*, ContainerState> table[] = {
      {"created", ContainerState::CREATED},   {"running", ContainerState::STARTED},
      {"paused", ContainerState::STOPPED},    {"restarting", ContainerState::STARTING},
      {"removing", ContainerState::REMOVING}, {"exited", ContainerState::STOPPED},
      {"dead", ContainerState::FAILED},
  };
  // paused and exited both read as STOPPED, so DOCKER_STATUS maps STOPPED back to both.
  EXPECT_EQ(CONTAINER_STATUS, (std::map<std::string, ContainerState>(std::begin(table), std::end(table))));
  EXPECT_EQ(DOCKER_STATUS, (std::map<ContainerState, std::vector<std::string>>{
                               {ContainerState::STARTED, {"running"}},
                               {ContainerState::STOPPED, {"exited", "paused"}},
                               {ContainerState::STARTING, {"restarting"}},
                               {ContainerState::REMOVING, {"removing"}},
                               {ContainerState::CREATED, {"created"}},
                               {ContainerState::FAILED, {"dead"}},
                           }));
  engine.on("GET", "/images/sha256%3Aaaa/json", 200, R"({"RepoTags":["quarn-vorare:latest"]})");
  for (const auto& [status, state] : table) {
    SCOPED_TRACE(status);
    engine.on("GET", "/containers/json", 200,
              std::string(R"([{"Id":"abc","Names":["/m"],"ImageID":"sha256:aaa","State":")") + status +
                  R"(","Labels":{}}])");
    // Each status is listed once unfiltered and once filtered by its own state, and both listings
    // must report that state.
    for (const std::optional<ContainerState> filter : {std::optional<ContainerState>(), std::optional(state)}) {
      std::vector<Container> found = backend.list(std::nullopt, filter);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].status, state);
    }
  }
}

// The engine below answers every listing with the same containers, whatever
// the filter: what the backend keeps is its own matching.
TEST_F(RecordedDocker, ListUnderAStatusFilterKeepsOnlyContainersInThatState) {
  engine.on("GET", "/containers/json", 200, R"([
    {"Id":"run","Names":["/a"],"ImageID":"sha256:aaa","State":"running","Labels":{}},
    {"Id":"paused","Names":["/b"],"ImageID":"sha256:aaa","State":"paused","Labels":{}},
    {"Id":"exited","Names":["/c"],"ImageID":"sha256:aaa","State":"exited","Labels":{}},
    {"Id":"restarting","Names":["/d"],"ImageID":"sha256:aaa","State":"restarting","Labels":{}},
    {"Id":"odd","Names":["/e"],"ImageID":"sha256:bbb","State":"hibernating","Labels":{}}
  ])");
  engine.on("GET", "/images/sha256%3Aaaa/json", 200, R"({"RepoTags":["quarn-vorare:latest"]})");
  // Never asked for: only the container in an unknown status runs this image.
  engine.on("GET", "/images/sha256%3Abbb/json", 200, R"({"RepoTags":[]})");
  struct Case {
    ContainerState state;
    std::vector<std::string> ids;
  };
  // STOPPED returns paused and exited in listing order, while STOPPING, FAILED and CREATED match
  // nothing. The "hibernating" container causes no failure under any of these filters, unlike the
  // unfiltered listings in the next test.
  const Case cases[] = {
      {ContainerState::STARTED, {"run"}},          {ContainerState::STOPPED, {"paused", "exited"}},
      {ContainerState::STARTING, {"restarting"}}, {ContainerState::STOPPING, {}},
      {ContainerState::FAILED, {}},               {ContainerState::CREATED, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const Container& container : backend.list(std::nullopt, c.state)) ids.push_back(container.id);
    EXPECT_EQ(ids, c.ids) << text(c.state);
  }
  // Checked over every request of all six listings.
  for (const RecordedRequest& request : engine.requests()) EXPECT_NE(request.target, "/v1.41/images/sha256%3Abbb/json");
}

TEST_F(RecordedDocker, ListFailsAsAWholeOnAStateOrImageItCannotReport) {
  engine.on("GET", "/images/sha256%3Abbb/json", 200, R"({"RepoTags":["quarn-vorare:latest"]})");
  // Each row pairs the second container's status with the tags of its image. A status with no
  // mapping, "Running" included since case counts, fails with a KeyError whose text is the status;
  // empty or null RepoTags fail with an IndexError. The first container is fine, yet the whole
  // listing fails.
  for (auto [state, tags, is_index_error] :
       {std::tuple{"starting", R"({"RepoTags":["quarn-vorare:latest"]})", false},
        std::tuple{"stopping", R"({"RepoTags":["quarn-vorare:latest"]})", false},
        std::tuple{"Running", R"({"RepoTags":["quarn-vorare:latest"]})", false},
        std::tuple{"running", R"({"RepoTags":[]})", true}, std::tuple{"running", R"({"RepoTags":null})", true}}) {
    engine.on("GET", "/images/sha256%3Aaaa/json", 200, tags);
    engine.on("GET", "/containers/json", 200,
              std::string(R"([{"Id":"good","Names":["/a"],"ImageID":"sha256:bbb","State":"running","Labels":{}},)") +
                  R"({"Id":"bad","Names":["/b"],"ImageID":"sha256:aaa","State":")" + state + R"(","Labels":{}}])");
    if (is_index_error) {
      EXPECT_THROW(backend.list(), util::IndexError) << state << tags;
    } else {
      try {
        backend.list();
        ADD_FAILURE() << state << ": listed";
      } catch (const util::KeyError& error) {
        EXPECT_STREQ(error.what(), state);
      }
    }
  }
}

TEST_F(RecordedDocker, CreateRunsTheNamedContainerDetachedWithHostNetworkAndNoCertificates) {
  engine.on("POST", "/containers/create", 201, R"({"Id":"9f8e7d6c5b4a39281706f5e4d3c2b1a0","Warnings":[]})");
  engine.on("POST", "/containers/9f8e7d6c5b4a39281706f5e4d3c2b1a0/start", 204, "");
  qv_test::ScopedEnv inactivity("MEDIATOR_INACTIVITY_SECONDS", std::nullopt);
  qv_test::ScopedEnv socks("SOCKS_HOST", std::nullopt);
  qv_test::ScopedEnv cert("MEDIATOR_SERVER_CERT", "cert");
  qv_test::ScopedEnv key("MEDIATOR_SERVER_KEY", "key");
  qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", "ca");
  // The command is split with its quotes removed, the name becomes "mediator-VRM0123456789", and
  // the id returned is the one from the create reply.
  std::string id = backend.create("mediator serve --listen '0.0.0.0:50051'", "42", "VRM0123456789", "10.1.2.3",
                                  {.port = 8080, .additional_internal_port = 9090, .skip_confirm = false,
                                   .use_cert_auth = true});
  EXPECT_EQ(id, "9f8e7d6c5b4a39281706f5e4d3c2b1a0");
  std::vector<RecordedRequest> sent = engine.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/v1.41/containers/create?name=mediator-VRM0123456789");
  // Env holds VORARE_HOST and the bare name of the unset inactivity variable, and no certificate
  // even with use_cert_auth true and all three set. port and additional_internal_port appear
  // nowhere, and there are no SOCKS entries since SOCKS_HOST is unset.
  EXPECT_EQ(sent[0].body,
            R"({"Image":"registry.example/mediator:1.2","Cmd":["mediator","serve","--listen","0.0.0.0:50051"],)"
            R"("Env":["VORARE_HOST=10.1.2.3","MEDIATOR_INACTIVITY_SECONDS"],)"
            R"("Labels":{"meter_id":"42","vorare_host":"10.1.2.3"},)"
            R"("HostConfig":{"NetworkMode":"host","RestartPolicy":{"Name":"always"}}})");
  // Start is the second and last request, sent with the id from the create reply.
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "POST /v1.41/containers/9f8e7d6c5b4a39281706f5e4d3c2b1a0/start");
}

TEST_F(RecordedDocker, CreateWithAnUnsplittableCommandAsksTheEngineNothing) {
  qv_test::ScopedEnv cert("MEDIATOR_SERVER_CERT", std::nullopt);
  // The test expects a ValueError here with no request sent, though the certificate variable is
  // also unset.
  EXPECT_THROW(backend.create("sh -c 'sleep", "42", "VRM1", "10.1.2.3", {.use_cert_auth = true}), util::ValueError);
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(RecordedDocker, OperationsPercentEncodeTheIdTheyAreGiven) {
  // Canned paths are written encoded since the engine matches the raw target. The given id is
  // encoded into the inspect path, and the full id from the reply, holding a space and a slash, is
  // encoded again for start.
  engine.on("GET", "/containers/x%2F..%2F..%2Fimages%3Fa%3Db/json", 200, R"({"Id":"full id/1"})");
  engine.on("POST", "/containers/full%20id%2F1/start", 204, "");
  backend.start("x/../../images?a=b");
  EXPECT_EQ(targets(engine.requests()),
            (std::vector<std::string>{"GET /v1.41/containers/x%2F..%2F..%2Fimages%3Fa%3Db/json",
                                      "POST /v1.41/containers/full%20id%2F1/start"}));
}

TEST_F(RecordedDocker, DestroyKillsWaitsFiveSecondsThenRemovesWithTheForceGiven) {
  engine.on("GET", "/containers/0123456789ab/json", 200, R"({"Id":"0123456789abcdef"})");
  engine.on("POST", "/containers/0123456789abcdef/kill", 204, "");
  engine.on("DELETE", "/containers/0123456789abcdef", 204, "");
  backend.destroy("0123456789ab");
  backend.destroy("0123456789ab", false);
  const std::string inspect = "GET /v1.41/containers/0123456789ab/json";
  const std::string kill = "POST /v1.41/containers/0123456789abcdef/kill";
  EXPECT_EQ(targets(engine.requests()),
            (std::vector<std::string>{inspect, kill, "DELETE /v1.41/containers/0123456789abcdef?force=true", inspect,
                                      kill, "DELETE /v1.41/containers/0123456789abcdef?force=false"}));
  // Each destroy sends inspect and kill, waits, then deletes, so the waits fall after two and
  // after five requests; force defaults to true.
  EXPECT_EQ(requests_at_sleep, (std::vector<std::size_t>{2, 5}));
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(5)}));
}

TEST_F(RecordedDocker, StopAndDestroyOfAContainerThatIsNotRunningStillSucceed) {
  engine.on("GET", "/containers/abc/json", 200, R"({"Id":"abcdef"})");
  // A 409 on kill that says the container is not running is taken as done: stop succeeds and
  // destroy goes on to remove. The other 409 in the refusal cases below is not treated this way.
  engine.on("POST", "/containers/abcdef/kill", 409,
            R"({"message":"Cannot kill container: abcdef: Container abcdef is not running"})");
  engine.on("DELETE", "/containers/abcdef", 204, "");
  backend.stop("abc");
  backend.destroy("abc");
  EXPECT_EQ(engine.requests().back().target, "/v1.41/containers/abcdef?force=true");
}

struct RefusalCase {
  const char* what;
  // Each tuple is method, path without version, status and body for one canned reply; sleeps
  // counts calls to the wait function.
  std::vector<std::tuple<const char*, const char*, int, const char*>> replies;
  std::function<void(DockerBackend&)> operation;
  long status;
  const char* message;
  // Requests the engine receives, in order.
  std::vector<std::string> sent;
  std::size_t sleeps;
};

TEST_F(RecordedDocker, EngineRefusalsFailWithTheEnginesMessageAndStopTheOperation) {
  // Each case checks that the operation stops at the refusal: nothing is started after a refused
  // create, and there is no wait or removal after a refused kill. A body that is not JSON becomes
  // the whole message.
  const RefusalCase cases[] = {
      {"unknown id",
       {{"GET", "/containers/nope/json", 404, R"({"message":"No such container: nope"})"}},
       [](DockerBackend& b) { b.start("nope"); },
       404,
       "No such container: nope",
       {"GET /v1.41/containers/nope/json"},
       0},
      {"name taken: nothing started",
       {{"POST", "/containers/create", 409,
         R"({"message":"Conflict. The container name \"/mediator-V\" is already in use"})"}},
       [](DockerBackend& b) { b.create("sh", "1", "V", "h"); },
       409,
       R"(Conflict. The container name "/mediator-V" is already in use)",
       {"POST /v1.41/containers/create?name=mediator-V"},
       0},
      {"start refused after create",
       {{"POST", "/containers/create", 201, R"({"Id":"new"})"},
        {"POST", "/containers/new/start", 500, R"({"message":"failed to create shim task"})"}},
       [](DockerBackend& b) { b.create("sh", "1", "V", "h"); },
       500,
       "failed to create shim task",
       {"POST /v1.41/containers/create?name=mediator-V", "POST /v1.41/containers/new/start"},
       0},
      {"kill refused: no wait, no removal",
       {{"GET", "/containers/a/json", 200, R"({"Id":"a"})"},
        {"POST", "/containers/a/kill", 500, R"({"message":"cannot kill: permission denied"})"}},
       [](DockerBackend& b) { b.destroy("a"); },
       500,
       "cannot kill: permission denied",
       {"GET /v1.41/containers/a/json", "POST /v1.41/containers/a/kill"},
       0},
      {"another conflict on kill is not swallowed",
       {{"GET", "/containers/a/json", 200, R"({"Id":"a"})"},
        {"POST", "/containers/a/kill", 409, R"({"message":"Container a is paused, unpause the container"})"}},
       [](DockerBackend& b) { b.stop("a"); },
       409,
       "Container a is paused, unpause the container",
       {"GET /v1.41/containers/a/json", "POST /v1.41/containers/a/kill"},
       0},
      {"removal refused after the wait",
       {{"GET", "/containers/a/json", 200, R"({"Id":"a"})"},
        {"POST", "/containers/a/kill", 204, ""},
        {"DELETE", "/containers/a", 409, R"({"message":"removal of container a is already in progress"})"}},
       [](DockerBackend& b) { b.destroy("a"); },
       409,
       "removal of container a is already in progress",
       {"GET /v1.41/containers/a/json", "POST /v1.41/containers/a/kill", "DELETE /v1.41/containers/a?force=true"},
       1},
      {"a reply that is not JSON",
       {{"GET", "/containers/json", 500, "engine on fire\n"}},
       [](DockerBackend& b) { b.list(); },
       500,
       "engine on fire\n",
       {"GET /v1.41/containers/json?all=1&filters=%7B%22ancestor%22%3A%5B%22quarn-vorare%22%5D%7D"},
       0},
  };
  for (const RefusalCase& c : cases) {
    // Each case gets its own engine, socket folder and DOCKER_HOST, set before the backend is
    // built so that it reaches that engine.
    qv_test::TempDir folder;
    qv_test::RecordingEngine refusing(folder.path() / "engine.sock");
    for (const auto& [method, path, status, body] : c.replies) refusing.on(method, path, status, body);
    qv_test::ScopedEnv env("DOCKER_HOST", refusing.address());
    std::size_t slept = 0;
    DockerBackend refused("quarn-vorare", [&](std::chrono::seconds) { ++slept; });
    try {
      c.operation(refused);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const DockerEngineError& error) {
      EXPECT_EQ(error.status(), c.status) << c.what;
      EXPECT_EQ(error.engine_message(), c.message) << c.what;
      // The text joins the status and the engine's message, e.g. "Docker Engine refused the
      // request (404): No such container: nope".
      EXPECT_EQ(error.what(),
                "Docker Engine refused the request (" + std::to_string(c.status) + "): " + std::string(c.message));
    }
    // Checked whether or not the operation threw, so a call that sent more requests than expected
    // shows here too.
    EXPECT_EQ(targets(refusing.requests()), c.sent) << c.what;
    EXPECT_EQ(slept, c.sleeps) << c.what;
  }
}

TEST_F(RecordedDocker, AMalformedReplyFailsWithAValueError) {
  // Cut-off JSON, then a listing whose Id is a number, each give a ValueError.
  engine.on("GET", "/containers/json", 200, "[{\"Id\":");
  EXPECT_THROW(backend.list(), util::ValueError);
  engine.on("GET", "/containers/json", 200, R"([{"Id":7,"Names":["/a"],"ImageID":"i","State":"running"}])");
  EXPECT_THROW(backend.list(), util::ValueError);
}

// The JSON reader would end a reply at its NUL byte and take what came
// before: an empty listing, or the message of a refusal.
TEST_F(RecordedDocker, AReplyHoldingANulByteIsNotJson) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL and the bytes after it in each body; all four bodies must fail with
  // one fixed message.
  for (const std::string& body : {"[]\0"s + kListing, "[1]\0[2]"s, "{\"a\":1}\0x"s, "[1]\0"s}) {
    engine.on("GET", "/containers/json", 200, body);
    try {
      backend.list();
      ADD_FAILURE() << "accepted: " << body;
    } catch (const util::ValueError& error) {
      EXPECT_EQ(error.message(), "Docker Engine reply to GET /containers/json is not JSON");
    }
  }
  const std::string refusal = R"({"message":"no such image"})"s + '\0' + R"({"message":"x"})";
  engine.on("GET", "/containers/json", 500, refusal);
  try {
    backend.list();
    ADD_FAILURE() << "the refusal was taken for success";
  } catch (const DockerEngineError& error) {
    // The refusal's message is the whole body, the NUL and the second object included, not the
    // first message alone.
    EXPECT_EQ(error.engine_message(), refusal);
  }
}

// The containers get what they need; no log line or failure shows a secret,
// whether or not the certificates are asked for and however the engine
// refuses.
TEST_F(RecordedDocker, NoSecretReachesALogLineOrAFailure) {
  std::vector<std::unique_ptr<qv_test::ScopedEnv>> variables;
  for (const char* name : {"SOCKS_PASSWORD", "MEDIATOR_SERVER_CERT", "MEDIATOR_SERVER_KEY", "MEDIATOR_CA_CERT"}) {
    // Each secret variable holds the base64 of a canary for its name; the three other SOCKS
    // variables are set so that the SOCKS entries are built too.
    variables.push_back(std::make_unique<qv_test::ScopedEnv>(name, qv_test::base64(qv_test::secret_canary(name))));
  }
  for (const auto& [name, value] : {std::pair{"SOCKS_HOST", "proxy.local"}, {"SOCKS_PORT", "1080"}, {"SOCKS_USERNAME", "u1"}}) {
    variables.push_back(std::make_unique<qv_test::ScopedEnv>(name, value));
  }
  const util::Level saved_level = util::log_level();
  // The Debug level makes every log line reach the capture; the saved level is put back at the
  // end.
  util::set_log_level(util::Level::Debug);
  util::LogCapture capture;
  const std::pair<int, const char*> refusals[] = {
      {409, R"({"message":"Conflict. The container name \"/mediator-V\" is already in use"})"},
      {400, R"({"message":"invalid environment"})"},
      {500, "not json"},
  };
  // Three refusals, one of them not JSON, each with and without certificates, make six creates.
  // Their failure traces and the captured log must show none of the canaries.
  for (const auto& [status, body] : refusals) {
    engine.on("POST", "/containers/create", status, body);
    for (const bool use_cert_auth : {false, true}) {
      try {
        backend.create("mediator serve", "1", "V", "10.1.2.3", {.use_cert_auth = use_cert_auth});
        ADD_FAILURE() << "the engine's refusal was taken for success";
      } catch (const std::exception& failure) {
        qv_test::expect_no_secrets(util::format_trace(failure), "the failure");
      }
    }
  }
  qv_test::expect_no_secrets(capture);
  util::set_log_level(saved_level);
}

TEST(DockerBackend, MediatorAddressIsFixedAndAsksNoEngine) {
  qv_test::TempDir dir;
  qv_test::ScopedEnv host("DOCKER_HOST", "unix://" + (dir.path() / "absent.sock").string());
  DockerBackend backend("quarn-vorare");
  // The address is the same for any meter and name, even empty ones.
  EXPECT_EQ(backend.mediator_address("42", "VRM0123456789"), "0.0.0.0:50051");
  EXPECT_EQ(backend.mediator_address("", ""), "0.0.0.0:50051");
  try {
    // The calls above succeeded with no engine listening at that path; list then fails with a
    // ConnectionError that begins with the address.
    backend.list();
    ADD_FAILURE() << "no failure";
  } catch (const util::ConnectionError& error) {
    std::string expected = "Docker Engine at unix://" + dir.path().string() + "/absent.sock did not answer: ";
    EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << error.what();
  }
}

TEST(DockerBackend, ReachesAnEngineOnLoopbackTcp) {
  qv_test::RecordingEngine engine;
  engine.on("GET", "/containers/json", 200, "[]");
  qv_test::ScopedEnv host("DOCKER_HOST", engine.address());
  // With the TLS variables unset, the tcp address is reached over plain HTTP.
  qv_test::ScopedEnv verify("DOCKER_TLS_VERIFY", std::nullopt);
  qv_test::ScopedEnv certs("DOCKER_CERT_PATH", std::nullopt);
  qv_test::ScopedEnv direct("no_proxy", "127.0.0.1");
  EXPECT_TRUE(DockerBackend("quarn-vorare").list().empty());
  // One listing with an empty result makes exactly one request.
  EXPECT_EQ(engine.requests().size(), 1u);
}

}  // namespace
}  // namespace quarn_vorare::orchestrate::adapter
