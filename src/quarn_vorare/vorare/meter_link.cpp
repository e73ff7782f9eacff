#include "quarn_vorare/vorare/meter_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quarn_vorare::vorare {

namespace {

constexpr std::string_view kModulePath = "quarn_vorare.vorare.meter_link";
constexpr std::size_t kResponseLimit = 512;
constexpr std::chrono::seconds kWaitBetweenAttempts{7};
// The proxy gets a fixed time to put us through, whatever the socket time-out.
constexpr std::chrono::seconds kProxyConnectTimeout{10};
constexpr std::string_view kRefusedByDestination = "Connection refused by destination host";
// Beyond this the kernel waits forever anyway; the cap keeps the conversion
// to a timeval defined for any finite setting.
constexpr double kLongestTimeout = 1e9;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A real number in decimal notation with blanks around it allowed; anything
// but a positive finite number is refused, since a zero time-out would make
// every socket wait forever.
double parse_timeout(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 10.0;
  constexpr std::string_view blanks = " \t\n\r\f\v";
  std::string_view digits(*text);
  digits.remove_prefix(std::min(digits.find_first_not_of(blanks), digits.size()));
  digits.remove_suffix(digits.size() - (digits.find_last_not_of(blanks) + 1));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double seconds = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  bool whole = !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
  if (!whole || !std::isfinite(seconds) || seconds <= 0) {
    throw util::ValueError(
        fmt::format("VORARE_TIMEOUT_SECONDS must be a positive number of seconds, not '{}'", *text));
  }
  return seconds;
}

Settings read_settings() {
  Settings settings;
  settings.socket_timeout_seconds = parse_timeout(env_text("VORARE_TIMEOUT_SECONDS"));
  settings.socks_host = env_text("SOCKS_HOST");
  settings.socks_port = env_text("SOCKS_PORT");
  settings.socks_username = env_text("SOCKS_USERNAME");
  settings.socks_password = env_text("SOCKS_PASSWORD");
  settings.use_socks =
      settings.socks_host && settings.socks_port && settings.socks_username && settings.socks_password;
  return settings;
}

// What loading the module sets up. The logger is the one value that changes
// afterwards (each link rebinds it), so it sits behind a lock.
struct Module {
  Module() : logger(util::get_logger(kModulePath, __FILE__)), settings(read_settings()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }

