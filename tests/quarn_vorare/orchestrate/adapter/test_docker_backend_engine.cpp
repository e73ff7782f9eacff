// The Docker backend against a real Docker Engine started for these tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "dockerd.hpp"
#include "quarn_vorare/orchestrate/adapter/docker_backend.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "support/support.hpp"

namespace quarn_vorare::orchestrate::adapter {
namespace {

using nlohmann::json;

// Harmless and long; the image holds only busybox and sh.
constexpr const char* kSleep = "sh -c 'sleep 3600'";

// Each test gets a fresh fixture and backend, but all tests in the suite share one engine. The
// engine starts once per suite, and DOCKER_HOST points at it while the suite runs, so the backend
// reaches this engine and no other. After every test all containers are removed, so names and
// meter ids can be reused.
class RealDocker : public testing::Test {
 protected:
  // The engine must exist before DOCKER_HOST is set, because the variable's value is read from it.
  static void SetUpTestSuite() {
    engine_ = std::make_unique<qv_test::Dockerd>();
    host_ = std::make_unique<qv_test::ScopedEnv>("DOCKER_HOST", engine_->host());
  }
  // This undoes setup in reverse order: DOCKER_HOST is restored while the engine it named still
  // exists, and then the engine is stopped.
  static void TearDownTestSuite() {
    host_.reset();
    engine_.reset();
  }
  // Without this step, the next test's create of a name such as mediator-VRM1 would meet the
  // engine's 409 "already in use" refusal.
  void TearDown() override { engine_->remove_all_containers(); }

  // This asks the engine directly, not through the backend, so assertions check what the engine
  // itself holds. The id is escaped before it goes into the path.
  json inspect(const std::string& id) {
    return json::parse(engine_->client().request("GET", "/containers/" + DockerEngineClient::escape(id) + "/json"));
  }
  // This returns the engine's own status words, such as "running", "exited" or "paused", not the
  // backend's ContainerState.
  std::string state_of(const std::string& id) { return inspect(id).at("State").at("Status"); }

  // Every wait the backend asks for is recorded here instead of slept. It is declared before
  // backend so that it exists before the lambda can use it.
  std::vector<std::chrono::seconds> sleeps;
  // The image is "quarn-vorare", and the waiter only records. The backend is built per test, after
  // the suite has set DOCKER_HOST.
  DockerBackend backend{"quarn-vorare", [this](std::chrono::seconds wait) { sleeps.push_back(wait); }};

  // It is protected so that tests can reach the engine's raw client for calls the backend does not
  // offer, such as pause.
  static inline std::unique_ptr<qv_test::Dockerd> engine_;

