// A real Docker Engine for the tests, on its own folders and its own unix
// socket, without touching the host network, holding the mediator image
// "quarn-vorare" imported from a busybox-static root filesystem.
#pragma once

#include <string>
#include <vector>

#include "quarn_vorare/orchestrate/adapter/docker_engine.hpp"

namespace qv_test {

class Dockerd {
 public:
  // Starts the engine, with these arguments added to its command line,
  // waits until it answers on its unix socket and imports the image; fails
  // with the engine's log when it does not come up.
  explicit Dockerd(const std::vector<std::string>& extra_args = {});
  // Removes every container, stops the engine, unmounts what it left and
  // removes its folders. A guardian process does this also when the test
  // process dies without running this.
  ~Dockerd();
  Dockerd(const Dockerd&) = delete;
  Dockerd& operator=(const Dockerd&) = delete;

  // The DOCKER_HOST value that reaches it.
  std::string host() const { return "unix://" + folder_ + "/docker.sock"; }
  quarn_vorare::orchestrate::adapter::DockerEngineClient client() const;
  // Every container, running or not, removed by force.
  void remove_all_containers() const;

 private:
  void wait_until_up() const;
  void stop();

  std::string folder_;
  int guardian_input_ = -1;
  int guardian_output_ = -1;
};

}  // namespace qv_test
