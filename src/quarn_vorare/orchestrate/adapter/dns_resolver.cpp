/*
 * Resolves A or AAAA records synchronously through c-ares against exactly one name server. The
 * constructor starts the library once per process and builds a channel that ignores the host's
 * resolver configuration. It refuses any server text that does not leave exactly one server.
 * resolve issues one query, whose callback fills an Answer held on the caller's stack, and
 * run_until_done polls the channel's sockets until that callback has fired; parse_answer turns the
 * reply into address texts. A time-out becomes util::TimeoutError and any other failure
 * util::OSError.
 */
#include "quarn_vorare/orchestrate/adapter/dns_resolver.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <poll.h>

#include <array>
#include <stdexcept>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::orchestrate::adapter {
namespace {

// The most records one reply can yield; the parser fills at most this many, so further records in
// an answer are not returned.
constexpr int kMaxRecords = 64;

void initialise_library() {
  // The function-local static runs ares_library_init only on the first call; a failed status is
  // kept, so every later construction throws too.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) throw util::OSError(std::string("c-ares could not start: ") + ares_strerror(status));
}

// Any type other than A is named AAAA; the name appears only in resolve's error message.
const char* type_name(RecordType type) { return type == RecordType::A ? "A" : "AAAA"; }

// Shared between resolve and the callback; done is the flag run_until_done waits on.
struct Answer {
  RecordType type;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

template <typename Record, typename Address, typename Parse>
int parse_records(const unsigned char* reply, int length, int family, Parse parse, Address Record::*address,
                  std::vector<std::string>& out) {
  // The parse function reads count as the capacity on input and writes the number of records it
  // filled.
  std::array<Record, kMaxRecords> records{};
  int count = kMaxRecords;
  int status = parse(reply, length, nullptr, records.data(), &count);
  if (status != ARES_SUCCESS) return status;
  for (int i = 0; i < count; ++i) {
    char text[INET6_ADDRSTRLEN] = "";
    // address is a member pointer, so the same loop reads ipaddr from A records and ip6addr from
    // AAAA records.
    if (inet_ntop(family, &(records[static_cast<std::size_t>(i)].*address), text, sizeof(text)) == nullptr) {
      return ARES_EBADRESP;
    }
    out.emplace_back(text);
  }
  // A readable reply holding no records of the type counts as no data, so resolve never returns an
  // empty list.
  return out.empty() ? ARES_ENODATA : ARES_SUCCESS;
}

void on_reply(void* target, int status, int /*timeouts*/, unsigned char* reply, int length) {
  auto* answer = static_cast<Answer*>(target);
  // done is set before any parsing, so the wait loop also ends when the query fails.
  answer->done = true;
  answer->status = status;
  // The reply is read only on success.
  if (status != ARES_SUCCESS) return;
  answer->status = parse_answer(answer->type, reply, length, answer->addresses);
}

// Drives the channel until the one query in flight has its answer.
void run_until_done(ares_channel channel, const Answer& answer) {
  while (!answer.done) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
    // The mask marks which of the returned sockets c-ares wants to read or write.
    int mask = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> polled;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events != 0) polled.push_back({sockets[static_cast<std::size_t>(i)], events, 0});
    }
    timeval wait{};
    ares_timeout(channel, nullptr, &wait);
    // Microseconds round up to whole milliseconds, e.g. 1500 µs waits 2 ms, so poll does not wake
    // just before c-ares's deadline.
    int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000));
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // lets c-ares act on its time-outs
      continue;
    }
    for (const pollfd& entry : polled) {
      if (entry.revents == 0) continue;
      // Errors and hang-ups count as readable, so c-ares reads the socket and sees the failure.
      bool readable = (entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool writable = (entry.revents & POLLOUT) != 0;
      ares_process_fd(channel, readable ? entry.fd : ARES_SOCKET_BAD, writable ? entry.fd : ARES_SOCKET_BAD);
    }
  }
}

// c-ares skips what it cannot parse in a server list; the caller named one
// server, and exactly that one must be asked.
int server_count(ares_channel channel) {
  ares_addr_port_node* servers = nullptr;
  // A list that cannot be read counts as zero servers, which the constructor refuses.
  if (ares_get_servers_ports(channel, &servers) != ARES_SUCCESS) return 0;
  int count = 0;
  for (const ares_addr_port_node* node = servers; node != nullptr; node = node->next) ++count;
  // The list is allocated by c-ares and released with ares_free_data.
  ares_free_data(servers);
  return count;
}

}  // namespace

DnsResolver::DnsResolver(const std::string& name_server, std::chrono::milliseconds timeout, int tries) {
  initialise_library();
  ares_options options{};
  // An empty resolv.conf and no search domains: only the server given here
  // is asked, and names are asked as given.
  char no_file[] = "/dev/null";
  // A lookups text of only "b" means DNS only, with no hosts-file look-up.
  char dns_only[] = "b";
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  // With ARES_OPT_TIMEOUTMS the timeout is in milliseconds; the default of 3 seconds becomes 3000.
  options.timeout = static_cast<int>(timeout.count());
  options.tries = tries;
  options.ndomains = 0;
  options.domains = nullptr;
  options.lookups = dns_only;
  options.resolvconf_path = no_file;
  // Only the fields named in this mask are read from options.
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS |
                   ARES_OPT_RESOLVCONF;
  int status = ares_init_options(&channel_, &options, mask);
  if (status != ARES_SUCCESS) throw util::OSError(std::string("DNS resolver set-up failed: ") + ares_strerror(status));
  status = ares_set_servers_ports_csv(channel_, name_server.c_str());
  // An empty list would leave c-ares's default server (this host) in place.
  if (name_server.empty() || status != ARES_SUCCESS || server_count(channel_) != 1) {
    // A constructor that throws gets no destructor call, so the channel is freed here.
    ares_destroy(channel_);
    throw util::ValueError("not a name server address: '" + name_server + "'");
  }
}

int parse_answer(RecordType type, const unsigned char* reply, int length, std::vector<std::string>& addresses) {
  return type == RecordType::A
             ? parse_records(reply, length, AF_INET, ares_parse_a_reply, &ares_addrttl::ipaddr, addresses)
             : parse_records(reply, length, AF_INET6, ares_parse_aaaa_reply, &ares_addr6ttl::ip6addr, addresses);
}

DnsResolver::~DnsResolver() { ares_destroy(channel_); }

std::vector<std::string> DnsResolver::resolve(const std::string& host, RecordType type) const {
  // answer lives on this stack frame; it stays valid because run_until_done does not return until
  // the callback has fired.
  Answer answer{type, false, ARES_SUCCESS, {}};
  // ns_c_in asks for Internet-class records of the requested type.
  ares_query(channel_, host.c_str(), ns_c_in, type == RecordType::A ? ns_t_a : ns_t_aaaa, on_reply, &answer);
  run_until_done(channel_, answer);
  if (answer.status == ARES_SUCCESS) return answer.addresses;
  const std::string message =
      std::string("DNS ") + type_name(type) + " query for " + host + " failed: " + ares_strerror(answer.status);
  // Only ARES_ETIMEOUT maps to util::TimeoutError; every other status, including no data and a bad
  // reply, maps to util::OSError.
  if (answer.status == ARES_ETIMEOUT) throw util::TimeoutError(message);
  throw util::OSError(message);
}

}  // namespace quarn_vorare::orchestrate::adapter
