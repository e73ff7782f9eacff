// The Docker backend against a real Docker Engine started for these tests.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "dockerd.hpp"
#include "quarn_vorare/orchestrate/adapter/docker_backend.hpp"
#include "support/support.hpp"

namespace quarn_vorare::orchestrate::adapter {
namespace {

using nlohmann::json;

// Harmless and long; the image holds only busybox and sh.
constexpr const char* kSleep = "sh -c 'sleep 3600'";

class RealDocker : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = std::make_unique<qv_test::Dockerd>();
    host_ = std::make_unique<qv_test::ScopedEnv>("DOCKER_HOST", engine_->host());
  }
  static void TearDownTestSuite() {
    host_.reset();
    engine_.reset();
  }
  void TearDown() override {
    DockerEngineClient client = engine_->client();
    for (const json& entry : json::parse(client.request("GET", "/containers/json", {{"all", "1"}}))) {
      client.remove_container(entry.at("Id"), true);
    }
  }

  json inspect(const std::string& id) {
    return json::parse(engine_->client().request("GET", "/containers/" + DockerEngineClient::escape(id) + "/json"));
  }
  std::string state_of(const std::string& id) { return inspect(id).at("State").at("Status"); }

  std::vector<std::chrono::seconds> sleeps;
  std::unique_ptr<DockerBackend> backend =
      std::make_unique<DockerBackend>("quarn-vorare", [this](std::chrono::seconds wait) { sleeps.push_back(wait); });

  static inline std::unique_ptr<qv_test::Dockerd> engine_;

 private:
  static inline std::unique_ptr<qv_test::ScopedEnv> host_;
};

std::set<std::string> names(const std::vector<Container>& containers) {
  std::set<std::string> found;
  for (const Container& container : containers) found.insert(container.name);
  return found;
}

TEST_F(RealDocker, CreateRunsTheMediatorContainerAsAsked) {
  qv_test::ScopedEnv inactivity("MEDIATOR_INACTIVITY_SECONDS", "300");
  qv_test::ScopedEnv socks_host("SOCKS_HOST", "127.0.0.1");
  qv_test::ScopedEnv socks_port("SOCKS_PORT", "1080");
  qv_test::ScopedEnv socks_user("SOCKS_USERNAME", "op");
  qv_test::ScopedEnv socks_password("SOCKS_PASSWORD", "");
  qv_test::ScopedEnv cert("MEDIATOR_SERVER_CERT", "cert");
  qv_test::ScopedEnv key("MEDIATOR_SERVER_KEY", "key");
  qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", "ca");
  std::string id = backend->create(kSleep, "42", "VRM0123456789", "10.1.2.3", {.use_cert_auth = true});
  EXPECT_EQ(id.size(), 64u);
  json container = inspect(id);
  EXPECT_EQ(container.at("Id"), id);
  EXPECT_EQ(container.at("Name"), "/mediator-VRM0123456789");
  EXPECT_EQ(container.at("State").at("Status"), "running");
  EXPECT_EQ(container.at("Config").at("Cmd"), json({"sh", "-c", "sleep 3600"}));
  EXPECT_EQ(container.at("Config").at("Labels"), json({{"meter_id", "42"}, {"vorare_host", "10.1.2.3"}}));
  EXPECT_EQ(container.at("HostConfig").at("NetworkMode"), "host");
  EXPECT_EQ(container.at("HostConfig").at("RestartPolicy").at("Name"), "always");
  std::vector<std::string> env = container.at("Config").at("Env");
  std::vector<std::string> ours(env.begin(), env.begin() + std::min<std::size_t>(env.size(), 6));
  EXPECT_EQ(ours, (std::vector<std::string>{"VORARE_HOST=10.1.2.3", "MEDIATOR_INACTIVITY_SECONDS=300",
                                            "SOCKS_HOST=127.0.0.1", "SOCKS_PORT=1080", "SOCKS_USERNAME=op",
                                            "SOCKS_PASSWORD="}));
  for (const std::string& entry : env) EXPECT_EQ(entry.find("MEDIATOR_SERVER"), std::string::npos) << entry;
}

