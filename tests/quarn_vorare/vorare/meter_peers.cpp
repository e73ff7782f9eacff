/*
 * Test peers on loopback sockets. ScriptedPeer accepts connections on an acceptor thread and runs
 * each through a scripted handler on its own thread, wrapping the socket in a Connection that
 * appends every received byte to that connection's record under the peer's mutex. A shared
 * stopping flag, checked by reads and hold at least every 50 ms, lets the destructor end the
 * handlers before joining them. BlackholeListener fills a zero-backlog accept queue so that later
 * connects stall, refused_port finds a port with no listener, and Microsocks spawns a proxy child
 * and polls until it accepts.
 */
#include "meter_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace qv_test {

namespace {

// Port 0 lets the kernel choose a free port, which bound_port reads back once the socket is bound.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) throw std::runtime_error("getsockname");
  return ntohs(address.sin_port);
}

int listen_on_loopback(int backlog, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set before listen so that accepted sockets start with it.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  return fd;
}

// Probes whether anything accepts on the port; the socket is closed at once either way.
bool connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool Connection::wait_readable() {
  // The 50 ms timeout bounds how long a stop request waits before a blocked read notices it.
  pollfd watch{fd_, POLLIN, 0};
  while (!stopping_) {
    if (::poll(&watch, 1, 50) > 0) return true;
  }
  return false;
}

Bytes Connection::read_some(std::size_t max_bytes) {
  // An empty result means stop, end of stream or error alike; read_exact and wait_for_close end
  // their loops on it.
  if (fd_ < 0 || !wait_readable()) return {};
  Bytes chunk(max_bytes);
  ssize_t size = ::recv(fd_, chunk.data(), chunk.size(), 0);
  // An error (-1) and an orderly close (0) both leave an empty chunk.
  chunk.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  // Handlers append while the test may call received(), so the record is changed only under the
  // peer's mutex.
  std::lock_guard lock(*mutex_);
  record_->insert(record_->end(), chunk.begin(), chunk.end());
  return chunk;
}

// Returns fewer than size bytes when the connection ends or the peer stops, so callers check the
// length.
Bytes Connection::read_exact(std::size_t size) {
  Bytes data;
  while (data.size() < size) {
    Bytes chunk = read_some(size - data.size());
    if (chunk.empty()) break;
    data.insert(data.end(), chunk.begin(), chunk.end());
  }
  return data;
}

void Connection::send(const Bytes& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    // MSG_NOSIGNAL keeps a send to a closed client from raising SIGPIPE in the test process; a
    // failed send just ends the loop.
    ssize_t size = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (size <= 0) return;
    sent += static_cast<std::size_t>(size);
  }
}

void Connection::wait_for_close() {
  while (!read_some().empty()) {
  }
}

void Connection::hold() {
  while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void Connection::reset() {
  // A linger time of zero makes close send a reset and drop any unsent data.
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(std::exchange(fd_, -1));
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

ScriptedPeer::ScriptedPeer(std::vector<Handler> script, int receive_buffer)
    : script_(std::move(script)), listener_(listen_on_loopback(16, receive_buffer)), port_(bound_port(listener_)) {
  acceptor_ = std::thread([this] { serve(); });
  // Tests fork right after making a peer. A thread still starting up at the
  // fork may hold the allocator's locks, which the child would then wait on
  // for ever; so the peer is ready only once its thread is about to accept.
  serving_.wait(false);
}

ScriptedPeer::~ScriptedPeer() {
  // Set before the shutdown so that serve, woken by it, returns instead of handing out a new
  // connection.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
  acceptor_.join();
  // The acceptor is joined first because it is the thread that adds to handlers_.
  for (auto& handler : handlers_) handler.join();
  ::close(listener_);
}

void ScriptedPeer::serve() {
  serving_ = true;
  serving_.notify_one();
  for (std::size_t index = 0;; ++index) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // received_ is a deque, so this address stays valid while later connections add records, and
    // the handler thread can keep the pointer.
    Bytes* record = nullptr;
    {
      std::lock_guard lock(mutex_);
      record = &received_.emplace_back();
    }
    // Connections past the end of the script reuse its last handler, so the script needs at least
    // one entry.
    const Handler& handler = script_[std::min(index, script_.size() - 1)];
    // The handler is captured by reference into script_, which lives until the destructor has
    // joined every handler thread.
    handlers_.emplace_back([this, fd, record, &handler] {
      Connection connection(fd, stopping_, mutex_, *record);
      handler(connection);
    });
  }
}

int ScriptedPeer::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(received_.size());
}

