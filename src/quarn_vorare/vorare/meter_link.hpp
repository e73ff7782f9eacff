// The meter link: one request frame to a Vorare meter over TCP, directly or
// through a SOCKS5 proxy, and the meter's reply, with five attempts seven
// seconds apart. Its callers live outside this package.
//
// SOCKS5 goes through libcurl: it opens a raw connection through the proxy
// (CONNECT_ONLY) and the link takes the connected socket over. The proxy
// credentials travel percent-encoded in the proxy URL, which curl decodes
// exactly once; curl's separate user-name and password options are not used
// because curl percent-decodes those as well, so "%41" in a password would
// reach the proxy as "A".
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/logging.hpp"

namespace quarn_vorare::vorare {

using Bytes = std::vector<std::uint8_t>;

// A failure kind of this module; the name is what trace lines show.
template <std::size_t N>
struct KindName {
  constexpr KindName(const char (&name)[N]) { std::copy_n(name, N, text); }
  char text[N];
};

template <KindName Name, typename Base>
class Failure : public Base {
 public:
  using Base::Base;
  std::string_view kind() const noexcept override { return Name.text; }
};

// The proxy answered the request with a failure; the text names it (a
// refused destination is "Connection refused by destination host").
using ProxyError = Failure<"ProxyError", util::Error>;
// The proxy did not get us through to the meter in time.
using ProxyTimeoutError = Failure<"ProxyTimeoutError", util::TimeoutError>;
// The proxy itself could not be reached.
using ProxyConnectionError = Failure<"ProxyConnectionError", util::OSError>;
// A socket failure is util::OSError, a socket time-out util::TimeoutError, and
// a refused connection this one.
using ConnectionRefusedError = Failure<"ConnectionRefusedError", util::ConnectionError>;
// Every attempt of an exchange failed; the last attempt's failure is nested.
using RetryError = Failure<"RetryError", util::Error>;

// The module's settings, read from the environment on first use and fixed for
// the life of the process.
struct Settings {
  double socket_timeout_seconds = 10.0;  // VORARE_TIMEOUT_SECONDS
  std::optional<std::string> socks_host;
  std::optional<std::string> socks_port;
  std::optional<std::string> socks_username;
  std::optional<std::string> socks_password;
  bool use_socks = false;  // all four proxy values present (empty counts)
};

// Loads the module on first use; fails with ValueError when
// VORARE_TIMEOUT_SECONDS is not a positive finite number (a zero time-out
// would let a socket wait forever). A failed load is tried again next time.
const Settings& settings();

// Attempts of one exchange; a proxy error on the last one is logged as an error.
inline constexpr int num_retries_send_message = 5;

// The module logger of the moment: each MeterLink construction binds its host
// on it, for every later line of the module in the process.
util::Logger logger();

// Owning handle of one TCP socket: closed exactly once, by close() or when the
// handle goes, so a late close can never hit a descriptor that another thread
// has opened since.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // A new IPv4 TCP stream socket.
  static Socket tcp();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Every later connect, send and receive waits at most this long.
  void set_timeout(double seconds);
  // Resolves an IPv4 address for the host and connects to it.
  void connect(const std::string& host, int port);
  // One send; returns how many bytes the system took.
  std::size_t send_some(const std::uint8_t* data, std::size_t size);
  // One receive of at most max_bytes; empty when the peer has closed.
  Bytes receive(std::size_t max_bytes);
  // Releases the descriptor; a second call does nothing. Fails with OSError
  // when the system reports the close failed (the descriptor is gone anyway).
  void close();

 private:
  int fd_ = -1;
};

// The link to one meter.
class MeterLink {
 public:
  // How the exchange waits between attempts; tests pass one that records.
  using Sleeper = std::function<void(std::chrono::seconds)>;

  explicit MeterLink(std::string host, int port = 8080, Sleeper sleep = {});

  // Sends the request and returns the meter's reply (at most 512 bytes, as
  // one receive gave it). Fails with RetryError after five failed attempts.
  Bytes send_message(const Bytes& req_bytes) const;

  // A connection to the meter for one attempt, directly or through the proxy,
  // with the socket time-out set. A failure is logged and passed on, and the
  // socket is closed.
  Socket _open_socket(std::optional<int> attempt = std::nullopt) const;
  // Writes all of the data; a socket failure is logged and passed on.
  void _write_bytes(Socket& sock, const Bytes& data) const;
  // One receive of at most num_bytes; a socket failure is logged and passed on.
  Bytes _read_bytes(Socket& sock, std::size_t num_bytes) const;

  std::string host;
  int port;

 private:
  Bytes exchange_once(const Bytes& req_bytes, int attempt) const;
  Socket connect_through_proxy(std::optional<int> attempt) const;
  Socket connect_directly() const;

  Sleeper sleep_;
};

}  // namespace quarn_vorare::vorare