 private:
  static inline std::unique_ptr<qv_test::ScopedEnv> host_;
};

// Collecting names into a set makes comparisons independent of the order list returns.
std::set<std::string> names(const std::vector<Container>& containers) {
  std::set<std::string> found;
  for (const Container& container : containers) found.insert(container.name);
  return found;
}

// All certificate variables are set with use_cert_auth on, yet the expected Env lists none of
// them; only the inactivity and SOCKS variables follow VORARE_HOST.
TEST_F(RealDocker, CreateRunsTheMediatorContainerAsAsked) {
  qv_test::ScopedEnv inactivity("MEDIATOR_INACTIVITY_SECONDS", "300");
  qv_test::ScopedEnv socks_host("SOCKS_HOST", "127.0.0.1");
  qv_test::ScopedEnv socks_port("SOCKS_PORT", "1080");
  qv_test::ScopedEnv socks_user("SOCKS_USERNAME", "op");
  qv_test::ScopedEnv socks_password("SOCKS_PASSWORD", "");
  qv_test::ScopedEnv cert("MEDIATOR_SERVER_CERT", qv_test::base64(qv_test::secret_canary("MEDIATOR_SERVER_CERT")));
  qv_test::ScopedEnv key("MEDIATOR_SERVER_KEY", qv_test::base64(qv_test::secret_canary("MEDIATOR_SERVER_KEY")));
  qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", qv_test::base64(qv_test::secret_canary("MEDIATOR_CA_CERT")));
  // The arguments are the command, the meter id, the serial and the vorare host. The returned id
  // is the engine's full 64-character form.
  std::string id = backend.create(kSleep, "42", "VRM0123456789", "10.1.2.3", {.use_cert_auth = true});
  EXPECT_EQ(id.size(), 64u);
  json container = inspect(id);
  EXPECT_EQ(container.at("Id"), id);
  // The engine reports names with a leading slash. The name is built from the serial, not the
  // meter id.
  EXPECT_EQ(container.at("Name"), "/mediator-VRM0123456789");
  EXPECT_EQ(container.at("State").at("Status"), "running");
  // The quoted command string reaches the engine split into three words, with its quotes removed.
  EXPECT_EQ(container.at("Config").at("Cmd"), json({"sh", "-c", "sleep 3600"}));
  EXPECT_EQ(container.at("Config").at("Labels"), json({{"meter_id", "42"}, {"vorare_host", "10.1.2.3"}}));
  EXPECT_EQ(container.at("HostConfig").at("NetworkMode"), "host");
  EXPECT_EQ(container.at("HostConfig").at("RestartPolicy").at("Name"), "always");
  // An empty SOCKS_PASSWORD is still passed, as "SOCKS_PASSWORD=", so set-but-empty differs from
  // unset.
  EXPECT_EQ(container.at("Config").at("Env"),
            json({"VORARE_HOST=10.1.2.3", "MEDIATOR_INACTIVITY_SECONDS=300", "SOCKS_HOST=127.0.0.1",
                  "SOCKS_PORT=1080", "SOCKS_USERNAME=op", "SOCKS_PASSWORD="}));
}

// An unset inactivity still appears, as a bare name with no "=". An unset SOCKS_HOST leaves no
// entry at all.
TEST_F(RealDocker, CreatePassesAnUnsetInactivityAsAVariableWithNoValue) {
  qv_test::ScopedEnv inactivity("MEDIATOR_INACTIVITY_SECONDS", std::nullopt);
  qv_test::ScopedEnv socks_host("SOCKS_HOST", std::nullopt);
  std::string id = backend.create(kSleep, "42", "VRM0123456789", "10.1.2.3");
  EXPECT_EQ(inspect(id).at("Config").at("Env"), json({"VORARE_HOST=10.1.2.3", "MEDIATOR_INACTIVITY_SECONDS"}));
}

TEST_F(RealDocker, ListReportsContainersInEveryStateAndFiltersByLabelAndState) {
  std::string running = backend.create(kSleep, "1", "VRM1", "10.0.0.1");
  std::string stopped = backend.create(kSleep, "2", "VRM2", "10.0.0.2");
  backend.stop(stopped);
  // This container is created through the engine alone, with restart policy "no" and only a
  // meter_id label. It is never started, so it stays in the engine's "created" state.
  ContainerSpec spec{"quarn-vorare", {"sh", "-c", "sleep 3600"}, {}, "host", "no", {{"meter_id", "3"}}};
  std::string created = engine_->client().create_container("mediator-VRM3", spec);

  // With no filters, list returns containers in every state, including the never-started one.
  std::vector<Container> all = backend.list();
  EXPECT_EQ(names(all), (std::set<std::string>{"mediator-VRM1", "mediator-VRM2", "mediator-VRM3"}));
  for (const Container& container : all) {
    // The backend reports 12-character short ids, the image with ":latest" appended, and port
    // 50051, whichever way the container was made.
    EXPECT_EQ(container.id.size(), 12u);
    EXPECT_EQ(container.image, "quarn-vorare:latest");
    EXPECT_EQ(container.port, 50051);
    EXPECT_EQ(container.container_environment, ContainerEnvironment::DOCKER);
  }
  std::vector<Container> first = backend.list(MetadataFilter{"meter_id", "1"});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], Container(running.substr(0, 12), "mediator-VRM1", "quarn-vorare:latest", 50051,
                                ContainerState::STARTED, ContainerEnvironment::DOCKER,
                                {{"meter_id", "1"}, {"vorare_host", "10.0.0.1"}}));

