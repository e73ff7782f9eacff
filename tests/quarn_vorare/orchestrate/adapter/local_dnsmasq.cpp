/*
 * Starts a private dnsmasq on a free loopback UDP port that serves only the given host records and
 * local domains, and stops it on destruction. The constructor borrows a free port from the kernel,
 * spawns dnsmasq in the foreground with output discarded, and sends it DNS queries until one gets
 * a reply. pause and resume send SIGSTOP and SIGCONT, so queries go unanswered while it is
 * stopped. The destructor continues the process before terminating it.
 */
#include "local_dnsmasq.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

// posix_spawn needs the process environment passed explicitly.
extern char** environ;

namespace qv_test {
namespace {

// Binds a UDP socket on 127.0.0.1 to a free port; returns the socket and port.
std::pair<int, int> bind_udp() {
  // The zeroed address leaves port 0, so bind picks a free port and getsockname reads back which
  // one.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free UDP port on 127.0.0.1");
  }
  return {fd, ntohs(address.sin_port)};
}

// dnsmasq answers on UDP once it is up; a query for a name it holds locally
// tells us so.
bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Header (id 1, recursion desired, one question) and "localhost" type A.
  const unsigned char query[] = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'l', 'o', 'c', 'a', 'l', 'h',
                                 'o', 's', 't', 0, 0, 1, 0, 1};
  // The receive timeout is 100 ms, so a silent server makes this return false instead of blocking.
  timeval wait{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  ::sendto(fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  unsigned char reply[512];
  bool got = ::recv(fd, reply, sizeof(reply), 0) > 0;
  ::close(fd);
  return got;
}

}  // namespace

LocalDnsmasq::LocalDnsmasq(const std::vector<std::string>& host_records, const std::vector<std::string>& local_domains) {
  // The probe socket is closed so that dnsmasq can bind the same port itself.
  auto [probe, port] = bind_udp();
  ::close(probe);
  port_ = port;
  // The current user's name is passed to --user, falling back to "root" when the lookup finds
  // nothing.
  const passwd* user = ::getpwuid(::getuid());
  // Nothing is read from configuration files, upstream resolvers or /etc/hosts. The --address
  // entry gives answers a local name that always gets a reply.
  std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                   "--no-resolv", "--no-hosts", "--no-poll", "--listen-address=127.0.0.1",
                                   "--bind-interfaces", "--port=" + std::to_string(port_), "--pid-file=",
                                   "--user=" + std::string(user != nullptr ? user->pw_name : "root"),
                                   "--log-facility=/dev/null", "--address=/localhost/127.0.0.1"};
  for (const auto& record : host_records) args.push_back("--host-record=" + record);
  // --local marks each domain as answered only from local records; names under it get no upstream
  // lookup.
  for (const auto& domain : local_domains) args.push_back("--local=/" + domain + "/");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int status = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) throw std::runtime_error("could not start dnsmasq");
  // Up to 100 tries, each taking up to 100 ms of receive wait plus a 50 ms sleep, which is about
  // 15 s before giving up.
  for (int i = 0; i < 100; ++i) {
    if (answers(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  throw std::runtime_error("dnsmasq did not answer on " + address());
}

LocalDnsmasq::~LocalDnsmasq() {
  // A stopped dnsmasq would not act on SIGTERM until continued, and waitpid would then block.
  resume();
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string LocalDnsmasq::address() const { return "127.0.0.1:" + std::to_string(port_); }
// While stopped, queries queue on the socket and get no reply until resume.
void LocalDnsmasq::pause() { ::kill(pid_, SIGSTOP); }
void LocalDnsmasq::resume() { ::kill(pid_, SIGCONT); }

}  // namespace qv_test
