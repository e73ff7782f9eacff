/*
 * Converts the container enumerations to text and builds the JSON form of a container record.
 * Enumeration values start at 1, so each lookup subtracts one to index its name table, and both
 * text and to_json go through name.
 */
#include "quarn_vorare/orchestrate/adapter/container.hpp"

#include <array>
#include <utility>

namespace quarn_vorare::orchestrate::adapter {

namespace {

// Indexed by value - 1.
constexpr std::array<std::string_view, 7> kStateNames = {"STARTED",  "STOPPED", "STOPPING", "STARTING",
                                                         "REMOVING", "CREATED", "FAILED"};
constexpr std::array<std::string_view, 2> kEnvironmentNames = {"DOCKER", "FLY"};

}  // namespace

// STOPPED (2) reads index 1. A value outside 1-7 throws std::out_of_range from at; 0 wraps to the
// largest size_t.
std::string_view name(ContainerState state) { return kStateNames.at(static_cast<std::size_t>(state) - 1); }

std::string_view name(ContainerEnvironment environment) {
  return kEnvironmentNames.at(static_cast<std::size_t>(environment) - 1);
}

std::string text(ContainerState state) { return "ContainerState." + std::string(name(state)); }

std::string text(ContainerEnvironment environment) {
  return "ContainerEnvironment." + std::string(name(environment));
}

Container::Container(std::string id, std::string name, std::string image, std::int64_t port, ContainerState status,
                     ContainerEnvironment container_environment, std::map<std::string, std::string> metadata)
    : id(std::move(id)),
      name(std::move(name)),
      image(std::move(image)),
      port(port),
      status(status),
      container_environment(container_environment),
      metadata(std::move(metadata)) {}

util::ValueMap Container::to_json() const {
  // The status appears under its bare name, e.g. "STARTED", not in the "ContainerState." text
  // form.
  return util::ValueMap{
      {"id", id}, {"name", name}, {"image", image}, {"port", port}, {"status", adapter::name(status)}};
}

}  // namespace quarn_vorare::orchestrate::adapter