  struct Case {
    std::optional<MetadataFilter> metadata_filter;
    std::optional<ContainerState> status_filter;
    std::set<std::string> names;
  };
  // Each row pairs filters with the names expected. A filter that matches nothing gives an empty
  // list, not an error.
  const Case cases[] = {
      {std::nullopt, ContainerState::STARTED, {"mediator-VRM1"}},
      {std::nullopt, ContainerState::STOPPED, {"mediator-VRM2"}},
      {std::nullopt, ContainerState::CREATED, {"mediator-VRM3"}},
      {MetadataFilter{"vorare_host", "10.0.0.2"}, std::nullopt, {"mediator-VRM2"}},
      {MetadataFilter{"meter_id", "2"}, ContainerState::STOPPED, {"mediator-VRM2"}},
      {MetadataFilter{"meter_id", "2"}, ContainerState::STARTED, {}},
      {MetadataFilter{"meter_id", "9"}, std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(backend.list(c.metadata_filter, c.status_filter)), c.names);

  // get looks up by meter id, so "2" finds the stopped container. Its id is the short form, the
  // first 12 characters of what create returned.
  std::optional<Container> found = backend.get("2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, stopped.substr(0, 12));
  EXPECT_EQ(found->status, ContainerState::STOPPED);
  // VRM3 has no vorare_host label, yet it is still found by its meter id.
  EXPECT_EQ(backend.get("3")->id, created.substr(0, 12));
}

TEST_F(RealDocker, PausedAndRestartingContainersAreListedAtTheirNearestStates) {
  std::string paused = backend.create(kSleep, "1", "VRM1", "10.0.0.1");
  // The backend has no pause, so the engine is asked directly.
  engine_->client().request("POST", "/containers/" + paused + "/pause");
  ASSERT_EQ(state_of(paused), "paused");
  // It ends at once, and the restart policy "always" starts it again and
  // again, waiting longer each time, while the engine reports it restarting.
  std::string looping = backend.create("sh -c 'exit 3'", "2", "VRM2", "10.0.0.2");
  backend.create(kSleep, "3", "VRM3", "10.0.0.3");

  // The engine reports "restarting" only in short windows between runs, so the loop polls every 50
  // ms, for up to 30 s, until the STARTING filter catches VRM2.
  std::set<std::string> starting;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (starting.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    starting = names(backend.list(std::nullopt, ContainerState::STARTING));
  }
  EXPECT_EQ(starting, std::set<std::string>{"mediator-VRM2"});

  std::map<std::string, ContainerState> states;
  for (const Container& container : backend.list()) states[container.name] = container.status;
  ASSERT_EQ(states.size(), 3u);
  // A paused container is reported as STOPPED.
  EXPECT_EQ(states["mediator-VRM1"], ContainerState::STOPPED);
  EXPECT_EQ(states["mediator-VRM3"], ContainerState::STARTED);
  // Between two of its short runs.
  EXPECT_TRUE(states["mediator-VRM2"] == ContainerState::STARTING || states["mediator-VRM2"] == ContainerState::STARTED);
  EXPECT_EQ(backend.get("1")->status, ContainerState::STOPPED);
  EXPECT_EQ(backend.get("2")->id, looping.substr(0, 12));

  EXPECT_EQ(names(backend.list(std::nullopt, ContainerState::STOPPED)), std::set<std::string>{"mediator-VRM1"});
  // Only a count is checked, because VRM2 may also be running at this moment and show up as
  // STARTED.
  EXPECT_EQ(names(backend.list(std::nullopt, ContainerState::STARTED)).count("mediator-VRM3"), 1u);
  // States the engine has no filter for, or none of these containers is in,
  // are listed without a refusal.
  for (ContainerState state : {ContainerState::STOPPING, ContainerState::FAILED, ContainerState::REMOVING}) {
    // text(state) names the state that failed.
    EXPECT_TRUE(backend.list(std::nullopt, state).empty()) << text(state);
  }
}

TEST_F(RealDocker, StopKillsForGoodAndStartRunsAgainWithEitherIdForm) {
  std::string id = backend.create(kSleep, "1", "VRM1", "10.0.0.1");
  // The short id comes from list, so stop and start are exercised with both the 12-character and
  // the full form.
  std::string short_id = backend.list().at(0).id;
  backend.stop(short_id);
  EXPECT_EQ(state_of(id), "exited");
  // The restart policy must not bring back what was stopped on purpose.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(state_of(id), "exited");
  backend.start(short_id);
  EXPECT_EQ(state_of(id), "running");
  // The engine answers "not modified" to a start of a running container.
  backend.start(id);
  EXPECT_EQ(state_of(id), "running");
}

// Stopping an exited container a second time must not throw. Each destroy, with a short id or a
// full one and with or without false, records one 5-second wait.
TEST_F(RealDocker, DestroyRemovesRunningAndStoppedContainersAfterTheWait) {
  std::string running = backend.create(kSleep, "1", "VRM1", "10.0.0.1");
  std::string stopped = backend.create(kSleep, "2", "VRM2", "10.0.0.2");
  backend.stop(stopped);
  backend.stop(stopped);
  backend.destroy(running.substr(0, 12));
  backend.destroy(stopped, false);
  EXPECT_TRUE(backend.list().empty());
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(5)}));
}

