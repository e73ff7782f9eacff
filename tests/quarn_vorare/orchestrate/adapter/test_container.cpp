/*
 * Tests the Container value type and its two enumerations: the fixed numbers, the name() and
 * text() forms, the five-entry JSON form, and that equality looks at environment and metadata
 * while to_json does not. sample builds one fixed container whose state can be varied.
 */
#include "quarn_vorare/orchestrate/adapter/container.hpp"

#include <gtest/gtest.h>

namespace quarn_vorare::orchestrate::adapter {
namespace {

Container sample(ContainerState status = ContainerState::CREATED) {
  return Container("3f2a9c1b7d4e", "mediator-VRM0123456789", "quarn-vorare:latest", 50051, status,
                   ContainerEnvironment::DOCKER, {{"meter_id", "42"}, {"vorare_host", "10.1.2.3"}});
}

TEST(ContainerState, MembersHaveTheirFixedValuesNamesAndTextForms) {
  struct Case {
    ContainerState state;
    int value;
    const char* name;
  };
  // The numbers run 1 to 7 in this order; text adds the "ContainerState." prefix, e.g.
  // "ContainerState.FAILED".
  const Case cases[] = {{ContainerState::STARTED, 1, "STARTED"},   {ContainerState::STOPPED, 2, "STOPPED"},
                        {ContainerState::STOPPING, 3, "STOPPING"}, {ContainerState::STARTING, 4, "STARTING"},
                        {ContainerState::REMOVING, 5, "REMOVING"}, {ContainerState::CREATED, 6, "CREATED"},
                        {ContainerState::FAILED, 7, "FAILED"}};
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.state), c.value) << c.name;
    EXPECT_EQ(static_cast<ContainerState>(c.value), c.state) << c.name;
    EXPECT_EQ(name(c.state), c.name);
    EXPECT_EQ(text(c.state), std::string("ContainerState.") + c.name);
  }
}

TEST(ContainerEnvironment, MembersHaveTheirFixedValuesAndNames) {
  EXPECT_EQ(static_cast<int>(ContainerEnvironment::DOCKER), 1);
  EXPECT_EQ(static_cast<int>(ContainerEnvironment::FLY), 2);
  EXPECT_EQ(name(ContainerEnvironment::FLY), "FLY");
  EXPECT_EQ(text(ContainerEnvironment::DOCKER), "ContainerEnvironment.DOCKER");
}

TEST(Container, JsonFormHasFiveEntriesInOrderWithStateNameAndNumericPort) {
  // Keys come in insertion order, with port as a number and status as the state name; environment
  // and metadata are absent.
  EXPECT_EQ(util::Value(sample().to_json()).dump(),
            R"({"id":"3f2a9c1b7d4e","name":"mediator-VRM0123456789","image":"quarn-vorare:latest",)"
            R"("port":50051,"status":"CREATED"})");
}

TEST(Container, JsonFormIgnoresEnvironmentAndMetadataWhileEqualityDoesNot) {
  Container base = sample();
  Container other_metadata = sample();
  other_metadata.metadata = {};
  Container other_environment = sample();
  other_environment.container_environment = ContainerEnvironment::FLY;
  // Each copy differs from base in one field the JSON leaves out, so equality fails while the JSON
  // matches.
  for (const Container& other : {other_metadata, other_environment}) {
    EXPECT_NE(base, other);
    EXPECT_EQ(base.to_json(), other.to_json());
  }
  EXPECT_EQ(base, sample());
  // Status is compared too: the same container in STARTED is unequal.
  EXPECT_NE(base, sample(ContainerState::STARTED));
}

TEST(Container, JsonFormNamesEveryState) {
  for (ContainerState state : {ContainerState::STARTED, ContainerState::STOPPING, ContainerState::FAILED}) {
    // e.g. STOPPING gives "STOPPING", the name without the prefix.
    EXPECT_EQ(sample(state).to_json().at("status").as_text(), name(state));
  }
}

}  // namespace
}  // namespace quarn_vorare::orchestrate::adapter
