// Real peers of the meter link on loopback: a scripted TCP listener that
// plays a meter or a SOCKS5 proxy, a listener whose connects never complete,
// and Debian's microsocks run as a child process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv_test {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text);

// One accepted connection as a handler sees it. Reads give up when the peer
// is being stopped, so no handler outlives its test.
class Connection {
 public:
  Connection(int fd, const std::atomic<bool>& stopping, std::mutex& mutex, Bytes& record)
      : fd_(fd), stopping_(stopping), mutex_(&mutex), record_(&record) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Bytes read_some(std::size_t max_bytes = 65536);
  Bytes read_exact(std::size_t size);
  void send(const Bytes& data);
  // Reads and drops everything until the client hangs up.
  void wait_for_close();
  // Waits without reading until the peer is stopped.
  void hold();
  // Ends the connection with a reset instead of an orderly close.
  void reset();

 private:
  bool wait_readable();
  int fd_;
  const std::atomic<bool>& stopping_;
  std::mutex* mutex_;
  Bytes* record_;  // the peer's record of this connection, kept current
};

// A TCP listener on 127.0.0.1 that runs script[i] for the i-th connection
// (the last entry again for any later one), each on its own thread.
class ScriptedPeer {
 public:
  using Handler = std::function<void(Connection&)>;
  // receive_buffer > 0 shrinks the accepted sockets' receive buffer.
  explicit ScriptedPeer(std::vector<Handler> script, int receive_buffer = 0);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  int connections() const;
  // What each connection has received so far, in the order of acceptance.
  std::vector<Bytes> received() const;

 private:
  void serve();
  std::vector<Handler> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false};
  mutable std::mutex mutex_;
  std::deque<Bytes> received_;  // a deque keeps each connection's record in place
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// A SOCKS5 proxy handler (RFC 1928/1929) that takes any credentials and
// answers the connect request with the given reply code.
ScriptedPeer::Handler socks5_replying(std::uint8_t reply_code);

// A listener whose accept queue is full: connects to it never complete.
class BlackholeListener {
 public:
  BlackholeListener();
  ~BlackholeListener();
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens.
int refused_port();

// microsocks on a loopback port with a user and password, stopped when the
// object goes.
class Microsocks {
 public:
  Microsocks(const std::string& user, const std::string& password);
  ~Microsocks();
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qv_test