TEST_F(RealDocker, ListReportsContainersInEveryStateAndFiltersByLabelAndState) {
  std::string running = backend->create(kSleep, "1", "VRM1", "10.0.0.1");
  std::string stopped = backend->create(kSleep, "2", "VRM2", "10.0.0.2");
  backend->stop(stopped);
  ContainerSpec spec{"quarn-vorare", {"sh", "-c", "sleep 3600"}, {}, "host", "no", {{"meter_id", "3"}}};
  std::string created = engine_->client().create_container("mediator-VRM3", spec);

  std::vector<Container> all = backend->list();
  EXPECT_EQ(names(all), (std::set<std::string>{"mediator-VRM1", "mediator-VRM2", "mediator-VRM3"}));
  for (const Container& container : all) {
    EXPECT_EQ(container.id.size(), 12u);
    EXPECT_EQ(container.image, "quarn-vorare:latest");
    EXPECT_EQ(container.port, 50051);
    EXPECT_EQ(container.container_environment, ContainerEnvironment::DOCKER);
  }
  std::vector<Container> first = backend->list(MetadataFilter{"meter_id", "1"});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], Container(running.substr(0, 12), "mediator-VRM1", "quarn-vorare:latest", 50051,
                                ContainerState::STARTED, ContainerEnvironment::DOCKER,
                                {{"meter_id", "1"}, {"vorare_host", "10.0.0.1"}}));

  struct Case {
    std::optional<MetadataFilter> metadata_filter;
    std::optional<ContainerState> status_filter;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {std::nullopt, ContainerState::STARTED, {"mediator-VRM1"}},
      {std::nullopt, ContainerState::STOPPED, {"mediator-VRM2"}},
      {std::nullopt, ContainerState::CREATED, {"mediator-VRM3"}},
      {MetadataFilter{"vorare_host", "10.0.0.2"}, std::nullopt, {"mediator-VRM2"}},
      {MetadataFilter{"meter_id", "2"}, ContainerState::STOPPED, {"mediator-VRM2"}},
      {MetadataFilter{"meter_id", "2"}, ContainerState::STARTED, {}},
      {MetadataFilter{"meter_id", "9"}, std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(backend->list(c.metadata_filter, c.status_filter)), c.names);

  std::optional<Container> found = backend->get("2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, stopped.substr(0, 12));
  EXPECT_EQ(found->status, ContainerState::STOPPED);
  EXPECT_EQ(backend->get("3")->id, created.substr(0, 12));
}

TEST_F(RealDocker, StopKillsForGoodAndStartRunsAgainByShortId) {
  std::string id = backend->create(kSleep, "1", "VRM1", "10.0.0.1");
  std::string short_id = backend->list().at(0).id;
  backend->stop(short_id);
  EXPECT_EQ(state_of(id), "exited");
  // The restart policy must not bring back what was stopped on purpose.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(state_of(id), "exited");
  backend->start(short_id);
  EXPECT_EQ(state_of(id), "running");
}

TEST_F(RealDocker, DestroyRemovesRunningAndStoppedContainersAfterTheWait) {
  std::string running = backend->create(kSleep, "1", "VRM1", "10.0.0.1");
  std::string stopped = backend->create(kSleep, "2", "VRM2", "10.0.0.2");
  backend->stop(stopped);
  backend->stop(stopped);
  backend->destroy(running.substr(0, 12));
  backend->destroy(stopped, false);
  EXPECT_TRUE(backend->list().empty());
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(5)}));
}

TEST_F(RealDocker, EngineRefusalsCarryTheEnginesMessage) {
  backend->create(kSleep, "1", "VRM1", "10.0.0.1");
  struct Case {
    const char* what;
    std::function<void()> operation;
    long status;
    std::string message;
  };
  const Case cases[] = {
      {"unknown id", [&] { backend->start("no-such-id"); }, 404, "No such container: no-such-id"},
      {"unknown id on destroy", [&] { backend->destroy("no-such-id"); }, 404, "No such container: no-such-id"},
      {"name taken", [&] { backend->create(kSleep, "1", "VRM1", "10.0.0.1"); }, 409, "is already in use"},
  };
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

}  // namespace
}  // namespace quarn_vorare::orchestrate::adapter
