// A Fly Machines API on 127.0.0.1 for tests: it keeps the machines of each
// app in memory, answers the routes the client uses as the real API does, and
// records every request it receives.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fly_test {

using Json = nlohmann::ordered_json;

struct Request {
  std::string method;
  std::string path;   // as sent, still percent-encoded
  std::string query;  // as sent, without the "?"
  std::string body;
  std::string authorization;  // the Authorization header, empty when absent
};

struct Reply {
  Reply(int status = 200, std::string body = "", std::string location = "")
      : status(status), body(std::move(body)), location(std::move(location)) {}
  int status;
  std::string body;
  std::string location;  // sent as the Location header when not empty
};

class FakeFlyServer {
 public:
  FakeFlyServer();
  ~FakeFlyServer();
  FakeFlyServer(const FakeFlyServer&) = delete;
  FakeFlyServer& operator=(const FakeFlyServer&) = delete;

  // "http://127.0.0.1:<port>/v1", the API's base address.
  std::string base_url() const;

  std::vector<Request> requests() const;
  void clear_requests();

  // Puts a machine, as the listing shows it, at the end of an app's machines.
  void add_machine(const std::string& app, Json machine);
  Json machines(const std::string& app) const;
  void clear_machines();

  // The next requests with this method and exact path (as sent) get these
  // replies, one each, before the routes answer again.
  void queue_replies(const std::string& method, const std::string& path, std::vector<Reply> replies);

 private:
  void serve();
  void handle_connection(int fd);
  Reply answer(const Request& request);
  Reply route(const Request& request);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> serving_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, Json> apps_;  // app name -> array of machines
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queued_;
  int created_ = 0;
};

}  // namespace fly_test