  std::mutex logger_mutex;
  util::Logger logger;
  const Settings settings;
};

Module& module() {
  static Module loaded;
  return loaded;
}

// Socket failures in the same words the system uses ("[Errno 111] Connection
// refused"), sorted into time-outs, refusals and the rest.
[[noreturn]] void raise_socket_error(int code) {
  std::string text = fmt::format("[Errno {}] {}", code, std::system_category().message(code));
  switch (code) {
    case EAGAIN:       // a send or receive time-out
    case EINPROGRESS:  // a connect time-out
      throw util::TimeoutError("timed out");
    case ETIMEDOUT:
      throw util::TimeoutError(text);
    case ECONNREFUSED:
      throw ConnectionRefusedError(text);
    default:
      throw util::OSError(text);
  }
}

std::string hex(const Bytes& bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

util::Value attempt_field(std::optional<int> attempt) {
  return attempt ? util::Value(*attempt) : util::Value();
}

// ASCII only, whatever the process's locale says about other bytes.
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encoding of the user information of a URI: everything but the
// unreserved characters, so ":" and "@" cannot end the part early.
std::string percent_encode(std::string_view text) {
  std::string encoded;
  for (unsigned char c : text) {
    if (is_unreserved(c)) encoded += static_cast<char>(c);
    else encoded += fmt::format("%{:02X}", c);
  }
  return encoded;
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      decoded += static_cast<char>(value);
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

std::string proxy_description(const Settings& settings) {
  return fmt::format("socks5://{}:{}@{}:{}", percent_encode(*settings.socks_username),
                     percent_encode(*settings.socks_password), *settings.socks_host, *settings.socks_port);
}

struct CurlCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The texts of the SOCKS5 replies (RFC 1928) that curl reports by code.
struct ReplyText {
  CURLproxycode code;
  std::string_view text;
};
constexpr std::array kReplyTexts{
    ReplyText{CURLPX_REPLY_GENERAL_SERVER_FAILURE, "General SOCKS server failure"},
    ReplyText{CURLPX_REPLY_NOT_ALLOWED, "Connection not allowed by ruleset"},
    ReplyText{CURLPX_REPLY_NETWORK_UNREACHABLE, "Network unreachable"},
    ReplyText{CURLPX_REPLY_HOST_UNREACHABLE, "Host unreachable"},
    ReplyText{CURLPX_REPLY_CONNECTION_REFUSED, kRefusedByDestination},
    ReplyText{CURLPX_REPLY_TTL_EXPIRED, "TTL expired"},
    ReplyText{CURLPX_REPLY_COMMAND_NOT_SUPPORTED, "Command not supported, or protocol error"},
    ReplyText{CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED, "Address type not supported"},
    ReplyText{CURLPX_REPLY_UNASSIGNED, "Unknown error"},
};

// Curl closes every socket it opens, through this hook; the one handed over
// to the link stays open.
struct SocketHandover {
  curl_socket_t taken = CURL_SOCKET_BAD;

  static int close_unless_taken(void* handover, curl_socket_t fd) {
    if (fd != static_cast<SocketHandover*>(handover)->taken) ::close(fd);
    return 0;
  }
};

template <typename Value>
void set_option(CURL* easy, CURLoption option, Value value) {
  CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw util::OSError(fmt::format("SOCKS5 client: {}", curl_easy_strerror(code)));
}

// The SOCKS5 client: a proxy built from its URL, through which curl connects
// to a destination and hands back the socket.
class Socks5Proxy {
 public:
  static Socks5Proxy from_url(const std::string& url);
  Socket connect(const std::string& host, int port, std::chrono::seconds timeout) const;

 private:
  Socks5Proxy(std::string url, std::string encoded_password)
      : url_(std::move(url)), encoded_password_(std::move(encoded_password)) {}
  [[noreturn]] void raise_failure(CURL* easy, CURLcode code, const char* error_text) const;
  std::string redact(std::string text) const;

  std::string url_;
  std::string encoded_password_;
};

Socks5Proxy Socks5Proxy::from_url(const std::string& url) {
  constexpr std::string_view scheme = "socks5://";
  if (!url.starts_with(scheme)) throw util::ValueError("proxy URL must start with socks5://");
  std::string_view rest = std::string_view(url).substr(scheme.size());
  // User and password are percent-encoded, so the first "@" ends them.
  std::size_t at = rest.find('@');
  std::string_view userinfo = at == std::string_view::npos ? std::string_view() : rest.substr(0, at);
  std::string_view address = at == std::string_view::npos ? rest : rest.substr(at + 1);
  std::size_t colon = address.rfind(':');
  std::string_view port = colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number > 65535) {
    throw util::ValueError(fmt::format("invalid proxy port: '{}'", port));
  }
  std::size_t separator = userinfo.find(':');
  std::string_view password = separator == std::string_view::npos ? std::string_view() : userinfo.substr(separator + 1);
  return Socks5Proxy(url, std::string(password));
}

// No failure text may carry the password, whatever curl puts in it (it quotes
// the whole proxy URL when it cannot parse it).
std::string Socks5Proxy::redact(std::string text) const {
  for (const std::string& secret : {encoded_password_, percent_decode(encoded_password_)}) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

void Socks5Proxy::raise_failure(CURL* easy, CURLcode code, const char* error_text) const {
  std::string text = redact(*error_text != '\0' ? error_text : curl_easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT) throw ProxyTimeoutError(text);
  if (code != CURLE_PROXY) throw ProxyConnectionError(text);
  long reply = CURLPX_OK;
  curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &reply);
  auto known = std::find_if(kReplyTexts.begin(), kReplyTexts.end(),
                            [&](const ReplyText& entry) { return entry.code == reply; });
  throw ProxyError(known != kReplyTexts.end() ? std::string(known->text) : text);
}

Socket Socks5Proxy::connect(const std::string& host, int port, std::chrono::seconds timeout) const {
  SocketHandover handover;
  char error_text[CURL_ERROR_SIZE] = "";
  std::unique_ptr<CURLU, CurlCleanup> destination(curl_url());
  std::unique_ptr<CURL, CurlCleanup> easy(curl_easy_init());
  if (!destination || !easy) throw util::OSError("SOCKS5 client: out of memory");
  // Set part by part so that no character of the host can turn into a user,
  // a path or another port.
  std::string port_text = std::to_string(port);
  if (curl_url_set(destination.get(), CURLUPART_SCHEME, "http", 0) != CURLUE_OK ||
      curl_url_set(destination.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(destination.get(), CURLUPART_PORT, port_text.c_str(), 0) != CURLUE_OK) {
    throw util::ValueError(fmt::format("invalid meter address: {}:{}", host, port));
  }
  CURL* handle = easy.get();
  set_option(handle, CURLOPT_CURLU, destination.get());
  set_option(handle, CURLOPT_PROXY, url_.c_str());
  // An empty list overrides NO_PROXY from the environment: the proxy is used
  // for every meter.
  set_option(handle, CURLOPT_NOPROXY, "");
  set_option(handle, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
  set_option(handle, CURLOPT_CONNECT_ONLY, 1L);
  set_option(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  set_option(handle, CURLOPT_NOSIGNAL, 1L);
  set_option(handle, CURLOPT_ERRORBUFFER, error_text);
  set_option(handle, CURLOPT_CLOSESOCKETFUNCTION, &SocketHandover::close_unless_taken);
  set_option(handle, CURLOPT_CLOSESOCKETDATA, &handover);

  CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) raise_failure(handle, code, error_text);
  curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &handover.taken);
  if (handover.taken == CURL_SOCKET_BAD) throw ProxyConnectionError("SOCKS5 client gave no connection");
  Socket sock(handover.taken);
  easy.reset();
  // Curl works without blocking; the link's sockets block, bounded by their
  // time-out.
  int flags = ::fcntl(sock.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) < 0) raise_socket_error(errno);
  return sock;
}

}  // namespace

const Settings& settings() { return module().settings; }

util::Logger logger() {
  Module& loaded = module();
  std::lock_guard lock(loaded.logger_mutex);
  return loaded.logger;
}

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (is_open()) ::close(fd_);
}