// The expected message is matched as a substring, because the engine's text may add more around
// it. sleeps stays empty, so a destroy that fails does not wait.
TEST_F(RealDocker, EngineRefusalsCarryTheEnginesMessage) {
  backend.create(kSleep, "1", "VRM1", "10.0.0.1");
  struct Case {
    const char* what;
    std::function<void()> operation;
    long status;
    std::string message;
  };
  const Case cases[] = {
      {"unknown id", [&] { backend.start("no-such-id"); }, 404, "No such container: no-such-id"},
      {"unknown id on destroy", [&] { backend.destroy("no-such-id"); }, 404, "No such container: no-such-id"},
      {"name taken", [&] { backend.create(kSleep, "1", "VRM1", "10.0.0.1"); }, 409, "is already in use"},
  };
  // ADD_FAILURE catches an operation that returns normally. Any other exception type escapes and
  // fails the test.
  for (const Case& c : cases) {
    try {
      c.operation();
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const DockerEngineError& error) {
      EXPECT_EQ(error.status(), c.status) << c.what;
      EXPECT_NE(error.engine_message().find(c.message), std::string::npos) << error.what();
    }
  }
  EXPECT_TRUE(sleeps.empty());
}


// A certificate authority, a server certificate for 127.0.0.1 and a client
// certificate, in the file names the docker tools look for.
void make_certificates(const std::filesystem::path& folder, const std::string& client_folder) {
  const char* script = R"sh(
set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
key ca-key.pem
openssl req -x509 -new -key ca-key.pem -out ca.pem -days 2 -subj /CN=qv-test-ca
sign() {
  key "$1-key.pem"
  openssl req -new -key "$1-key.pem" -out "$1.csr" -subj "/CN=$1"
  printf '%s\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out "$1-cert.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
sign server 'subjectAltName=IP:127.0.0.1
extendedKeyUsage=serverAuth'
sign client 'extendedKeyUsage=clientAuth'
mkdir -p "$1"
cp ca.pem "$1/ca.pem" && cp client-cert.pem "$1/cert.pem" && cp client-key.pem "$1/key.pem"
)sh";
  // "sh" fills $0, so client_folder becomes $1. The script runs with folder as its working
  // directory, so every generated file lands there.
  qv_test::ChildResult made = qv_test::run_program(
      {{"/bin/sh", "-c", script, "sh", client_folder}, qv_test::current_env(), "", folder});
  // A failed ASSERT returns from this void function before any key is read.
  ASSERT_EQ(made.status, 0) << made.err;
  // Real keys: no output may ever show them.
  for (const char* key : {"server-key.pem", "client-key.pem", "ca-key.pem"}) {
    qv_test::register_secret("DOCKER_CERT_PATH key material", qv_test::read_file(folder / key));
  }
}

