/*
 * Serves an in-memory imitation of the Machines API on a loopback port for tests. The constructor
 * binds a free port, starts one thread running serve and waits until that thread is running; the
 * destructor wakes the thread through a pipe and joins it. serve accepts one connection at a time
 * and hands it to handle_connection, which reads a single request, lets answer choose the reply
 * and writes it back with Connection: close. answer records every request, then returns a queued
 * reply for the request's method and raw path if one waits, or else what route computes. All state
 * the tests read or change is shared with the server thread under mutex_.
 */
#include "fake_fly_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "support/support.hpp"

namespace fly_test {
namespace {

// Turns each %XX into the byte with that hex value, and copies a '%' with fewer than two
// characters after it as is: "a%2Fb" gives "a/b" while "a%2" stays "a%2". A '+' is not turned into
// a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Keeps empty pieces, so a leading separator gives an empty first string: "/v1/apps" splits into
// "", "v1", "apps". The last piece runs to the end because end is npos there.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Splits on '&', then at the first '=', and decodes name and value: "a=1&b" gives {a: "1", b: ""}.
// A repeated name keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> values;
  // Without this, an empty query would split into one empty piece and add an entry with an empty
  // name.
  if (query.empty()) return values;
  for (const std::string& pair : split(query, '&')) {
    std::size_t equals = pair.find('=');
    values[percent_decode(pair.substr(0, equals))] =
        equals == std::string::npos ? "" : percent_decode(pair.substr(equals + 1));
  }
  return values;
}

// Json is ordered_json, so the body lists its keys in the order they were inserted.
Reply json_reply(int status, const Json& body) { return {status, body.dump()}; }
// Every refusal the routes send has this one-key shape, {"error": message}.
Reply error(int status, const std::string& message) { return json_reply(status, Json{{"error", message}}); }

// Header names are compared without regard to case; the cast to unsigned char keeps std::tolower
// defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a write to a closed peer
// return an error instead of raising SIGPIPE, and on an error or zero return the rest is dropped.
void write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Only the reason phrase depends on this table. Any other status, such as 408 or 502, goes out
// with the phrase "Status" and its number unchanged.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    default: return "Status";
  }
}

}  // namespace

FakeFlyServer::FakeFlyServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves sin_port at 0, so bind takes a free port and getsockname reads back
  // which one; any failing step throws before the thread starts.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake Fly server could not listen");
  }
  port_ = ntohs(address.sin_port);
  // The thread captures this, so the object must stay where it is; the header deletes copying,
  // which also leaves it without a move.
  thread_ = std::thread([this] { serve(); });
  // Tests fork right after making a server: a thread still starting up could
  // leave locks of the allocator held in the child.
  serving_.wait(false);
}

// Writing one byte makes the pipe's read end ready, so poll in serve returns and the loop ends.
// The join comes before the descriptors are closed, so the thread never polls a closed one. A
// connection already being handled finishes first, because the pipe is checked only between
// connections.
FakeFlyServer::~FakeFlyServer() {
  char byte = 0;
  if (::write(wake_pipe_[1], &byte, 1) < 0) std::perror("fake Fly server wake");
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

// The /v1 suffix matches the second path segment that route requires.
std::string FakeFlyServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

// Returns a copy taken under the lock, so the caller can read it while the server thread keeps
// appending.
std::vector<Request> FakeFlyServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeFlyServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// apps_[app] creates an entry holding null Json, which is turned into an empty array before the
// push.
void FakeFlyServer::add_machine(const std::string& app, Json machine) {
  std::lock_guard lock(mutex_);
  Json& machines = apps_[app];
  if (machines.is_null()) machines = Json::array();
  machines.push_back(std::move(machine));
}

// Returns a copy. An app never seen gives an empty array and, unlike route, adds no entry.
Json FakeFlyServer::machines(const std::string& app) const {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(app);
  return it == apps_.end() ? Json::array() : it->second;
}

void FakeFlyServer::clear_machines() {
  std::lock_guard lock(mutex_);
  apps_.clear();
}

// Replies join the end of the deque for this exact method and raw path, so several calls queue up
// in order; the query string is not part of the key.
void FakeFlyServer::queue_replies(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = queued_[{method, path}];
  queue.insert(queue.end(), replies.begin(), replies.end());
}

void FakeFlyServer::serve() {
  // Setting and notifying here releases the constructor's wait.
  serving_ = true;
  serving_.notify_one();
  while (true) {
    // The array is rebuilt on each turn because poll writes revents into it.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake pipe wins over pending connections: once it is readable the loop ends, even if
    // clients are waiting.
    if (fds[1].revents != 0) return;
    // Connections are served one at a time on this thread, so a client that never finishes its
    // request holds up all the others.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // work lives from before the handling until after the close, for this one connection.
    qv_test::PeerWork work;
    handle_connection(fd);
    ::close(fd);
  }
}

// Reads one request: bytes up to the blank line that ends the headers, then the body up to
// Content-Length. If the peer closes first, nothing is recorded and nothing is sent.
void FakeFlyServer::handle_connection(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // Lines are split on \n and any trailing \r is stripped, so requests whose lines end in a bare
  // \n parse too.
  std::vector<std::string> lines = split(std::string_view(data).substr(0, header_end), '\n');
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  // A request line "GET /v1/apps/a/machines?region=ams HTTP/1.1" gives method GET, path
  // "/v1/apps/a/machines" and query "region=ams"; at() throws when the line has no target.
  std::vector<std::string> request_line = split(lines[0], ' ');
  Request request;
  request.method = request_line.at(0);
  const std::string target = request_line.at(1);
  std::size_t question = target.find('?');
  request.path = target.substr(0, question);
  request.query = question == std::string::npos ? "" : target.substr(question + 1);
  std::size_t content_length = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = lines[i].substr(0, colon);
    std::string value = lines[i].substr(colon + 1);
    // Only leading spaces are trimmed from the value.
    value.erase(0, value.find_first_not_of(' '));
    // Without this header content_length stays 0, and the body is whatever arrived after the
    // headers in the same reads.
    if (iequals(name, "Content-Length")) content_length = std::stoul(value);
    if (iequals(name, "Authorization")) request.authorization = value;
  }
  // Bytes already read past the end of the headers start the body, and any beyond Content-Length
  // are kept as well.
  request.body = data.substr(header_end + 4);
  while (request.body.size() < content_length) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }

  Reply reply = answer(request);
  // A Location header is written only for replies that set one, as the redirect cases do.
  const std::string location = reply.location.empty() ? "" : "\r\nLocation: " + reply.location;
  write_all(fd, "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + location +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + reply.body);
}