Socket Socket::tcp() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) raise_socket_error(errno);
  return Socket(fd);
}

void Socket::set_timeout(double seconds) {
  if (!(seconds > 0)) throw util::ValueError("Timeout value must be positive");
  // Rounded up: a positive time-out must never become the zero that means
  // "wait forever".
  double micros = std::ceil(std::min(seconds, kLongestTimeout) * 1e6);
  timeval limit{static_cast<time_t>(micros / 1e6), static_cast<suseconds_t>(std::fmod(micros, 1e6))};
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd_, SOL_SOCKET, option, &limit, sizeof limit) != 0) raise_socket_error(errno);
  }
}

void Socket::connect(const std::string& host, int port) {
  if (port < 0 || port > 65535) throw util::ValueError("port must be 0-65535.");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (code == EAI_SYSTEM) raise_socket_error(errno);
  if (code != 0) throw util::OSError(fmt::format("[Errno {}] {}", code, ::gai_strerror(code)));
  sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) raise_socket_error(errno);
}

std::size_t Socket::send_some(const std::uint8_t* data, std::size_t size) {
  ssize_t sent;
  // No SIGPIPE: a meter that hung up is a socket failure, not the end of the
  // caller's process.
  do sent = ::send(fd_, data, size, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) raise_socket_error(errno);
  return static_cast<std::size_t>(sent);
}

Bytes Socket::receive(std::size_t max_bytes) {
  Bytes buffer(max_bytes);
  ssize_t received;
  do received = ::recv(fd_, buffer.data(), buffer.size(), 0);
  while (received < 0 && errno == EINTR);
  if (received < 0) raise_socket_error(errno);
  buffer.resize(static_cast<std::size_t>(received));
  return buffer;
}

void Socket::close() {
  if (!is_open()) return;
  // Released before the call: Linux frees the descriptor even when close
  // reports a failure, and closing it again could hit someone else's.
  if (::close(std::exchange(fd_, -1)) != 0) raise_socket_error(errno);
}

MeterLink::MeterLink(std::string host, int port, Sleeper sleep)
    : host(std::move(host)), port(port), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); };
  Module& loaded = module();
  std::lock_guard lock(loaded.logger_mutex);
  loaded.logger = loaded.logger.bind({{"host", this->host}});
}