// Binding to port 0 makes the kernel pick an unused loopback port, which getsockname reads back.
// The socket is closed before returning, so the engine can bind that port.
int free_loopback_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  return ntohs(address.sin_port);
}

// The engine also listening on loopback TCP, requiring TLS client
// certificates signed by its own authority.
class RealDockerOverTls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = std::make_unique<qv_test::TempDir>();
    make_certificates(certificates_->path(), client_folder());
    address_ = "tcp://127.0.0.1:" + std::to_string(free_loopback_port());
    direct_ = std::make_unique<qv_test::ScopedEnv>("no_proxy", "127.0.0.1");
    const std::string folder = certificates_->path().string();
    engine_ = std::make_unique<qv_test::Dockerd>(std::vector<std::string>{
        "-H", address_, "--tlsverify", "--tlscacert", folder + "/ca.pem", "--tlscert", folder + "/server-cert.pem",
        "--tlskey", folder + "/server-key.pem"});
  }
  // Teardown runs in reverse order: the engine stops before its certificate folder is deleted.
  static void TearDownTestSuite() {
    engine_.reset();
    direct_.reset();
    certificates_.reset();
  }
  // The client files live in a "client" subfolder, apart from the server's key and certificate.
  static std::string client_folder() { return (certificates_->path() / "client").string(); }

  static inline std::unique_ptr<qv_test::TempDir> certificates_;
  static inline std::unique_ptr<qv_test::Dockerd> engine_;
  static inline std::unique_ptr<qv_test::ScopedEnv> direct_;
  static inline std::string address_;
};

// Together, DOCKER_TLS_VERIFY=1 and DOCKER_CERT_PATH let the backend reach the engine with a
// client certificate.
TEST_F(RealDockerOverTls, ReachesTheEngineWithTheClientCertificatesOfDockerCertPath) {
  qv_test::ScopedEnv host("DOCKER_HOST", address_);
  qv_test::ScopedEnv verify("DOCKER_TLS_VERIFY", "1");
  qv_test::ScopedEnv certs("DOCKER_CERT_PATH", client_folder());
  DockerBackend backend("quarn-vorare");
  std::string id = backend.create(kSleep, "7", "VRM7", "10.0.0.7");
  EXPECT_EQ(backend.get("7")->id, id.substr(0, 12));
}

// The client files come from an authority that did not sign the engine's certificate. With only
// DOCKER_CERT_PATH set, the backend still checks the server against that ca.pem and fails with a
// ConnectionError before any request is answered.
TEST_F(RealDockerOverTls, CertPathAloneStillVerifiesTheEngineAgainstItsAuthority) {
  qv_test::TempDir other;
  make_certificates(other.path(), (other.path() / "client").string());
  qv_test::ScopedEnv host("DOCKER_HOST", address_);
  qv_test::ScopedEnv verify("DOCKER_TLS_VERIFY", std::nullopt);
  qv_test::ScopedEnv certs("DOCKER_CERT_PATH", (other.path() / "client").string());
  EXPECT_THROW(DockerBackend("quarn-vorare").list(), util::ConnectionError);
}

// With no TLS variables at all, the backend speaks plain HTTP. The engine answers 400, and its
// message reaches engine_message unchanged, trailing newline included.
TEST_F(RealDockerOverTls, PlainHttpToTheTlsPortIsRefusedByTheEngine) {
  qv_test::ScopedEnv host("DOCKER_HOST", address_);
  qv_test::ScopedEnv verify("DOCKER_TLS_VERIFY", std::nullopt);
  qv_test::ScopedEnv certs("DOCKER_CERT_PATH", std::nullopt);
  try {
    DockerBackend("quarn-vorare").list();
    ADD_FAILURE() << "no failure";
  } catch (const DockerEngineError& error) {
    EXPECT_EQ(error.status(), 400);
    EXPECT_EQ(error.engine_message(), "Client sent an HTTP request to an HTTPS server.\n");
  }
}

}  // namespace
}  // namespace quarn_vorare::orchestrate::adapter
