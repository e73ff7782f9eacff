// A dnsmasq name server on 127.0.0.1 for tests, answering only for the host
// records it is started with; names under its local domains that it does not
// know get "no such name".
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qv_test {

class LocalDnsmasq {
 public:
  // host_records: "name,address" as dnsmasq's --host-record takes them;
  // local_domains: domains answered only from those records.
  LocalDnsmasq(const std::vector<std::string>& host_records, const std::vector<std::string>& local_domains);
  ~LocalDnsmasq();
  LocalDnsmasq(const LocalDnsmasq&) = delete;
  LocalDnsmasq& operator=(const LocalDnsmasq&) = delete;

  // "127.0.0.1:<port>", the form the resolver takes.
  std::string address() const;

  // Stops the server without closing its port, so queries go unanswered,
  // and lets it go on.
  void pause();
  void resume();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qv_test