Bytes MeterLink::send_message(const Bytes& req_bytes) const {
  for (int attempt = 1;; ++attempt) {
    try {
      return exchange_once(req_bytes, attempt);
    } catch (const std::exception&) {
      if (attempt == num_retries_send_message) {
        std::throw_with_nested(
            RetryError(fmt::format("send_message failed after {} attempts", num_retries_send_message)));
      }
    }
    sleep_(kWaitBetweenAttempts);
  }
}

// One attempt; the socket closes on every way out of it.
Bytes MeterLink::exchange_once(const Bytes& req_bytes, int attempt) const {
  Socket sock = _open_socket(attempt);
  Bytes response;
  try {
    logger().debug("sending", {{"request_payload", hex(req_bytes)}});
    _write_bytes(sock, req_bytes);
    response = _read_bytes(sock, kResponseLimit);
    sock.close();
  } catch (const util::TimeoutError&) {
    logger().warning("Timeout in send_message");
    throw;
  } catch (const util::OSError& failure) {
    logger().error("socket.error " + failure.message());
    throw;
  }
  logger().debug("received response", {{"response_payload", hex(response)}});
  return response;
}

Socket MeterLink::_open_socket(std::optional<int> attempt) const {
  const Settings& current = settings();
  try {
    Socket sock = current.use_socks ? connect_through_proxy(attempt) : connect_directly();
    sock.set_timeout(current.socket_timeout_seconds);
    return sock;
  } catch (const ProxyTimeoutError&) {
    logger().debug("timeout connecting to meter by proxy");
    throw;
  } catch (const ProxyError& failure) {
    if (failure.message() == kRefusedByDestination) {
      logger().debug(kRefusedByDestination);
      throw;
    }
    auto level = attempt == num_retries_send_message ? util::Level::Error : util::Level::Warning;
    logger().log(level, "ProxyError: " + failure.message(), {{"attempt", attempt_field(attempt)}});
    throw;
  } catch (const ProxyConnectionError& failure) {
    logger().info("socks proxy connection failure [" + failure.message() + "]");
    throw;
  } catch (const util::TimeoutError& failure) {
    logger().info("timeout connecting to socket", {{"error", util::error_line(failure)}});
    throw;
  } catch (const ConnectionRefusedError&) {
    logger().warning("ConnectionRefused connecting to socket");
    throw;
  } catch (const util::OSError& failure) {
    logger().warning("Error connecting to socket", {{"error", util::error_line(failure)}});
    throw;
  } catch (const std::exception& failure) {
    logger().error(fmt::format("catch all exception in _open_socket: [class={}] [{}] ", util::error_kind(failure),
                               failure.what()));
    throw;
  }
}

Socket MeterLink::connect_through_proxy(std::optional<int> attempt) const {
  const Settings& current = settings();
  logger().debug("use socks");
  Socks5Proxy proxy = Socks5Proxy::from_url(proxy_description(current));
  logger().debug("proxy.connect()", {{"socks_host", *current.socks_host},
                                     {"socks_port", *current.socks_port},
                                     {"socks_username", *current.socks_username},
                                     {"attempt", attempt_field(attempt)}});
  Socket sock = proxy.connect(host, port, kProxyConnectTimeout);
  logger().debug("connected");
  return sock;
}

Socket MeterLink::connect_directly() const {
  Socket sock = Socket::tcp();
  sock.set_timeout(settings().socket_timeout_seconds);
  logger().debug("connect()");
  sock.connect(host, port);
  return sock;
}

void MeterLink::_write_bytes(Socket& sock, const Bytes& data) const {
  try {
    // A short send is carried on from where it stopped: a frame must reach
    // the meter whole or the failure must show.
    for (std::size_t sent = 0; sent < data.size();) sent += sock.send_some(data.data() + sent, data.size() - sent);
  } catch (const util::OSError& failure) {
    logger().error("Error writing to socket", {{"error", util::error_line(failure)}});
    throw;
  }
}

Bytes MeterLink::_read_bytes(Socket& sock, std::size_t num_bytes) const {
  try {
    return sock.receive(num_bytes);
  } catch (const util::OSError& failure) {
    logger().warning("Error reading from socket", {{"error", util::error_line(failure)}});
    throw;
  }
}

}  // namespace quarn_vorare::vorare
