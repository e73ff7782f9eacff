// The record of one mediator container as every container backend reports it,
// with the enumerations of its state and of the kind of backend that runs it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::orchestrate::adapter {

enum class ContainerEnvironment { DOCKER = 1, FLY = 2 };

// STOPPED and STOPPING come before STARTING: the values are fixed by the
// records callers already keep, not by the order of a lifecycle.
enum class ContainerState {
  STARTED = 1,
  STOPPED = 2,
  STOPPING = 3,
  STARTING = 4,
  REMOVING = 5,
  CREATED = 6,
  FAILED = 7,
};

// A member's own name ("STARTED", "DOCKER").
std::string_view name(ContainerState state);
std::string_view name(ContainerEnvironment environment);

// A member's text form, the enumeration's name and the member's:
// "ContainerState.STARTED", "ContainerEnvironment.FLY".
std::string text(ContainerState state);
std::string text(ContainerEnvironment environment);

struct Container {
  // Every field is required; nothing is checked or converted.
  Container(std::string id, std::string name, std::string image, std::int64_t port, ContainerState status,
            ContainerEnvironment container_environment, std::map<std::string, std::string> metadata);

  // The five entries "id", "name", "image", "port" (a whole number) and
  // "status" (the state's name), in this order. The environment and the
  // metadata are left out.
  util::ValueMap to_json() const;

  bool operator==(const Container& other) const = default;

  std::string id;
  std::string name;
  std::string image;
  std::int64_t port;
  ContainerState status;
  ContainerEnvironment container_environment;
  std::map<std::string, std::string> metadata;
};

}  // namespace quarn_vorare::orchestrate::adapter