std::vector<Bytes> ScriptedPeer::received() const {
  std::lock_guard lock(mutex_);
  // Copies under the lock, so callers get a snapshot while handlers keep appending.
  return {received_.begin(), received_.end()};
}

ScriptedPeer::Handler socks5_replying(std::uint8_t reply_code) {
  return [reply_code](Connection& client) {
    Bytes greeting = client.read_exact(2);
    if (greeting.size() < 2) return;
    // greeting[1] is the count of authentication methods the client offers.
    Bytes methods = client.read_exact(greeting[1]);
    bool wants_password = std::find(methods.begin(), methods.end(), 2) != methods.end();
    // Chooses username and password authentication (method 2) when offered, and no authentication
    // (method 0) otherwise.
    client.send({5, static_cast<std::uint8_t>(wants_password ? 2 : 0)});
    if (wants_password) {
      // The sub-negotiation sends a version byte and the user name length, the name, then the
      // password length and password; all are read and ignored, and status 0 grants access.
      Bytes user_length = client.read_exact(2);
      if (user_length.size() < 2) return;
      client.read_exact(user_length[1]);
      Bytes password_length = client.read_exact(1);
      if (password_length.empty()) return;
      client.read_exact(password_length[0]);
      client.send({1, 0});
    }
    Bytes request = client.read_exact(4);
    if (request.size() < 4) return;
    // request[3] is the address type: 1 an IPv4 address of 4 bytes, 4 an IPv6 address of 16 bytes,
    // 3 a name led by its length byte; each is followed by a two-byte port.
    if (request[3] == 1) client.read_exact(4 + 2);
    if (request[3] == 4) client.read_exact(16 + 2);
    if (request[3] == 3) client.read_exact(client.read_exact(1).at(0) + 2u);
    // The reply carries version 5, the chosen code, a reserved zero, and an all-zero IPv4 address
    // and port.
    client.send({5, reply_code, 0, 1, 0, 0, 0, 0, 0, 0});
    client.wait_for_close();
  };
}

BlackholeListener::BlackholeListener() : listener_(listen_on_loopback(0, 0)), port_(bound_port(listener_)) {
  // With a backlog of 0 one pending connection fills the queue; the kernel
  // then drops every further SYN, so those connects hang.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port_);
  if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot fill the accept queue");
  }
}

BlackholeListener::~BlackholeListener() {
  ::close(filler_);
  ::close(listener_);
}

// The port was free when bound, and after the close nothing listens on it, so connects to it are
// refused until something else takes it.
int refused_port() {
  int fd = listen_on_loopback(1, 0);
  int port = bound_port(fd);
  ::close(fd);
  return port;
}

// The proxy child is started on the port refused_port just left free.
Microsocks::Microsocks(const std::string& user, const std::string& password) : port_(refused_port()) {
  std::string port_text = std::to_string(port_);
  std::vector<std::string> args{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", port_text, "-u", user, "-P", password};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard input, output and error go to /dev/null, so its output stays out of the
  // test log.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start microsocks");
  // Polls up to 250 times at 20 ms, about five seconds, until a connect succeeds.
  for (int tries = 0; tries < 250; ++tries) {
    if (connects(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("microsocks did not start listening");
}

// SIGTERM stops the child and waitpid reaps it, so it does not outlive the test as a zombie.
Microsocks::~Microsocks() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace qv_test
