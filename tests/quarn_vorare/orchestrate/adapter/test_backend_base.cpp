/*
 * Tests the shared BackendBase logic through ListedBackend, which exposes its protected helpers
 * and lists from a plain vector. The environment test sets all eight variables before each case
 * and compares the whole ordered list _env_vars returns. The other tests check the certificate
 * failure text, that each call rereads the environment, the metadata map, and how get queries
 * do_list.
 */
#include "quarn_vorare/orchestrate/adapter/backend_base.hpp"

#include <gtest/gtest.h>

#include <array>

#include "quarn_vorare/util/errors.hpp"
#include "support/support.hpp"

namespace quarn_vorare::orchestrate::adapter {
namespace {

// A backend whose listing is a fixed list, filtered by metadata as a real
// one would be, and which records the filters it was given.
class ListedBackend : public BackendBase {
 public:
  using BackendBase::_certificates_dict;
  using BackendBase::_env_vars;
  using BackendBase::_metadata;
  using BackendBase::_socks_dict;

  std::vector<Container> listed;
  // One entry per do_list call, in call order, so a test can check what get asked for.
  std::vector<std::pair<std::optional<MetadataFilter>, std::optional<ContainerState>>> asked;

 private:
  // Only the metadata filter is applied, by exact value; a container without that key is left out,
  // and no filter keeps all. The status filter is recorded but not applied.
  std::vector<Container> do_list(const std::optional<MetadataFilter>& metadata_filter,
                                 std::optional<ContainerState> status_filter) override {
    asked.emplace_back(metadata_filter, status_filter);
    std::vector<Container> found;
    for (const Container& container : listed) {
      auto entry = metadata_filter ? container.metadata.find(metadata_filter->first) : container.metadata.end();
      if (!metadata_filter || (entry != container.metadata.end() && entry->second == metadata_filter->second)) {
        found.push_back(container);
      }
    }
    return found;
  }
  std::string do_create(const std::string&, const std::string&, const std::string&, const std::string&,
                        const CreateOptions&) override {
    return {};
  }
  void do_start(const std::string&) override {}
  void do_stop(const std::string&) override {}
  void do_destroy(const std::string&, bool) override {}
  std::optional<std::string> do_mediator_address(const std::string&, const std::string&) override { return {}; }
};

Container listed(std::string id, std::string meter_id, ContainerState status) {
  // The name is "mediator-" plus the meter id and the only metadata is meter_id, so the containers
  // built here differ only by id, meter and state.
  return Container(std::move(id), "mediator-" + meter_id, "quarn-vorare:latest", 50051, status,
                   ContainerEnvironment::DOCKER, {{"meter_id", std::move(meter_id)}});
}

// The order matters: EnvCase::set is read by index against this array.
constexpr std::array<const char*, 8> kVariables = {
    "MEDIATOR_INACTIVITY_SECONDS", "SOCKS_HOST",          "SOCKS_PORT",          "SOCKS_USERNAME",
    "SOCKS_PASSWORD",              "MEDIATOR_SERVER_CERT", "MEDIATOR_SERVER_KEY", "MEDIATOR_CA_CERT"};

struct EnvCase {
  const char* what;
  // Values of kVariables in order; none = unset.
  std::array<std::optional<std::string>, 8> set;
  bool use_cert_auth;
  EnvVars expected;
};

TEST(BackendBaseEnvVars, BuildsTheOrderedMediatorEnvironmentFromTheProcessEnvironment) {
  const std::optional<std::string> unset;
  // Every expected list starts with VORARE_HOST and MEDIATOR_INACTIVITY_SECONDS, the latter with
  // no value when unset; SOCKS entries appear only when all four are set, and certificates only
  // when use_cert_auth is true. A short braced list such as {""} leaves the remaining slots unset.
  const EnvCase cases[] = {
      {"nothing set", {}, false, {{"VORARE_HOST", "10.1.2.3"}, {"MEDIATOR_INACTIVITY_SECONDS", unset}}},
      {"inactivity empty",
       {""},
       false,
       {{"VORARE_HOST", "10.1.2.3"}, {"MEDIATOR_INACTIVITY_SECONDS", ""}}},
      {"three of four SOCKS variables",
       {"300", "proxy", "1080", "user", unset},
       false,
       {{"VORARE_HOST", "10.1.2.3"}, {"MEDIATOR_INACTIVITY_SECONDS", "300"}}},
      {"all four SOCKS variables, empty password, text kept as read",
       {unset, " proxy ", "01080", "user", ""},
       false,
       {{"VORARE_HOST", "10.1.2.3"},
        {"MEDIATOR_INACTIVITY_SECONDS", unset},
        {"SOCKS_HOST", " proxy "},
        {"SOCKS_PORT", "01080"},
        {"SOCKS_USERNAME", "user"},
        {"SOCKS_PASSWORD", ""}}},
      {"certificates set but not asked for",
       {unset, unset, unset, unset, unset, "cert", "key", "ca"},
       false,
       {{"VORARE_HOST", "10.1.2.3"}, {"MEDIATOR_INACTIVITY_SECONDS", unset}}},
      {"certificates asked for, one empty, after the SOCKS entries",
       {"60", "proxy", "1080", "user", "secret", "cert", "", "ca"},
       true,
       {{"VORARE_HOST", "10.1.2.3"},
        {"MEDIATOR_INACTIVITY_SECONDS", "60"},
        {"SOCKS_HOST", "proxy"},
        {"SOCKS_PORT", "1080"},
        {"SOCKS_USERNAME", "user"},
        {"SOCKS_PASSWORD", "secret"},
        {"MEDIATOR_SERVER_CERT", "cert"},
        {"MEDIATOR_SERVER_KEY", ""},
        {"MEDIATOR_CA_CERT", "ca"}}},
  };
  ListedBackend backend;
  for (const EnvCase& c : cases) {
    std::vector<std::unique_ptr<qv_test::ScopedEnv>> env;
    // All eight variables are set or unset anew for each case, so nothing from the previous case
    // carries over.
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      env.push_back(std::make_unique<qv_test::ScopedEnv>(kVariables[i], c.set[i]));
    }
    EXPECT_EQ(backend._env_vars("10.1.2.3", c.use_cert_auth), c.expected) << c.what;
  }
}

TEST(BackendBaseEnvVars, CertificateAuthWithAMissingCertificateFailsWithTheFixedText) {
  // The last ScopedEnv names the missing variable again and unsets it after all three were set, so
  // exactly one is absent in each round.
  for (const char* missing : {"MEDIATOR_SERVER_CERT", "MEDIATOR_SERVER_KEY", "MEDIATOR_CA_CERT"}) {
    qv_test::ScopedEnv cert("MEDIATOR_SERVER_CERT", "cert");
    qv_test::ScopedEnv key("MEDIATOR_SERVER_KEY", "key");
    qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", "ca");
    qv_test::ScopedEnv unset(missing, std::nullopt);
    try {
      ListedBackend()._env_vars("10.1.2.3", true);
      ADD_FAILURE() << "no failure with " << missing << " unset";
    } catch (const util::Error& error) {
      EXPECT_EQ(error.kind(), "Exception");
      EXPECT_STREQ(error.what(), "use_cert_auth is True but certificate environment variables not set");
    }
  }
}

// The second setting of the same variable lies over the first; a value kept from the first call
// would make the second call still give "30".
TEST(BackendBaseEnvVars, ReadsTheEnvironmentAfreshAtEveryCall) {
  ListedBackend backend;
  qv_test::ScopedEnv first("MEDIATOR_INACTIVITY_SECONDS", "30");
  EXPECT_EQ(backend._env_vars("h", false).back().second, "30");
  qv_test::ScopedEnv second("MEDIATOR_INACTIVITY_SECONDS", "90");
  EXPECT_EQ(backend._env_vars("h", false).back().second, "90");
}

TEST(BackendBaseMetadata, HoldsMeterIdThenVorareHost) {
  // std::map sorts by key, so the entries come out meter_id then vorare_host, whatever order
  // _metadata inserts them in.
  std::map<std::string, std::string> metadata = ListedBackend()._metadata("zz-meter", "a-host");
  std::vector<std::pair<std::string, std::string>> entries(metadata.begin(), metadata.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"meter_id", "zz-meter"},
                                                                       {"vorare_host", "a-host"}}));
}

TEST(BackendBaseGet, FindsTheFirstListedContainerOfTheMeterInAnyState) {
  ListedBackend backend;
  // Two containers share meter 42, and "b" is listed first and FAILED, so get takes the first
  // match in any state rather than the one that is STARTED.
  backend.listed = {listed("a", "7", ContainerState::STARTED), listed("b", "42", ContainerState::FAILED),
                    listed("c", "42", ContainerState::STARTED)};
  std::optional<Container> found = backend.get("42");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "b");
  EXPECT_FALSE(backend.get("99"));
  // There is one do_list call per get; the first asked for meter_id 42 with no status filter.
  ASSERT_EQ(backend.asked.size(), 2u);
  EXPECT_EQ(backend.asked[0].first, (MetadataFilter{"meter_id", "42"}));
  EXPECT_FALSE(backend.asked[0].second);
}

}  // namespace
}  // namespace quarn_vorare::orchestrate::adapter
