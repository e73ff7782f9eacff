/*
 * Runs an HTTP/1.1 server on a background thread that answers each request from a table of canned
 * replies and logs each request it reads. Each constructor opens a listening socket, sets the
 * DOCKER_HOST form of its address, makes a wake pipe and starts serve. serve handles one
 * connection at a time through answer until the destructor writes to that pipe. The reply table
 * and the log share one mutex, so on and requests can run while serve does.
 */
#include "recording_engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace qv_test {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The API path of a request target: no "/v1.xx" prefix, no query.
std::string api_path(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  // Drops everything before the second slash, so "/v1.41/containers/json?all=1" becomes
  // "/containers/json"; a bare "/v1.41" has no second slash and becomes empty.
  if (path.rfind("/v1.", 0) == 0) path.erase(0, path.find('/', 1));
  return path;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RecordingEngine::RecordingEngine(std::filesystem::path socket_path) : socket_path_(std::move(socket_path)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen on " + socket_path_.string());
  }
  address_ = "unix://" + socket_path_.string();
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

RecordingEngine::RecordingEngine() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  address_ = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

RecordingEngine::~RecordingEngine() {
  (void)!::write(wake_[1], "x", 1);
  // The byte written above wakes poll in serve; joining before the closes means serve never polls
  // a closed descriptor.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (!socket_path_.empty()) std::filesystem::remove(socket_path_);
}

void RecordingEngine::on(const std::string& method, const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  // Keyed "METHOD path" with the path as api_path makes it; a second call for the same pair
  // replaces the earlier reply.
  replies_[method + " " + path] = {status, std::move(body)};
}

std::vector<RecordedRequest> RecordingEngine::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RecordingEngine::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The pipe is checked before the listener, so shutdown wins even with a connection waiting;
    // poll errors and failed accepts just go round again.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

// One request per connection: the reply says "Connection: close".
void RecordingEngine::answer(int connection) {
  std::string data;
  char buffer[4096];
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(connection, buffer, sizeof(buffer));
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, header_end);
  std::size_t length = 0;
  // The search starts at a line break, so the request line cannot match; 17 is the length of
  // "\r\ncontent-length:", and stoul skips the space, so "Content-Length: 42" gives 42. Without
  // the header the body is only what arrived with the headers.
  std::size_t at = lower(head).find("\r\ncontent-length:");
  if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
  std::string body = data.substr(header_end + 4);
  while (body.size() < length) {
    ssize_t n = ::read(connection, buffer, sizeof(buffer));
    // A connection closed before the whole body arrives is dropped, with no log entry and no
    // reply.
    if (n <= 0) return;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  std::string request_line = head.substr(0, head.find("\r\n"));
  std::size_t space = request_line.find(' ');
  // For "GET /v1.41/containers/json?all=1 HTTP/1.1" the method is "GET" and the target is the text
  // between the first and the last space.
  RecordedRequest request{request_line.substr(0, space),
                          request_line.substr(space + 1, request_line.rfind(' ') - space - 1), body};
  std::pair<int, std::string> reply{404, R"({"message":"no canned reply"})"};
  {
    std::lock_guard lock(mutex_);
    // Lookup and logging share one lock; a request is logged even when it gets the 404 default.
    auto found = replies_.find(request.method + " " + api_path(request.target));
    if (found != replies_.end()) reply = found->second;
    requests_.push_back(std::move(request));
  }
  // Every status gets the reason text "Canned"; "Connection: close" matches serve closing the
  // connection after this one reply.
  write_all(connection, "HTTP/1.1 " + std::to_string(reply.first) +
                            " Canned\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(reply.second.size()) + "\r\n\r\n" + reply.second);
}

}  // namespace qv_test
