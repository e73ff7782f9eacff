// Our own client of the Docker Engine REST API, over the engine's unix socket
// or TCP as DOCKER_HOST says, for the requests the Docker backend makes.
// Hand-written on libcurl because Debian carries no C++ Docker Engine client.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::orchestrate::adapter {

// A request the engine refused, with its HTTP status and its own message.
class DockerEngineError : public util::Error {
 public:
  DockerEngineError(long status, std::string engine_message);
  std::string_view kind() const noexcept override { return "DockerEngineError"; }
  long status() const { return status_; }
  const std::string& engine_message() const { return engine_message_; }

 private:
  long status_;
  std::string engine_message_;
};

// Where the engine listens, read from DOCKER_HOST, DOCKER_TLS_VERIFY and
// DOCKER_CERT_PATH the way the docker tools read them.
struct EngineEndpoint {
  std::string host;         // the address as configured, for messages
  std::string unix_socket;  // empty over TCP
  std::string base_url;     // scheme, host and port
  // Folder of ca.pem, cert.pem and key.pem when the engine is reached over TLS.
  std::optional<std::filesystem::path> tls_folder;

  // Fails with ValueError for an address the client cannot use.
  static EngineEndpoint from_env();
};

// One container of a listing, as the engine reports it.
struct EngineContainer {
  std::string id;
  std::string name;  // without the engine's leading "/"
  std::string image_id;
  std::string state;  // "running", "exited", ...
  std::map<std::string, std::string> labels;
};

// What a new container runs, and how.
struct ContainerSpec {
  std::string image;
  std::vector<std::string> cmd;
  std::vector<std::string> env;  // "KEY=value", or "KEY" for a variable with no value
  std::string network_mode;
  std::string restart_policy;
  std::map<std::string, std::string> labels;
};

// The readers of the engine's reply bodies, which the client's requests use.
// Each fails with util::ValueError on a body that is not JSON or not of the
// shape the request's answer has.
std::vector<EngineContainer> read_container_list(const std::string& body);
std::vector<std::string> read_image_tags(const std::string& body);
// The "Id" of a container; `what` names the request in the failure text.
std::string read_container_id(std::string_view what, const std::string& body);
// The engine's own words from an error reply: its "message", else the body,
// else the status.
std::string engine_message(long status, const std::string& body);

using Query = std::vector<std::pair<std::string, std::string>>;

// Every request makes its own connection, so one client may serve several
// threads. Unreachable engines fail with ConnectionError (TimeoutError when
// it does not answer in time), refusals with DockerEngineError.
class DockerEngineClient {
 public:
  explicit DockerEngineClient(EngineEndpoint endpoint);
  // The engine at DOCKER_HOST; asks the engine nothing.
  static DockerEngineClient from_env();

  // All containers, stopped ones included, matching every filter.
  std::vector<EngineContainer> list_containers(const std::vector<std::pair<std::string, std::string>>& filters);
  std::vector<std::string> image_tags(const std::string& image_id);
  // The full id of the container that an id, a short id or a name names.
  std::string container_id(const std::string& id);
  // Creates the container and returns its full id.
  std::string create_container(const std::string& name, const ContainerSpec& spec);
  void start_container(const std::string& id);
  void kill_container(const std::string& id);
  void remove_container(const std::string& id, bool force);

  // One request to an API path ("/containers/json"); query values are
  // percent-encoded here, path segments by the caller (escape). Returns the
  // reply body of a 2xx answer.
  std::string request(std::string_view method, std::string_view path, const Query& query = {},
                      std::string_view body = {}, std::string_view content_type = "application/json") const;

  // A path segment or query value, percent-encoded.
  static std::string escape(std::string_view text);

 private:
  EngineEndpoint endpoint_;
};

}  // namespace quarn_vorare::orchestrate::adapter
