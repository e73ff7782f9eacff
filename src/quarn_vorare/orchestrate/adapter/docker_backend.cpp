#include "quarn_vorare/orchestrate/adapter/docker_backend.hpp"

#include <thread>
#include <utility>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::orchestrate::adapter {

// Every status the engine reports for a container in normal operation, at
// the nearest state: a container restarting under its restart policy is on
// its way up, a paused one serves nothing until it is unpaused, and a dead
// one is one the engine failed to stop or remove.
const std::map<std::string, ContainerState> CONTAINER_STATUS = {
    {"created", ContainerState::CREATED},    {"running", ContainerState::STARTED},
    {"paused", ContainerState::STOPPED},     {"restarting", ContainerState::STARTING},
    {"removing", ContainerState::REMOVING},  {"exited", ContainerState::STOPPED},
    {"dead", ContainerState::FAILED},
};

const std::map<ContainerState, std::vector<std::string>> DOCKER_STATUS = [] {
  std::map<ContainerState, std::vector<std::string>> statuses;
  for (const auto& [status, state] : CONTAINER_STATUS) statuses[state].push_back(status);
  return statuses;
}();

namespace {

constexpr std::string_view kNamePrefix = "mediator-";
// The listing's ancestor filter names the mediator image by this fixed name,
// whatever image the backend was given to run.
constexpr std::string_view kAncestorImage = "quarn-vorare";
constexpr std::int64_t kMediatorPort = 50051;
constexpr std::string_view kMediatorAddress = "0.0.0.0:50051";
constexpr std::size_t kShortIdLength = 12;
constexpr std::chrono::seconds kKillSettleTime{5};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The engine's answer to a kill of a container that is not running: a
// conflict whose message says so.
bool is_not_running(const DockerEngineError& error) {
  return error.status() == 409 && error.engine_message().find("is not running") != std::string::npos;
}

// The state of an engine status; a status no engine documents fails.
ContainerState state_of(const std::string& status) {
  auto found = CONTAINER_STATUS.find(status);
  if (found == CONTAINER_STATUS.end()) throw util::KeyError(status);
  return found->second;
}

bool in_state(const std::string& status, ContainerState state) {
  auto found = CONTAINER_STATUS.find(status);
  return found != CONTAINER_STATUS.end() && found->second == state;
}

}  // namespace

std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i == command.size()) throw util::ValueError("No escaped character");
      word += command[i];
    } else if (c == '\'') {
      std::size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) throw util::ValueError("No closing quotation");
      word += command.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == command.size()) throw util::ValueError("No closing quotation");
        if (command[i] == '"') break;
        // Inside double quotes a backslash escapes only these.
        if (command[i] == '\\' && i + 1 < command.size() &&
            std::string_view("\\\"$`\n").find(command[i + 1]) != std::string_view::npos) {
          ++i;
        }
        word += command[i];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

DockerBackend::DockerBackend(std::string image, Sleeper sleeper)
    : BackendBase(),
      docker_client(DockerEngineClient::from_env()),
      image(std::move(image)),
      sleeper_(std::move(sleeper)) {}

DockerBackend::Sleeper DockerBackend::default_sleeper() {
  return [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); };
}

std::vector<Container> DockerBackend::do_list(const std::optional<MetadataFilter>& metadata_filter,
                                              std::optional<ContainerState> status_filter) {
  std::vector<std::pair<std::string, std::string>> filters{{"ancestor", std::string(kAncestorImage)}};
  if (metadata_filter) filters.emplace_back("label", metadata_filter->first + "=" + metadata_filter->second);
  // The engine filters on its own status texts only; a state none of them
  // maps to is asked for without the filter, and the states are matched here
  // in any case.
  if (status_filter) {
    auto statuses = DOCKER_STATUS.find(*status_filter);
    if (statuses != DOCKER_STATUS.end()) {
      for (const std::string& status : statuses->second) filters.emplace_back("status", status);
    }
  }

  std::vector<Container> containers;
  std::map<std::string, std::vector<std::string>> tags_of_image;
  for (EngineContainer& found : docker_client.list_containers(filters)) {
    // Under a filter, a container in another state, or in a status no engine
    // documents, is simply not the one asked for.
    if (status_filter && !in_state(found.state, *status_filter)) continue;
    auto tags = tags_of_image.find(found.image_id);
    if (tags == tags_of_image.end()) {
      tags = tags_of_image.emplace(found.image_id, docker_client.image_tags(found.image_id)).first;
    }
    if (tags->second.empty()) {
      throw util::IndexError("image " + found.image_id + " of container " + found.id + " has no tag");
    }
    containers.emplace_back(found.id.substr(0, kShortIdLength), std::move(found.name), tags->second.front(),
                            kMediatorPort, state_of(found.state),
                            ContainerEnvironment::DOCKER, std::move(found.labels));
  }
  return containers;
}

std::string DockerBackend::do_create(const std::string& cmd, const std::string& meter_id, const std::string& serial,
                                     const std::string& ip_address, const CreateOptions&) {
  std::string name = std::string(kNamePrefix) + serial;
  // A Docker mediator never receives the certificates, whatever was asked.
  EnvVars env = _env_vars(ip_address, false);
  ContainerSpec spec{image, split_command(cmd), {}, "host", "always", _metadata(meter_id, ip_address)};
  for (const auto& [key, value] : env) spec.env.push_back(value ? key + "=" + *value : key);
  std::string id = docker_client.create_container(name, spec);
  docker_client.start_container(id);
  return id;
}

void DockerBackend::do_start(const std::string& id) { docker_client.start_container(docker_client.container_id(id)); }

void DockerBackend::do_stop(const std::string& id) { kill(docker_client.container_id(id)); }

void DockerBackend::do_destroy(const std::string& id, bool force) {
  std::string full_id = docker_client.container_id(id);
  kill(full_id);
  sleeper_(kKillSettleTime);
  docker_client.remove_container(full_id, force);
}

std::optional<std::string> DockerBackend::do_mediator_address(const std::string&, const std::string&) {
  return std::string(kMediatorAddress);
}

void DockerBackend::kill(const std::string& full_id) {
  try {
    docker_client.kill_container(full_id);
  } catch (const DockerEngineError& error) {
    // Stopping what has already stopped is done, not a failure.
    if (!is_not_running(error)) throw;
  }
}

}  // namespace quarn_vorare::orchestrate::adapter
