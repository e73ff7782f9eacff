// DNS look-ups of A and AAAA records through one chosen name server, never
// the machine's own resolver configuration: the Fly backend asks a public
// resolver for an app's public address and the private network's name server
// for its flycast address. Built on c-ares.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct ares_channeldata;

namespace quarn_vorare::orchestrate::adapter {

enum class RecordType { A, AAAA };

// The address texts of the records of that type in a DNS reply, in the
// answer's order. Returns ARES_SUCCESS, or the c-ares failure status of a
// reply that cannot be read or holds no such record. Every answer the
// resolver receives is read through it.
int parse_answer(RecordType type, const unsigned char* reply, int length, std::vector<std::string>& addresses);

class DnsResolver {
 public:
  // name_server: an IPv4 or IPv6 address, optionally with a port
  // ("8.8.8.8", "127.0.0.1:5353", "fdaa::3", "[fdaa::3]:53"). Fails with
  // util::ValueError when it is not one. The system's resolv.conf, hosts
  // file and resolver variables are not read.
  explicit DnsResolver(const std::string& name_server,
                       std::chrono::milliseconds timeout = std::chrono::seconds(3), int tries = 2);
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // The address texts of the host's records of that type, in the answer's
  // order; never empty. Fails with util::TimeoutError when the server does not
  // answer in time, else util::OSError (no such name, no record of the type,
  // server unreachable or failing); the text names the host and the cause.
  std::vector<std::string> resolve(const std::string& host, RecordType type) const;

 private:
  ares_channeldata* channel_ = nullptr;
};

}  // namespace quarn_vorare::orchestrate::adapter
