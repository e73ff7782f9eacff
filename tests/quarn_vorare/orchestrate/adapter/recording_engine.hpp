// A stand-in Docker Engine for the replies a real engine cannot easily be
// made to give: answers each request from a table of canned replies and
// records what it was sent. Listens on a unix socket or on loopback TCP.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv_test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent, API version included
  std::string body;
};

class RecordingEngine {
 public:
  // On a unix socket at this path.
  explicit RecordingEngine(std::filesystem::path socket_path);
  // On 127.0.0.1, a free port.
  RecordingEngine();
  ~RecordingEngine();
  RecordingEngine(const RecordingEngine&) = delete;
  RecordingEngine& operator=(const RecordingEngine&) = delete;

  // The reply to "METHOD path", the path without API version and query.
  // Unknown requests get 404 with the message "no canned reply".
  void on(const std::string& method, const std::string& path, int status, std::string body);

  std::vector<RecordedRequest> requests() const;
  // The value of DOCKER_HOST that reaches this engine.
  std::string address() const { return address_; }

 private:
  void serve();
  void answer(int connection);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::string address_;
  std::filesystem::path socket_path_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace qv_test
