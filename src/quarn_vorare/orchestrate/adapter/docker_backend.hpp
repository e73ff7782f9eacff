// The container backend on one Docker Engine: one mediator container per
// meter, run from the mediator image with host networking.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_vorare/orchestrate/adapter/backend_base.hpp"
#include "quarn_vorare/orchestrate/adapter/container.hpp"
#include "quarn_vorare/orchestrate/adapter/docker_engine.hpp"

namespace quarn_vorare::orchestrate::adapter {

// The state of each status text the engine documents for a container.
extern const std::map<std::string, ContainerState> CONTAINER_STATUS;
// The engine's status texts of each state, the values of the listing's
// status filter; a state no engine status maps to (STOPPING) has none.
extern const std::map<ContainerState, std::vector<std::string>> DOCKER_STATUS;

// Splits a command text into words as a POSIX shell would, quotes and
// backslashes honoured, nothing expanded. Fails with ValueError on an
// unterminated quote or a trailing backslash.
std::vector<std::string> split_command(std::string_view command);

class DockerBackend : public BackendBase {
 public:
  using Sleeper = std::function<void(std::chrono::seconds)>;

  // The engine client is made from DOCKER_HOST; the engine is not asked
  // anything yet. The sleeper is the wait between kill and removal.
  explicit DockerBackend(std::string image, Sleeper sleeper = default_sleeper());

  using BackendBase::destroy;
  void destroy(const std::string& id) { destroy(id, true); }

  static Sleeper default_sleeper();

  DockerEngineClient docker_client;
  std::string image;

 private:
  std::vector<Container> do_list(const std::optional<MetadataFilter>& metadata_filter,
                                 std::optional<ContainerState> status_filter) override;
  std::string do_create(const std::string& cmd, const std::string& meter_id, const std::string& serial,
                        const std::string& ip_address, const CreateOptions& options) override;
  void do_start(const std::string& id) override;
  void do_stop(const std::string& id) override;
  void do_destroy(const std::string& id, bool force) override;
  std::optional<std::string> do_mediator_address(const std::string& meter_id, const std::string& serial) override;

  // Kills the container; one that is not running counts as killed.
  void kill(const std::string& full_id);

  Sleeper sleeper_;
};

}  // namespace quarn_vorare::orchestrate::adapter