// The request is recorded before the reply is chosen, so queued replies and refusals both show up
// in requests().
Reply FakeFlyServer::answer(const Request& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  // The key is the path as sent, still percent-encoded, so a queued reply for
  // "/v1/apps/a%20b/machines" matches only that exact spelling.
  auto queued = queued_.find({request.method, request.path});
  if (queued != queued_.end() && !queued->second.empty()) {
    Reply reply = queued->second.front();
    queued->second.pop_front();
    return reply;
  }
  return route(request);
}

// The routes of the Machines API that the client uses, under /v1.
Reply FakeFlyServer::route(const Request& request) {
  // Segments are decoded only after the split, so an encoded "/" stays inside its segment:
  // "/v1/apps/a%2Fb/machines" names app "a/b", not a deeper path.
  std::vector<std::string> segments = split(request.path, '/');
  for (auto& segment : segments) segment = percent_decode(segment);
  // "", "v1", "apps", app, "machines"[, id[, action]]
  if (segments.size() < 5 || segments.size() > 7 || segments[1] != "v1" || segments[2] != "apps" ||
      segments[4] != "machines") {
    return error(404, "not found");
  }
  const std::string& app = segments[3];
  std::map<std::string, std::string> query = parse_query(request.query);
  // Any path that passes the shape check creates an empty entry for its app, even when no machine
  // is found afterwards.
  Json& machines = apps_[app];
  if (machines.is_null()) machines = Json::array();

  // Five segments address the collection: GET lists it, keeping only exact region matches when
  // region is in the query, and POST creates a machine.
  if (segments.size() == 5) {
    if (request.method == "GET") {
      Json listed = Json::array();
      for (const Json& machine : machines) {
        if (!query.count("region") || machine.value("region", "") == query["region"]) listed.push_back(machine);
      }
      return json_reply(200, listed);
    }
    if (request.method != "POST") return error(404, "not found");
    Json body = Json::parse(request.body, nullptr, false);
    // Only the presence of a config key is checked; its content is stored as sent.
    if (!body.is_object() || !body.contains("config")) return error(400, "invalid machine config");
    // created_ counts creations over the server's whole life and clear_machines does not reset it,
    // so ids stay distinct. The first create formats 1 as "0001" after the fixed prefix, and its
    // instance_id ends in "1".
    ++created_;
    char id[32];
    std::snprintf(id, sizeof(id), "3d8d%04d", created_);
    // The name defaults to the id and the region to "ord" when the body lacks them; the state
    // always starts as started.
    Json machine{{"id", id},
                 {"name", body.value("name", std::string(id))},
                 {"state", "started"},
                 {"region", body.value("region", "ord")},
                 {"instance_id", "01HINSTANCE" + std::to_string(created_)},
                 {"config", body["config"]}};
    machines.push_back(machine);
    return json_reply(200, machine);
  }

  // Six or seven segments address one machine by id; an unknown id gets a 404 whatever the action.
  auto found = std::find_if(machines.begin(), machines.end(),
                            [&](const Json& machine) { return machine.value("id", "") == segments[5]; });
  if (found == machines.end()) return error(404, "machine not found");
  Json& machine = *found;
  const std::string action = segments.size() == 7 ? segments[6] : "";

  if (action.empty() && request.method == "GET") return json_reply(200, machine);
  if (action.empty() && request.method == "DELETE") {
    // A delete needs the machine to be stopped or force=true in the query; otherwise the reply is
    // 412 and the machine stays.
    if (machine.value("state", "") != "stopped" && query["force"] != "true") {
      return error(412, "failed_precondition: machine still active, refusing to delete");
    }
    // erase invalidates both machine and found, so neither is used after this line.
    machines.erase(found);
    return json_reply(200, Json{{"ok", true}});
  }
  if (request.method == "POST" && (action == "start" || action == "stop")) {
    // Start and stop change only the state field, and they answer ok even when it already holds
    // that value.
    machine["state"] = action == "start" ? "started" : "stopped";
    return json_reply(200, Json{{"ok", true}});
  }
  // Wait answers at once rather than waiting: 400 when instance_id differs, 408 when the state
  // differs, ok otherwise. A key missing from the query compares as an empty string.
  if (request.method == "GET" && action == "wait") {
    if (query["instance_id"] != machine.value("instance_id", "")) return error(400, "instance not found");
    if (query["state"] != machine.value("state", "")) return error(408, "deadline_exceeded: timeout waiting for machine");
    return json_reply(200, Json{{"ok", true}});
  }
  // Any other method or action on a known machine, such as PUT or GET .../start, falls through to
  // a 404.
  return error(404, "not found");
}

}  // namespace fly_test
